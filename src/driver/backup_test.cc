// Copies between connections: serialize and deserialize, and online backup
// from files, in-memory databases and the block VFS.
#include "orvak/backup.h"

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "orvak/conn.h"
#include "orvak/orvakvfs/orvakvfs.h"
#include "orvak/vfs/vfs.h"
#include "util/conn_testing.h"
#include "util/temp_dir.h"
#include "vfs/memfs_testing.h"

namespace orvak {
namespace {

// 2000 rows of 400 zero-padded digits make 800,000 bytes of text, more than 195 pages of 4096
// bytes. The tests that copy in steps rely on a source this large not being done after a few of
// them.
constexpr const char* kFill =
    "CREATE TABLE t(k INTEGER PRIMARY KEY, v TEXT);"
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
    "INSERT INTO t SELECT i, printf('%0400d', i) FROM n;";
// For kFill alone this gives 2000 rows, a key sum of 2000 * 2001 / 2 = 2001000 and a text length
// of 800000, so a lost or altered row shows.
constexpr const char* kSummary = "SELECT count(*), sum(k), sum(length(v)) FROM t";

TEST(SerializeTest, BytesMoveBetweenEngines) {
  orvakvfs::Register("serialize-raw", false);
  auto src = OpenOrFail("file:/src.db?vfs=serialize-raw");
  auto dst = OpenMemory();
  ASSERT_TRUE(src && dst);
  ASSERT_FALSE(src->Exec(kFill));
  auto bytes = src->Serialize();
  ASSERT_TRUE(bytes) << bytes.error().Text();
  // A serialized database is a run of whole pages, here of SQLite's default 4096 bytes.
  EXPECT_EQ(bytes->size() % 4096, 0u);
  // The file header's magic string has 16 bytes; the last is a NUL, left out of the comparison.
  EXPECT_EQ(std::string(bytes->begin(), bytes->begin() + 15), "SQLite format 3");
  ASSERT_FALSE(dst->Deserialize("main", *bytes));
  EXPECT_EQ(QueryText(*dst, kSummary), QueryText(*src, kSummary));
  ASSERT_FALSE(dst->Exec("INSERT INTO t(v) VALUES ('grows')"));  // resizeable

  // The second Deserialize replaces the database that the first one put under "main".
  ASSERT_FALSE(dst->Deserialize("main", *bytes, /*read_only=*/true));
  EXPECT_TRUE(dst->Exec("INSERT INTO t(v) VALUES ('x')").Is(ErrorCode::READONLY));

  // An unknown schema is an error, but a temp schema that was never used is a success with no
  // bytes.
  EXPECT_TRUE(src->Serialize("nope").error().Is(ErrorCode::ERROR));
  auto temp = dst->Serialize("temp");
  ASSERT_TRUE(temp) << temp.error().Text();
  EXPECT_TRUE(temp->empty());
  const std::vector<uint8_t> garbage(4096, 0x5a);
  // Deserialize takes the bytes without looking at them; the first statement that reads the schema
  // finds that they are no database.
  ASSERT_FALSE(dst->Deserialize("main", garbage));
  EXPECT_TRUE(dst->Exec("SELECT * FROM sqlite_schema").Is(ErrorCode::NOTADB));
}

class BackupTest : public ::testing::TestWithParam<std::string> {
 protected:
  // The VFS name must be registered before OpenSource puts it in a URI.
  static void SetUpTestSuite() { orvakvfs::Register("backup-raw", false); }
  // A source database of the parameter's kind.
  std::unique_ptr<Conn> OpenSource() {
    // "memory" must be caught here: passed on to the last line it would be taken for a journal
    // mode. The values left over, "delete" and "wal", are meant as journal modes and go into the
    // _pragma parameter.
    if (GetParam() == "memory") return OpenMemory();
    if (GetParam() == "block") return OpenOrFail("file:/src.db?vfs=backup-raw");
    return OpenOrFail("file:" + dir_.File("src.db") + "?_pragma=journal_mode(" + GetParam() + ")");
  }
  // A member of the fixture, so the directory outlives the connections that a test body opens in
  // it.
  testing::TempDir dir_;
};

TEST_P(BackupTest, CopiesInStepsWithProgress) {
  auto src = OpenSource();
  auto dst = OpenOrFail(dir_.File("dst.db"));
  ASSERT_TRUE(src && dst);
  ASSERT_FALSE(src->Exec(kFill));
  // The destination starts with a table of its own, to show that a backup replaces the database
  // and does not merge into it.
  ASSERT_FALSE(dst->Exec("CREATE TABLE old(x); INSERT INTO old VALUES (1)"));
  std::vector<int> remaining;
  int total = 0;
  ASSERT_FALSE(BackupDatabase(*dst, *src, 50, [&](int r, int t) {
    remaining.push_back(r);
    total = t;
  }));
  // More than 195 pages at 50 a step take at least four steps, and each reports once.
  EXPECT_GT(remaining.size(), 3u);
  EXPECT_EQ(remaining.back(), 0);
  EXPECT_GT(total, 150);
  EXPECT_EQ(QueryText(*dst, kSummary), QueryText(*src, kSummary));
  EXPECT_EQ(QueryText(*dst, "SELECT count(*) FROM sqlite_schema WHERE name = 'old'"), "0\n");
  EXPECT_EQ(QueryText(*dst, "PRAGMA integrity_check"), "ok\n");
}

TEST_P(BackupTest, ADatabaseWrittenToDuringTheBackupArrivesAsLastCommitted) {
  auto src = OpenSource();
  auto dst = OpenMemory();
  ASSERT_TRUE(src && dst);
  ASSERT_FALSE(src->Exec(kFill));
  auto b = Backup::Start(*dst, "main", *src, "main");
  ASSERT_TRUE(b) << b.error().Text();
  // Five steps of 10 pages reach at most 50 of the more than 195, so none of them can finish. For
  // a source opened by name, each insert comes from another connection than the backup's, and
  // SQLite restarts the copy at the next step.
  for (int i = 0; i < 5; i++) {
    auto done = (*b)->Step(10);
    ASSERT_TRUE(done) << done.error().Text();
    ASSERT_FALSE(*done);
    ASSERT_FALSE(src->Exec("INSERT INTO t(v) VALUES ('written during the backup')"));
  }
  // With no more writes in between, the copy runs to its end.
  while (true) {
    auto done = (*b)->Step(10);
    ASSERT_TRUE(done) << done.error().Text();
    if (*done) break;
  }
  ASSERT_FALSE((*b)->Finish());
  EXPECT_EQ(QueryText(*dst, "PRAGMA integrity_check"), "ok\n");
  const std::string copied = QueryText(*dst, "SELECT count(*) FROM t");
  // A file is copied as last committed; the others as they were at Start.
  const bool by_name = GetParam() == "delete" || GetParam() == "wal";
  // The five inserts reach the copy only where the backup reads the file itself: 2000 + 5 = 2005.
  // A snapshot was complete before the first of them.
  EXPECT_EQ(copied, by_name ? "2005\n" : "2000\n");
}

// "delete" and "wal" take Start's path by file name, "memory" and "block" the one through a
// snapshot.
INSTANTIATE_TEST_SUITE_P(Sources, BackupTest,
                         ::testing::Values("delete", "wal", "memory", "block"));

TEST(BackupErrorsTest, MisuseAndUnfinishedBackups) {
  auto a = OpenMemory();
  auto b = OpenMemory();
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(Backup::Start(*a, "main", *a, "main").error().Is(ErrorCode::MISUSE));
  // The unknown destination schema is noticed only by sqlite3_backup_init, after the source has
  // been opened, so this also runs the cleanup in Start.
  EXPECT_TRUE(Backup::Start(*a, "nope", *b, "main").error().Is(ErrorCode::ERROR));
  auto backup = Backup::Start(*a, "main", *b, "main");
  ASSERT_TRUE(backup);
  // The backup is registered with its destination a, which therefore refuses to close.
  EXPECT_TRUE(a->Close().Is(ErrorCode::BUSY));
  a.reset();  // finishes the backup first
  // The Backup object outlives a; with its handle at 0, Step and Finish return before they touch
  // the destroyed connection.
  EXPECT_TRUE((*backup)->Step(1).error().Is(ErrorCode::MISUSE));
  EXPECT_FALSE((*backup)->Finish());
}

// Failures a user meets: a read-only destination fails the copy and keeps
// its database; a backup dropped half-way ends, and leaves the destination
// as it was and free to close.
TEST(BackupErrorsTest, AReadOnlyDestinationFailsTheCopy) {
  testing::TempDir dir;
  const std::string path = dir.File("dest.db");
  {
    // The scope closes the writing connection before the file is opened again read-only.
    auto made = OpenOrFail(path);
    ASSERT_TRUE(made);
    ASSERT_FALSE(made->Exec("CREATE TABLE old(x)"));
  }
  auto src = OpenMemory();
  auto dest = OpenOrFail("file:" + path + "?mode=ro");
  ASSERT_TRUE(src && dest);
  ASSERT_FALSE(src->Exec(kFill));
  const Error err = BackupDatabase(*dest, *src, 8);
  EXPECT_TRUE(err.Is(ErrorCode::READONLY)) << err.Text();
  EXPECT_EQ(QueryText(*dest, "SELECT name FROM sqlite_schema"), "old\n");
  // Close would answer BUSY if the failed copy had left its backup registered.
  EXPECT_FALSE(dest->Close());
}

TEST(BackupErrorsTest, ABackupDroppedHalfWayLeavesTheDestinationAsItWas) {
  auto src = OpenMemory();
  auto dest = OpenMemory();
  ASSERT_TRUE(src && dest);
  ASSERT_FALSE(src->Exec(kFill));
  ASSERT_FALSE(dest->Exec("CREATE TABLE old(x)"));
  {
    auto b = Backup::Start(*dest, "main", *src, "main");
    ASSERT_TRUE(b);
    // One page of more than 195 leaves the backup unfinished when b goes out of scope, so the
    // destructor has to end it.
    auto done = (*b)->Step(1);
    ASSERT_TRUE(done) << done.error().Text();
    EXPECT_FALSE(*done);
  }
  EXPECT_EQ(QueryText(*dest, "SELECT name FROM sqlite_schema"), "old\n");
  EXPECT_FALSE(dest->Close());
}

// A page the file layer cannot read fails the copy, whatever form the VFS
// gives its error, where the engine alone would put zeros in its place; the
// connection copies the database whole once the file layer recovers.
TEST(SerializeTest, APageThatCannotBeReadFailsTheCopy) {
  auto fs = std::make_shared<vfs::testing::memFS>();
  // Every connection that names this VFS shares fs, and so sees the same file.
  vfs::Register("serialize-faults", fs);
  const std::string name = "file:/f.db?vfs=serialize-faults";
  auto c = OpenOrFail(name);
  ASSERT_TRUE(c);
  ASSERT_FALSE(c->Exec(kFill));
  auto whole = c->Serialize();
  ASSERT_TRUE(whole) << whole.error().Text();
  const struct {
    const char* label;
    Error err;
  } cases[] = {
      {"code", vfs::AsError(vfs::ErrorCode::IOERR_READ)},
      {"system error", vfs::SysError(Error::System(EIO, "pread"), vfs::ErrorCode::IOERR_READ)},
      {"other error", Error::String("sqlite3: the device went away")},
  };
  // Each round opens its connection before it sets the fault, so the reads of opening are not
  // counted.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.label);
    auto fresh = OpenOrFail(name);  // nothing cached: every page is read
    ASSERT_TRUE(fresh);
    int reads = 0;
    fs->st->fault = [&](std::string_view op, std::string_view) {
      // Only the 20th read fails. The operation is tested first, so other operations do not
      // advance the count.
      return op == "read" && ++reads == 20 ? tc.err : Error();
    };
    auto bytes = fresh->Serialize();
    // Removed before the checks: the function refers to reads and tc, which end with this round,
    // and the second Serialize must read without faults.
    fs->st->fault = nullptr;
    // Reading went on past the failed page, so the engine itself did not stop the copy, and the
    // error has to come from Serialize.
    EXPECT_GT(reads, 20);
    ASSERT_FALSE(bytes) << "a copy of " << bytes->size() << " bytes";
    EXPECT_TRUE(bytes.error().Is(ErrorCode::IOERR)) << bytes.error().Text();
    auto again = fresh->Serialize();
    ASSERT_TRUE(again) << again.error().Text();
    EXPECT_EQ(*again, *whole);
  }
}

}  // namespace
}  // namespace orvak
