// Copies of sealed databases: an online backup out of a sealed database and
// into one, and Serialize and Deserialize of one. A copy holds what the
// source committed; a copy into a sealed file is sealed under its own key
// (no plaintext reaches the disk) and opens under that key only; a copy out
// into memory or a plain file is plaintext, as asked.
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "orvak/backup.h"
#include "orvak/conn.h"
#include "orvak/sealvfs/sealvfs.h"
#include "orvak/stmt.h"
#include "util/conn_testing.h"
#include "util/files.h"
#include "util/temp_dir.h"

namespace orvak {
namespace {

using testing::ReadFile;

constexpr char kMarker[] = "sealed copy marker 5501";

// Two sealed VFSes under different keys.
void RegisterSealed() {
  static const bool registered = [] {
    sealvfs::Register("sealed-copy-a", [](std::string_view) {
      return std::expected<sealvfs::Secret, Error>(
          sealvfs::Secret::Passphrase("key a", {10, 8, 1}));
    });
    sealvfs::Register("sealed-copy-b", [](std::string_view) {
      return std::expected<sealvfs::Secret, Error>(
          sealvfs::Secret::Passphrase("key b", {10, 8, 1}));
    });
    return true;
  }();
  (void)registered;
}

class SealedCopies : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override { RegisterSealed(); }

  std::string Sealed(const std::string& file, const char* vfs = "sealed-copy-a") {
    return "file:" + dir_.File(file) + "?vfs=" + vfs;
  }

  // A sealed database in the journal mode of the test, with the marker in
  // many rows and an index, and the last transaction still in the log in
  // WAL mode (the connection stays open).
  std::unique_ptr<Conn> Source() {
    auto c = OpenOrFail(Sealed("src.db"));
    if (c == nullptr) return nullptr;
    EXPECT_EQ(QueryText(*c, std::string("PRAGMA journal_mode=") + GetParam()),
              std::string(GetParam()) + "\n");
    EXPECT_TRUE(c->Exec(std::string("CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT);"
                                    "CREATE INDEX tv ON t(v);"
                                    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1"
                                    " FROM n WHERE i < 500) INSERT INTO t SELECT i, '") +
                        kMarker + " ' || i FROM n;" + "INSERT INTO t(v) VALUES ('last')")
                    .ok());
    return c;
  }

  static std::string State(Conn& c) {
    return QueryText(c, "PRAGMA integrity_check") +
           QueryText(c, "SELECT count(*), max(id), sum(length(v)) FROM t");
  }

  testing::TempDir dir_;
};

TEST_P(SealedCopies, BackupOutOfASealedDatabase) {
  auto src = Source();
  ASSERT_NE(src, nullptr);
  const std::string want = State(*src);
  ASSERT_EQ(want, "ok\n501|501|13396\n");
  // Into memory, into a plain file, and into a file sealed under another key.
  const std::string plain = dir_.File("plain.db");
  for (const std::string& dest :
       {std::string(":memory:"), plain, Sealed("b.db", "sealed-copy-b")}) {
    SCOPED_TRACE(dest);
    auto copy = OpenOrFail(dest);
    ASSERT_NE(copy, nullptr);
    ASSERT_TRUE(BackupDatabase(*copy, *src, 7).ok());
    EXPECT_EQ(State(*copy), want);
  }
  EXPECT_NE(ReadFile(plain).find(kMarker), std::string::npos);
  const std::string sealed = ReadFile(dir_.File("b.db"));
  EXPECT_GT(sealed.size(), 40000u);
  EXPECT_EQ(sealed.find(kMarker), std::string::npos);
  // The copy opens under its own key and no other.
  auto b = OpenOrFail(Sealed("b.db", "sealed-copy-b"));
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(State(*b), want);
  auto wrong = Conn::Open(Sealed("b.db", "sealed-copy-a"));
  ASSERT_FALSE(wrong.has_value());
  EXPECT_TRUE(wrong.error().Is(ErrorCode::CANTOPEN));
  EXPECT_NE(wrong.error().Text().find("sealed database: wrong key"), std::string::npos);
}

TEST_P(SealedCopies, BackupIntoASealedDatabase) {
  auto plain = OpenOrFail(dir_.File("plain.db"));
  ASSERT_NE(plain, nullptr);
  ASSERT_TRUE(plain
                  ->Exec(std::string("CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT);"
                                     "INSERT INTO t(v) VALUES ('") +
                         kMarker + "'), (zeroblob(20000))")
                  .ok());
  const std::string want = QueryText(*plain, "SELECT id, length(v) FROM t");
  {
    // The destination has content of its own, which the copy replaces.
    auto dest = OpenOrFail(Sealed("dest.db"));
    ASSERT_NE(dest, nullptr);
    ASSERT_EQ(QueryText(*dest, std::string("PRAGMA journal_mode=") + GetParam()),
              std::string(GetParam()) + "\n");
    ASSERT_TRUE(dest->Exec("CREATE TABLE old(x); INSERT INTO old VALUES (1)").ok());
    ASSERT_TRUE(BackupDatabase(*dest, *plain, 1).ok());
    EXPECT_EQ(QueryText(*dest, "SELECT id, length(v) FROM t"), want);
    EXPECT_TRUE(dest->Prepare("SELECT * FROM old").error().Text().find("no such table") !=
                std::string::npos);
  }
  EXPECT_EQ(ReadFile(dir_.File("dest.db")).find(kMarker), std::string::npos);
  auto again = OpenOrFail(Sealed("dest.db"));
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(QueryText(*again, "PRAGMA integrity_check"), "ok\n");
  EXPECT_EQ(QueryText(*again, "SELECT id, length(v) FROM t"), want);
}

TEST_P(SealedCopies, SerializeAndDeserialize) {
  auto src = Source();
  ASSERT_NE(src, nullptr);
  const std::string want = State(*src);
  const std::string on_disk = ReadFile(dir_.File("src.db"));
  // The image is the plain database, as it would be unsealed.
  auto image = src->Serialize();
  ASSERT_TRUE(image.has_value()) << image.error().Text();
  const std::string bytes(image->begin(), image->end());
  EXPECT_TRUE(bytes.starts_with(std::string("SQLite format 3\0", 16)));
  EXPECT_NE(bytes.find(kMarker), std::string::npos);
  EXPECT_EQ(on_disk.find(kMarker), std::string::npos);

  auto mem = OpenMemory();
  ASSERT_NE(mem, nullptr);
  if (std::string_view(GetParam()) == "wal") {
    // The image of a WAL database says so in its header, and SQLite opens
    // no WAL database in memory (CANTOPEN); as a rollback database it
    // holds everything, the log's last transaction too.
    auto as_is = OpenMemory();
    ASSERT_NE(as_is, nullptr);
    ASSERT_TRUE(as_is->Deserialize("main", *image).ok());
    EXPECT_EQ(QueryText(*as_is, "SELECT count(*) FROM t"),
              "error: sqlite3: unable to open database file");
    ASSERT_EQ((*image)[18], 2);
    (*image)[18] = (*image)[19] = 1;
  }
  ASSERT_TRUE(mem->Deserialize("main", *image).ok());
  EXPECT_EQ(State(*mem), want);

  // Deserialized into the sealed connection, the image replaces its main
  // database in memory: the sealed file keeps every byte, and a change
  // made there stays in memory.
  auto other = OpenOrFail(Sealed("other.db"));
  ASSERT_NE(other, nullptr);
  ASSERT_TRUE(other->Exec("CREATE TABLE mine(x); INSERT INTO mine VALUES ('before')").ok());
  const std::string other_before = ReadFile(dir_.File("other.db"));
  ASSERT_TRUE(other->Deserialize("main", *image).ok());
  EXPECT_EQ(State(*other), want);
  ASSERT_TRUE(other->Exec("INSERT INTO t(v) VALUES ('only in memory')").ok());
  ASSERT_TRUE(other->Close().ok());
  EXPECT_EQ(ReadFile(dir_.File("other.db")), other_before);
  auto reopened = OpenOrFail(Sealed("other.db"));
  ASSERT_NE(reopened, nullptr);
  EXPECT_EQ(QueryText(*reopened, "SELECT x FROM mine"), "before\n");

  // A sealed database backed up from the deserialized copy is the source
  // again, sealed.
  auto back = OpenOrFail(Sealed("back.db"));
  ASSERT_NE(back, nullptr);
  ASSERT_TRUE(BackupDatabase(*back, *mem).ok());
  EXPECT_EQ(State(*back), want);
  EXPECT_EQ(ReadFile(dir_.File("back.db")).find(kMarker), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(JournalModes, SealedCopies, ::testing::Values("delete", "wal"));

}  // namespace
}  // namespace orvak
