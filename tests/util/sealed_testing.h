// Sealed databases for tests: the VFS "sealed-test", whose secrets tests set
// by path, a fixture that makes databases through it, and the places of a
// database's parts on disk.
#ifndef ORVAK_TESTS_UTIL_SEALED_TESTING_H_
#define ORVAK_TESTS_UTIL_SEALED_TESTING_H_

#include <array>
#include <map>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "orvak/conn.h"
#include "orvak/sealvfs/sealvfs.h"
#include "orvak/stmt.h"
#include "sealvfs/format.h"
#include "sealvfs/sealed_file.h"
#include "util/conn_testing.h"
#include "util/files.h"
#include "util/temp_dir.h"

namespace orvak::sealvfs::testing {

using orvak::testing::ReadFile;
using orvak::testing::WriteFile;

inline constexpr ScryptParams kFastScrypt{10, 8, 1};

inline Secret KeyOf(uint8_t fill) {
  std::array<uint8_t, Secret::kKeySize> k;
  k.fill(fill);
  return Secret::Key(k);
}

// The error a statement on c gives, or success when it returns its row.
inline Error StepError(Conn& c, const std::string& sql) {
  auto p = c.Prepare(sql);
  if (!p.has_value()) return p.error();
  p->stmt->Step();
  return p->stmt->Err();
}

// Secrets by database path, handed out by the provider of the VFS
// "sealed-test". on_open, when set, is its Options::on_open.
class keyring {
 public:
  static keyring& Get() {
    static keyring* k = [] {
      auto* ring = new keyring;
      Options options;
      options.on_open = [ring](std::string_view db, uint64_t counter) -> Error {
        std::function<Error(std::string_view, uint64_t)> hook;
        {
          std::lock_guard lock(ring->mu_);
          hook = ring->on_open_;
        }
        return hook ? hook(db, counter) : Error{};
      };
      Register(
          "sealed-test",
          [ring](std::string_view db) -> std::expected<Secret, Error> {
            std::lock_guard lock(ring->mu_);
            auto it = ring->secrets_.find(std::string(db));
            if (it == ring->secrets_.end())
              return std::unexpected(Error::String("sqlite3: no key"));
            return it->second;
          },
          options);
      return ring;
    }();
    return *k;
  }
  void Set(const std::string& path, const Secret& s) {
    std::lock_guard lock(mu_);
    secrets_.insert_or_assign(path, s);
  }
  void OnOpen(std::function<Error(std::string_view, uint64_t)> hook) {
    std::lock_guard lock(mu_);
    on_open_ = std::move(hook);
  }

 private:
  std::mutex mu_;
  std::map<std::string, Secret> secrets_;
  std::function<Error(std::string_view, uint64_t)> on_open_;
};

inline std::string Uri(const std::string& path) { return "file:" + path + "?vfs=sealed-test"; }

// path as a URI of a sealed VFS under one fixed key for every database, for
// child processes, which know nothing of the keyring's entries.
inline std::string FixedKeyUri(const std::string& path) {
  static const bool registered = [] {
    Register("sealed-fixed",
             [](std::string_view) -> std::expected<Secret, Error> { return KeyOf(0x6b); });
    return true;
  }();
  (void)registered;
  return "file:" + path + "?vfs=sealed-fixed";
}

// The names of a database's journal and WAL on disk.
inline std::string JournalOf(const std::string& db) { return internal::JournalName(db); }
inline std::string WalOf(const std::string& db) { return internal::WalName(db); }

// Byte offsets of a database's parts.
inline size_t DataAt(int64_t block) {
  return static_cast<size_t>(internal::DataPage(block) * internal::kBlockSize);
}
inline size_t PendingAt(int64_t block) {
  return static_cast<size_t>(internal::PendingPage(block / internal::kGroupBlocks) *
                                 internal::kBlockSize +
                             internal::kEntrySize * (block % internal::kGroupBlocks));
}
// Place i (0 or 1) of R and of W.
inline size_t RootSlotAt(int i) { return static_cast<size_t>(internal::kRootSlotAt[i]); }
inline size_t WalSlotAt(int i) { return static_cast<size_t>(internal::kWalSlotAt[i]); }
// Copy c (0 or 1) of leaf g.
inline size_t LeafAt(int64_t g, int c) {
  return static_cast<size_t>(internal::NodePage(0, g, c) * internal::kBlockSize);
}

class SealedTest : public ::testing::Test {
 protected:
  SealedTest() { keyring::Get(); }
  ~SealedTest() override { keyring::Get().OnOpen(nullptr); }

  // A database at name under secret with rows 0..n-1 of 300-byte payloads.
  std::string Make(const std::string& name, const Secret& secret, int n = 200,
                   const char* mode = "delete") {
    const std::string path = dir_.File(name);
    keyring::Get().Set(path, secret);
    auto c = OpenOrFail(Uri(path));
    if (c == nullptr) return path;
    EXPECT_TRUE(c->Exec(std::string("PRAGMA journal_mode=") + mode).ok());
    EXPECT_TRUE(c->Exec("CREATE TABLE t(id INTEGER PRIMARY KEY, b TEXT)").ok());
    EXPECT_TRUE(
        c->Exec("WITH RECURSIVE s(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM s WHERE i < " +
                std::to_string(n - 1) +
                ") INSERT INTO t SELECT i, printf('secret-%05d-', i) || "
                "hex(zeroblob(144)) FROM s")
            .ok());
    EXPECT_TRUE(c->Close().ok());
    return path;
  }

  // The count and total length of t's rows, as a connection to path reads them.
  std::string Rows(const std::string& path) {
    auto c = OpenOrFail(Uri(path));
    return c == nullptr ? std::string() : QueryText(*c, "SELECT count(*), sum(length(b)) FROM t");
  }

  // Copies the database at path to copy in the middle of a transaction that
  // changed its pages, with the journal that rolls it back: the state a
  // crash there leaves. The update touches more blocks than a connection
  // buffers (make the database with a few thousand rows), so that they
  // reach the file before the commit; the transaction is then rolled back,
  // or committed with commit.
  void CopyInFlight(const std::string& path, const std::string& copy, bool commit = false) {
    auto c = OpenOrFail(Uri(path));
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(c->Exec("PRAGMA cache_size=2; BEGIN; UPDATE t SET b = 'x' || b").ok());
    WriteFile(copy, ReadFile(path));
    WriteFile(JournalOf(copy), ReadFile(JournalOf(path)));
    ASSERT_TRUE(c->Exec(commit ? "COMMIT" : "ROLLBACK").ok());
  }

  orvak::testing::TempDir dir_;
};

}  // namespace orvak::sealvfs::testing

#endif  // ORVAK_TESTS_UTIL_SEALED_TESTING_H_
