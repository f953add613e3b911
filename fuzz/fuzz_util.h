// Shared pieces of the fuzz harnesses: a private temporary directory for every
// file a harness makes, and connection settings that keep one input small.
#ifndef ORVAK_FUZZ_FUZZ_UTIL_H_
#define ORVAK_FUZZ_FUZZ_UTIL_H_

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <sys/resource.h>

#include "orvak/conn.h"
#include "orvak/error.h"

namespace orvak::fuzz {

// A directory made once per process (under TMPDIR) and removed at exit.
// TMPDIR and SQLITE_TMPDIR point into it, so the engine's temporary files
// land there too. The name is never freed: the exit handler that removes the
// directory runs after static destructors.
inline const std::string& TempDir() {
  static const std::string* dir = [] {
    const char* base = std::getenv("TMPDIR");
    auto* tmpl = new std::string(std::string(base != nullptr && *base != '\0' ? base : "/tmp") +
                                 "/orvak-fuzz-XXXXXX");
    if (mkdtemp(tmpl->data()) == nullptr) std::abort();
    // No file may outgrow 256 MiB: a damaged database or a query can make
    // the engine write (or the OS VFS preallocate, for SQLite's size hint)
    // without bound, which would fill the disk. A write past the limit
    // fails with EFBIG, an error value like any other, instead of SIGXFSZ.
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit fsize{256 << 20, 256 << 20};
    if (setrlimit(RLIMIT_FSIZE, &fsize) != 0) std::abort();
    setenv("TMPDIR", tmpl->c_str(), 1);
    setenv("SQLITE_TMPDIR", tmpl->c_str(), 1);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(TempDir(), ec);
    });
    return tmpl;
  }();
  return *dir;
}

// Removes every file in TempDir() (between inputs).
inline void ClearTempDir() {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(TempDir(), ec)) {
    std::filesystem::remove_all(e.path(), ec);
  }
}

// Options for one input's connection: a small memory limit and a deadline,
// so that a runaway query ends with an error instead of stalling the fuzzer.
inline OpenOptions SmallOptions() {
  OpenOptions o;
  o.memory_limit_pages = 512;  // 32 MiB
  return o;
}

// Denies ATTACH of anything but a temporary or in-memory database (VACUUM
// INTO attaches its target too): inputs must not write files outside
// TempDir().
inline Error Jail(Conn& c) {
  return c.SetAuthorizer([](AuthorizerActionCode action, std::string_view file, std::string_view,
                            std::string_view, std::string_view) {
    if (action == AUTH_ATTACH && !file.empty() && file != ":memory:") return AUTH_DENY;
    return AUTH_OK;
  });
}

// Gives the connection a fresh deadline for the next statements.
inline void Deadline(Conn& c) {
  c.SetInterrupt(Interrupt::WithDeadline(Interrupt::Clock::now() + std::chrono::seconds(2)));
}

// Runs every statement of sql through Prepare and Step, reading every column
// of up to max_rows rows as its own type and as text.
inline void StepAll(Conn& c, std::string_view sql, int max_rows = 1000) {
  for (int guard = 0; !sql.empty() && guard < 200; ++guard) {
    auto p = c.Prepare(sql);
    if (!p) return;
    if (p->stmt == nullptr) return;
    Stmt& s = *p->stmt;
    for (int row = 0; row < max_rows && s.Step(); ++row) {
      for (int i = 0; i < s.ColumnCount(); ++i) {
        volatile size_t sink = s.ColumnName(i).size() + s.ColumnDeclType(i).size();
        switch (s.ColumnType(i)) {
          case Datatype::INTEGER:
            sink = sink + static_cast<size_t>(s.ColumnInt64(i));
            break;
          case Datatype::FLOAT:
            sink = sink + static_cast<size_t>(s.ColumnDouble(i) != 0);
            break;
          case Datatype::BLOB:
            sink = sink + s.ColumnRawBlob(i).size();
            break;
          case Datatype::TEXT:
          case Datatype::NULL_:
            break;
        }
        sink = sink + s.ColumnRawText(i).size();
        (void)sink;
      }
    }
    (void)s.Close();
    if (p->tail.size() >= sql.size()) return;
    sql = p->tail;
  }
}

// Runs one input. Exhausted engine memory is an internal fault by design,
// and a damaged database or a query can ask the engine for more than its
// limit (SQLite answers NOMEM, natively too); such an input ends with that
// one exception, after which the connection still works. Every other
// internal fault is a finding and stops the fuzzer.
template <typename F>
void Run(F&& body) {
  try {
    body();
  } catch (const OutOfMemoryError&) {
  }
}

}  // namespace orvak::fuzz

#endif  // ORVAK_FUZZ_FUZZ_UTIL_H_
