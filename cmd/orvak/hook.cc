// orvak's part of SQLite's shell (hook.h): the functions that the edited
// shell.c calls, and the Host that orvak's commands use.
#include "hook.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "host.h"
#include "orvak/conn.h"
#include "orvak/orvakvfs/orvakvfs.h"
#include "orvak/vfs/vfs.h"
#include "sealed_key.h"
#include "secret_input.h"
#include "sqlite3.h"
#include "text_format.h"

#ifdef ORVAK_HAVE_LIBEDIT
#include <editline/readline.h>
#endif

namespace orvak::shell {

HookState& State() {
  static HookState* state = new HookState;  // lives as long as the process's connections
  return *state;
}

bool Host::Reopen() {
  host_.reopen(host_.shell);
  return State().opened_ok;
}

void Host::Print(std::string_view text) { std::fwrite(text.data(), 1, text.size(), out_); }

void Host::PrintError(std::string_view text) {
  std::fflush(out_);
  std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data());
}

std::expected<Rows, std::string> Host::Query(std::string_view sql) {
  sqlite3* d = db();
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(d, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) !=
      SQLITE_OK) {
    return std::unexpected(std::string(sqlite3_errmsg(d)));
  }
  Rows rows;
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    auto& row = rows.emplace_back();
    for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
      const unsigned char* text = sqlite3_column_text(stmt, i);
      row.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
    }
  }
  sqlite3_finalize(stmt);
  if (rc != SQLITE_DONE) return std::unexpected(std::string(sqlite3_errmsg(d)));
  return rows;
}

std::string Host::Exec(std::string_view sql) {
  sqlite3* d = db();
  char* message = nullptr;
  if (sqlite3_exec(d, std::string(sql).c_str(), nullptr, nullptr, &message) == SQLITE_OK) return "";
  std::string text = message ? message : sqlite3_errmsg(d);
  sqlite3_free(message);
  return text;
}

int Host::ErrorCode() { return sqlite3_errcode(db()); }

std::string FileUri(std::string_view path, std::string_view query) {
  std::string uri = "file:";
  for (const char c : path) {
    if (c == '%' || c == '?' || c == '#') {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", static_cast<unsigned char>(c));
      uri += hex;
    } else {
      uri += c;
    }
  }
  return uri + "?" + std::string(query);
}

std::string SealedMessage(const Error& err) {
  if (err.kind() == Error::Kind::kRecord && !err.msg().empty()) return std::string(err.msg());
  constexpr std::string_view kSealed = "sqlite3: sealed database: ";
  for (Error e = err; e; e = e.Unwrap()) {
    if (std::string text = e.Text(); text.starts_with(kSealed)) return text.substr(9);
  }
  std::string text = err.code() != 0 ? std::string(ErrorCodeString(err.code())) : err.Text();
  if (text.starts_with("sqlite3: ")) text.erase(0, 9);
  return text;
}

}  // namespace orvak::shell

using orvak::shell::State;

extern "C" {

// LeakSanitizer, in a sanitizer build: SQLite's shell exits from some of
// its refusals (-safe refusing a command) without freeing the message it
// made with sqlite3_mprintf, and its trace callback never frees the text of
// sqlite3_expanded_sql (.trace --expanded). orvak's part makes no text that
// way.
const char* __lsan_default_suppressions() {
  return "leak:strAccumFinishRealloc\nleak:sql_trace_callback\n";
}
// Quietly, as the shell's standard error is the shell's.
const char* __lsan_default_options() { return "print_suppressions=0"; }

void orvak_shell_keyfile(const char* path) { State().keyfile = path ? path : ""; }

void orvak_shell_rawkey(void) { State().rawkey = true; }

int orvak_shell_start(void) {
  using namespace orvak::shell;
  // A block VFS for scratch databases in memory, which also brings the
  // package's sealed instance "orvak"; .vfs lists them.
  (void)orvak::orvakvfs::Register("mem", /*encrypt=*/false);
  // Sealed database files, with the shell's key.
  SealedKey::Register(State().key);
  const SecretKind kind = State().rawkey ? SecretKind::kRawKey : SecretKind::kPassphrase;
  State().key->set_prompt_kind(kind);
  if (!State().keyfile.empty()) {
    auto secret = ReadSecretFromFile(State().keyfile, kind);
    if (!secret) {
      std::fprintf(stderr, "orvak: Error: %s\n", secret.error().message.c_str());
      return 1;
    }
    State().key->Set(*secret);
  }
  return 0;
}

int orvak_shell_set_vfs(const char* name) {
  const std::string_view n = name;
  if (n != "os" && orvak::vfs::Find(n) == nullptr) return 0;
  State().vfs = n == "os" ? "" : std::string(n);
  return 1;
}

const char* orvak_shell_vfs(void) { return State().vfs.empty() ? nullptr : State().vfs.c_str(); }

void orvak_shell_opened(sqlite3* db, const char* zFilename) {
  using namespace orvak::shell;
  HookState& st = State();
  st.opened_vfs = st.vfs;
  st.open_error.clear();
  const bool ok = db != nullptr && sqlite3_errcode(db) == SQLITE_OK;
  st.opened_ok = ok;
  const bool sealed = st.vfs == kSealedVfs;
  if (!ok && sealed) {
    if (std::string refusal = st.key->last_refusal(); !refusal.empty()) {
      st.open_error = refusal;  // no key was had
    } else if (zFilename != nullptr && access(zFilename, F_OK) == 0) {
      // The C API reports the code alone; the sealed VFS's reason is in the
      // driver's error. Opening the file again, read-only, with the key the
      // first open had asks for nothing and changes nothing.
      orvak::OpenOptions options;
      options.flags = orvak::OPEN_READONLY | orvak::OPEN_URI;
      auto again = orvak::Conn::Open(FileUri(zFilename, "vfs=" + st.vfs), options);
      if (!again) st.open_error = SealedMessage(again.error());
    }
  }
  st.key->Opened(sealed, ok, st.open_error.find("wrong key") != std::string::npos);
  // The block VFSes ("mem", and "orvak" sealed) keep files in the process's
  // memory alone: a named database there is gone when the shell ends, which
  // the name does not suggest.
  const bool in_memory = st.vfs == "mem" || st.vfs == "orvak";
  if (ok && in_memory && zFilename != nullptr && *zFilename != '\0' &&
      std::string_view(zFilename) != ":memory:") {
    std::fprintf(stderr, "Note: VFS \"%s\" keeps \"%s\" in memory; nothing is written to disk.\n",
                 st.vfs.c_str(), zFilename);
  }
}

const char* orvak_shell_open_error(sqlite3* db) {
  if (!State().open_error.empty()) return State().open_error.c_str();
  return sqlite3_errmsg(db);
}

int orvak_shell_command(const OrvakShellHost* host, int nArg, char** azArg, FILE* out, int* rc) {
  using namespace orvak::shell;
  struct Command {
    std::string_view name;
    bool (*run)(Host&, const Args&);
  };
  static constexpr Command kCommands[] = {
      {"vfs", VfsCommand}, {"checksums", ChecksumsCommand}, {"integrity", IntegrityCommand},
      {"key", KeyCommand}, {"rekey", RekeyCommand},
  };
  for (const Command& c : kCommands) {
    if (c.name != azArg[0]) continue;
    Args args = {"." + std::string(azArg[0])};
    for (int i = 1; i < nArg; ++i) args.emplace_back(azArg[i]);
    Host h(*host, out);
    *rc = c.run(h, args) ? 0 : 1;
    return 1;
  }
  return 0;
}

void orvak_shell_show(FILE* out) {
  std::fprintf(out, "%12.12s: %s\n", "vfs", State().vfs.empty() ? "os" : State().vfs.c_str());
  // Never the key itself.
  std::fprintf(out, "%12.12s: %s\n", "key", State().key->is_set() ? "set" : "not set");
}

const char* orvak_shell_history_file(void) {
  static std::string file;
  if (const char* h = std::getenv("ORVAK_HISTORY")) {
    file = h;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    file = std::string(home) + "/.orvak_history";
  }
  return file.c_str();
}

void orvak_shell_history_loaded(void) {
#ifdef ORVAK_HAVE_LIBEDIT
  for (int i = history_length - 1; i >= 0; --i) {
    HIST_ENTRY* e = history_get(history_base + i);
    if (e != nullptr && e->line != nullptr && orvak::shell::MentionsKeyCommand(e->line)) {
      if (HIST_ENTRY* gone = remove_history(i)) free_history_entry(gone);
    }
  }
#endif
}

int orvak_shell_keep_in_history(const char* line) {
  return !orvak::shell::MentionsKeyCommand(line);
}

}  // extern "C"
