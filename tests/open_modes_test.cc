// How a connection may open a database file on disk: read-only by flag or
// by the URI's mode, without leave to create it, or created; through the
// operating-system VFS and the sealed one. A read-only connection reads,
// every write is refused, and the file keeps every byte; an open that may
// not create a missing file fails and leaves no file behind.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "orvak/conn.h"
#include "orvak/sealvfs/sealvfs.h"
#include "orvak/stmt.h"
#include "util/conn_testing.h"
#include "util/files.h"
#include "util/temp_dir.h"

namespace orvak {
namespace {

using testing::ReadFile;

using testing::TempDir;

bool Exists(const std::string& path) { return std::filesystem::exists(path); }

// A sealed VFS whose key every connection here knows.
const char* SealedVFS() {
  static const bool registered = [] {
    sealvfs::Register("sealed-modes", [](std::string_view) {
      return std::expected<sealvfs::Secret, Error>(
          sealvfs::Secret::Passphrase("open modes", {10, 8, 1}));
    });
    return true;
  }();
  (void)registered;
  return "sealed-modes";
}

constexpr ErrorCode kOpens = static_cast<ErrorCode>(0);

struct openCase {
  const char* what;
  // The name opened; "{}" stands for the database's path.
  std::string name;
  uint32_t flags;
  bool exists;  // the database is there before the open
  // What the open gives: kOpens and then whether it may write, or the error.
  ErrorCode fails = kOpens;
  bool writable = false;
};

constexpr uint32_t kDefault = OPEN_READWRITE | OPEN_CREATE | OPEN_URI;

std::string Fill(const std::string& name, const std::string& path) {
  std::string out = name;
  if (size_t at = out.find("{}"); at != std::string::npos) out.replace(at, 2, path);
  return out;
}

TEST(OpenModesTest, FlagsAndUriModes) {
  const std::string sealed = std::string("file:{}?vfs=") + SealedVFS();
  const openCase cases[] = {
      {"OPEN_READONLY reads an existing file", "{}", OPEN_READONLY, true, kOpens, false},
      {"OPEN_READONLY does not make a missing file", "{}", OPEN_READONLY, false,
       ErrorCode::CANTOPEN},
      {"without OPEN_CREATE an existing file opens for writing", "{}", OPEN_READWRITE, true, kOpens,
       true},
      {"without OPEN_CREATE a missing file is not made", "{}", OPEN_READWRITE, false,
       ErrorCode::CANTOPEN},
      {"OPEN_READONLY with OPEN_CREATE is no combination", "{}", OPEN_READONLY | OPEN_CREATE, false,
       ErrorCode::MISUSE},
      {"OPEN_READWRITE and OPEN_CREATE make it", "{}", OPEN_READWRITE | OPEN_CREATE, false, kOpens,
       true},
      {"mode=ro reads an existing file", "file:{}?mode=ro", kDefault, true, kOpens, false},
      {"mode=ro does not make a missing file", "file:{}?mode=ro", kDefault, false,
       ErrorCode::CANTOPEN},
      {"mode=rw writes an existing file", "file:{}?mode=rw", kDefault, true, kOpens, true},
      {"mode=rw does not make a missing file", "file:{}?mode=rw", kDefault, false,
       ErrorCode::CANTOPEN},
      {"mode=rwc makes a missing file", "file:{}?mode=rwc", kDefault, false, kOpens, true},
      {"mode=rw cannot widen OPEN_READONLY", "file:{}?mode=rw", OPEN_READONLY | OPEN_URI, true,
       ErrorCode::PERM},
      {"an unknown mode", "file:{}?mode=all", kDefault, false, ErrorCode::ERROR},
      {"a sealed database with OPEN_READONLY", sealed, OPEN_READONLY | OPEN_URI, true, kOpens,
       false},
      {"a sealed database with mode=ro", sealed + "&mode=ro", kDefault, true, kOpens, false},
      {"a sealed database that may not be made", sealed + "&mode=rw", kDefault, false,
       ErrorCode::CANTOPEN},
  };
  for (const openCase& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string path = dir.File("m.db");
    const std::string name = Fill(c.name, path);
    if (c.exists) {
      const bool on_sealed = c.name.find("vfs=") != std::string::npos;
      auto made = OpenOrFail(on_sealed ? "file:" + path + "?vfs=" + SealedVFS() : path);
      ASSERT_NE(made, nullptr);
      ASSERT_TRUE(made->Exec("CREATE TABLE t(x); INSERT INTO t VALUES ('before')").ok());
      ASSERT_TRUE(made->Close().ok());
    }
    const std::string before = ReadFile(path);
    OpenOptions options;
    options.flags = c.flags;
    auto conn = Conn::Open(name, options);
    if (c.fails != kOpens) {
      ASSERT_FALSE(conn.has_value());
      EXPECT_TRUE(conn.error().Is(c.fails)) << conn.error().Text();
      EXPECT_EQ(Exists(path), c.exists);
      if (c.exists) {
        EXPECT_EQ(ReadFile(path), before);
      }
      continue;
    }
    ASSERT_TRUE(conn.has_value()) << conn.error().Text();
    Conn& db = **conn;
    EXPECT_EQ(db.ReadOnly("main"), std::optional<bool>(!c.writable));
    if (c.exists) {
      EXPECT_EQ(QueryText(db, "SELECT x FROM t"), "before\n");
    }
    const Error wrote = db.Exec(c.exists ? "INSERT INTO t VALUES ('after')" : "CREATE TABLE t(x)");
    if (c.writable) {
      EXPECT_TRUE(wrote.ok()) << wrote.Text();
    } else {
      EXPECT_TRUE(wrote.Is(ErrorCode::READONLY)) << wrote.Text();
      EXPECT_TRUE(db.Exec("PRAGMA user_version = 5").Is(ErrorCode::READONLY));
    }
    ASSERT_TRUE(db.Close().ok());
    EXPECT_TRUE(Exists(path));
    if (!c.writable) {
      EXPECT_EQ(ReadFile(path), before);
    }
  }
}

// A read-only connection beside a writer sees each commit, in both journal
// modes, and writes nothing itself.
class ReadOnlyBesideAWriter : public ::testing::TestWithParam<const char*> {
 protected:
  TempDir dir_;
};

TEST_P(ReadOnlyBesideAWriter, SeesEveryCommit) {
  const std::string path = dir_.File("w.db");
  auto writer = OpenOrFail(path);
  ASSERT_NE(writer, nullptr);
  ASSERT_EQ(QueryText(*writer, std::string("PRAGMA journal_mode=") + GetParam()),
            std::string(GetParam()) + "\n");
  ASSERT_TRUE(writer->Exec("CREATE TABLE t(x); INSERT INTO t VALUES (1)").ok());
  OpenOptions options;
  options.flags = OPEN_READONLY;
  auto reader = Conn::Open(path, options);
  ASSERT_TRUE(reader.has_value()) << reader.error().Text();
  EXPECT_EQ(QueryText(**reader, "SELECT count(*) FROM t"), "1\n");
  for (int i = 2; i <= 4; ++i) {
    ASSERT_TRUE(writer->Exec("INSERT INTO t VALUES (" + std::to_string(i) + ")").ok());
    EXPECT_EQ(QueryText(**reader, "SELECT count(*), max(x) FROM t"),
              std::to_string(i) + "|" + std::to_string(i) + "\n");
  }
  EXPECT_TRUE((*reader)->Exec("DELETE FROM t").Is(ErrorCode::READONLY));
  ASSERT_TRUE((*reader)->Close().ok());
  EXPECT_EQ(QueryText(*writer, "SELECT count(*) FROM t"), "4\n");
}

INSTANTIATE_TEST_SUITE_P(JournalModes, ReadOnlyBesideAWriter, ::testing::Values("delete", "wal"));

}  // namespace
}  // namespace orvak
