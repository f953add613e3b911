// SQLite's own shell as a peer: databases written by orvak, in rollback and
// WAL mode, are intact and readable for the shell, and the shell's databases
// read back in orvak.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "orvak/conn.h"
#include "orvak/stmt.h"
#include "util/child.h"
#include "util/cksumvfs_reference.h"
#include "util/conn_testing.h"
#include "util/temp_dir.h"

namespace orvak {
namespace {

using testing::HaveProgram;
using testing::RunProgram;
using testing::TempDir;

std::string Shell(const std::string& db, const std::string& sql) {
  testing::RunResult r = RunProgram({"sqlite3", "-batch", db}, sql);
  EXPECT_EQ(r.status, 0) << sql;
  return r.output;
}

class ShellCompat : public ::testing::TestWithParam<const char*> {
 protected:
  // The peer is the point of these tests, and scripts/setup-debian.sh
  // installs it: without it they fail.
  void SetUp() override {
    ASSERT_TRUE(HaveProgram("sqlite3"))
        << "the sqlite3 shell is not installed (scripts/setup-debian.sh)";
  }
  TempDir dir_;
};

TEST_P(ShellCompat, OrvakDatabaseIsIntactForTheShell) {
  const std::string db = dir_.File("o.db");
  auto c = OpenOrFail(db);
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(c->Exec(std::string("PRAGMA journal_mode=") + GetParam()).ok());
  ASSERT_TRUE(c->Exec("CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT);"
                      "CREATE INDEX tb ON t(b);")
                  .ok());
  for (int txn = 0; txn < 20; ++txn) {
    ASSERT_TRUE(c->Exec("BEGIN").ok());
    auto p = c->Prepare("INSERT INTO t(b) VALUES (printf('row-%d-%s', ?, hex(randomblob(200))))");
    ASSERT_TRUE(p.has_value());
    for (int i = 0; i < 50; ++i) {
      ASSERT_TRUE(p->stmt->BindInt(1, txn * 50 + i).ok());
      p->stmt->Step();
      ASSERT_TRUE(p->stmt->Err().ok()) << p->stmt->Err().Text();
      ASSERT_TRUE(p->stmt->Reset().ok());
    }
    ASSERT_TRUE(p->stmt->Close().ok());
    ASSERT_TRUE(c->Exec("COMMIT").ok());
  }
  ASSERT_TRUE(c->Exec("DELETE FROM t WHERE a % 3 = 0").ok());
  // The shell reads while orvak still has the database open.
  EXPECT_EQ(Shell(db, "PRAGMA integrity_check; SELECT count(*) FROM t;"), "ok\n667\n");
  ASSERT_TRUE(c->Close().ok());
  EXPECT_EQ(Shell(db, "PRAGMA integrity_check; SELECT count(*), min(a), max(a) FROM t;"),
            "ok\n667|1|1000\n");
}

TEST_P(ShellCompat, ShellDatabaseReadsBackInOrvak) {
  const std::string db = dir_.File("s.db");
  Shell(db, std::string("PRAGMA journal_mode=") + GetParam() +
                ";"
                "CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT);"
                "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<3000)"
                " INSERT INTO t SELECT i, 'v' || i FROM n;");
  auto c = OpenOrFail(db);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(QueryText(*c, "PRAGMA integrity_check"), "ok\n");
  EXPECT_EQ(QueryText(*c, "SELECT count(*), sum(a), max(b) FROM t"), "3000|4501500|v999\n");
  EXPECT_EQ(QueryText(*c, "PRAGMA journal_mode"), std::string(GetParam()) + "\n");
  // orvak writes on top of the shell's file, and the shell sees it.
  ASSERT_TRUE(c->Exec("UPDATE t SET b = 'x' WHERE a <= 10").ok());
  ASSERT_TRUE(c->Close().ok());
  EXPECT_EQ(Shell(db, "PRAGMA integrity_check; SELECT count(*) FROM t WHERE b = 'x';"), "ok\n10\n");
}

// The shell's classic POSIX locks and orvak's open-file-description locks
// fall on the same bytes, so each side sees the other's transactions.
TEST_P(ShellCompat, ShellAndOrvakWritersExcludeEachOther) {
  const std::string db = dir_.File("x.db");
  auto c = OpenOrFail(db);
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(c->Exec(std::string("PRAGMA journal_mode=") + GetParam()).ok());
  ASSERT_TRUE(c->Exec("CREATE TABLE t(x)").ok());

  // orvak writes; the shell may read but not write.
  ASSERT_TRUE(c->Exec("BEGIN IMMEDIATE; INSERT INTO t VALUES (1)").ok());
  testing::RunResult r =
      RunProgram({"sqlite3", "-batch", "-bail", db}, "INSERT INTO t VALUES (2);");
  EXPECT_NE(r.status, 0);
  EXPECT_EQ(Shell(db, "SELECT count(*) FROM t;"), "0\n");
  ASSERT_TRUE(c->Exec("COMMIT").ok());
  EXPECT_EQ(Shell(db, "INSERT INTO t VALUES (2); SELECT group_concat(x) FROM t;"), "1,2\n");

  // The shell writes and waits inside its transaction until told to go on.
  const std::string ready = dir_.File("ready"), go = dir_.File("go");
  testing::Child shell = testing::Child::Exec({"sqlite3", "-batch", db},
                                              "BEGIN EXCLUSIVE; INSERT INTO t VALUES (3);\n"
                                              ".system touch " +
                                                  ready + "; while [ ! -e " + go +
                                                  " ]; do sleep 0.01; done\n"
                                                  "COMMIT;\n");
  for (int i = 0; i < 1000 && access(ready.c_str(), F_OK) != 0; ++i) usleep(10000);
  ASSERT_EQ(access(ready.c_str(), F_OK), 0) << "the shell never reached its transaction";
  EXPECT_TRUE(c->Exec("BEGIN IMMEDIATE").Is(ErrorCode::BUSY));
  if (std::string(GetParam()) == "delete") {
    // EXCLUSIVE keeps readers out too in rollback mode.
    EXPECT_EQ(QueryText(*c, "SELECT count(*) FROM t"), "error: sqlite3: database is locked");
  } else {
    EXPECT_EQ(QueryText(*c, "SELECT count(*) FROM t"), "2\n");
  }
  { std::ofstream(go) << ""; }
  EXPECT_EQ(shell.Wait(), 0);
  EXPECT_EQ(QueryText(*c, "SELECT group_concat(x) FROM t"), "1,2,3\n");
  ASSERT_TRUE(c->Close().ok());
}

TEST(CksumvfsChecksum, WorkedValues) {
  const struct {
    std::vector<uint8_t> data;
    std::array<uint8_t, 8> sum;
  } cases[] = {
      // Words 1, 2: s1 = 1, s2 = 2 + 1.
      {{1, 0, 0, 0, 2, 0, 0, 0}, {1, 0, 0, 0, 3, 0, 0, 0}},
      // Then 3, 4: s1 = 1 + 3 + 3 = 7, s2 = 3 + 4 + 7 = 14.
      {{1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0}, {7, 0, 0, 0, 14, 0, 0, 0}},
      // Sums wrap at 2^32: s1 = 0xffffffff, s2 = 1 + 0xffffffff = 0.
      {{0xff, 0xff, 0xff, 0xff, 1, 0, 0, 0}, {0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0}},
      // Bytes are little-endian: 0x04030201, then 0x08070605 + s1.
      {{1, 2, 3, 4, 5, 6, 7, 8}, {1, 2, 3, 4, 6, 8, 10, 12}},
  };
  for (const auto& c : cases) EXPECT_EQ(CksumvfsChecksum(c.data), c.sum);
}

// A database with 8 reserved bytes per page carries a checksum at the end of
// every page in the file, the one SQLite's cksumvfs writes; the shell reads
// it as an ordinary database, and a damaged page fails its next read in
// orvak.
TEST_P(ShellCompat, PageChecksumsOnRealFiles) {
  const std::string db = dir_.File("k.db");
  auto c = OpenOrFail(db);
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(c->Exec("CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT)").ok());
  ASSERT_TRUE(c->SetReserveBytes(8).ok());
  ASSERT_TRUE(c->Exec(std::string("PRAGMA journal_mode=") + GetParam()).ok());
  ASSERT_TRUE(c->Exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<2000)"
                      " INSERT INTO t SELECT i, printf('%0100d', i) FROM n")
                  .ok());
  ASSERT_TRUE(c->Close().ok());
  EXPECT_EQ(Shell(db, "PRAGMA integrity_check; SELECT count(*) FROM t;"), "ok\n2000\n");

  std::fstream f(db, std::ios::in | std::ios::out | std::ios::binary);
  std::string file((std::istreambuf_iterator<char>(f)), {});
  const size_t page = (static_cast<uint8_t>(file[16]) << 8) | static_cast<uint8_t>(file[17]);
  ASSERT_EQ(file[20], 8);
  ASSERT_GE(file.size(), 4 * page);
  for (size_t p = 0; p < file.size() / page; ++p) {
    const auto* data = reinterpret_cast<const uint8_t*>(file.data() + p * page);
    const std::array<uint8_t, 8> sum = CksumvfsChecksum({data, page - 8});
    ASSERT_TRUE(std::equal(sum.begin(), sum.end(), data + page - 8)) << "page " << p + 1;
  }
  // One flipped byte in the third page.
  f.seekp(static_cast<std::streamoff>(2 * page + 200));
  f.put(static_cast<char>(file[2 * page + 200] ^ 0x01));
  f.close();

  c = OpenOrFail(db);
  ASSERT_NE(c, nullptr);
  auto q = c->Prepare("SELECT sum(length(b)) FROM t");
  ASSERT_TRUE(q.has_value());
  EXPECT_FALSE(q->stmt->Step());
  EXPECT_EQ(q->stmt->Err().code(), 8202) << q->stmt->Err().Text();  // IOERR_DATA
  (void)q->stmt->Close();                                           // reports the failed step again
  ASSERT_TRUE(c->Close().ok());
}

INSTANTIATE_TEST_SUITE_P(JournalModes, ShellCompat, ::testing::Values("delete", "wal"));

}  // namespace
}  // namespace orvak
