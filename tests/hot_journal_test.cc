// A hot journal that SQLite's own shell leaves when it is killed in the
// middle of a transaction, after it has written changed pages into the
// database file: orvak, opening the database next, rolls it back and finds
// the database as it was before the transaction, byte for byte.
#include <signal.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "orvak/conn.h"
#include "util/child.h"
#include "util/conn_testing.h"
#include "util/files.h"
#include "util/probe.h"
#include "util/temp_dir.h"

namespace orvak {
namespace {

using testing::ReadFile;

using testing::Child;

constexpr char kRows[] = "2000";
constexpr char kState[] = "SELECT count(*), sum(v = printf('%0500d', id)) FROM t";

class HotJournal : public ::testing::TestWithParam<const char*> {
 protected:
  testing::TempDir dir_;
};

TEST_P(HotJournal, LeftByAKilledSqliteShellIsRolledBack) {
  ASSERT_TRUE(testing::HaveProgram("sqlite3"))
      << "the sqlite3 shell is not installed (scripts/setup-debian.sh)";
  const std::string db = dir_.File("h.db");
  const std::string journal = db + "-journal";
  {
    auto c = OpenOrFail(db);
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(c->Exec(std::string("CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT);"
                                    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1"
                                    " FROM n WHERE i < ") +
                        kRows + ") INSERT INTO t SELECT i, printf('%0500d', i) FROM n")
                    .ok());
    ASSERT_TRUE(c->Close().ok());
  }
  const std::string before = ReadFile(db);

  // The shell changes every row and adds as many in one transaction, with a
  // cache so small that changed pages go to the file before any commit;
  // then it says so (its .output file is complete once it switches back)
  // and runs a query that never ends, inside the transaction.
  const std::string ready = dir_.File("ready");
  Child shell =
      Child::Exec({"sqlite3", "-batch", db},
                  std::string("PRAGMA journal_mode=") + GetParam() +
                      ";\nPRAGMA cache_size=2;\nBEGIN;\nUPDATE t SET v = 'changed ' || id;\n"
                      "INSERT INTO t(v) SELECT 'more' FROM t;\n.output " +
                      ready +
                      "\nSELECT 'updated';\n.output stdout\n"
                      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT "
                      "count(*) FROM c;\n");
  ASSERT_TRUE(testing::WaitUntil([&] { return ReadFile(ready) == "updated\n"; }))
      << "the shell never finished its changes";
  // Killed while it holds the write lock, its journal, and a database file
  // that is no longer what was committed.
  EXPECT_TRUE(testing::ReservedLockHeld(db));
  EXPECT_GT(std::filesystem::file_size(journal), 0u);
  EXPECT_NE(ReadFile(db), before);
  shell.Kill(SIGKILL);
  EXPECT_EQ(shell.Wait(), 128 + SIGKILL);
  EXPECT_FALSE(testing::ReservedLockHeld(db));
  ASSERT_TRUE(std::filesystem::exists(journal));

  auto c = OpenOrFail(db);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(QueryText(*c, "PRAGMA integrity_check"), "ok\n");
  EXPECT_EQ(QueryText(*c, kState), std::string(kRows) + "|" + kRows + "\n");
  ASSERT_TRUE(c->Close().ok());
  EXPECT_FALSE(std::filesystem::exists(journal));
  EXPECT_EQ(ReadFile(db), before);
  // And SQLite's shell agrees.
  testing::RunResult check = testing::RunProgram(
      {"sqlite3", "-batch", db}, "PRAGMA integrity_check;\n" + std::string(kState) + ";\n");
  EXPECT_EQ(check.output, std::string("ok\n") + kRows + "|" + kRows + "\n");
}

// The shell's journal mode: the journal is removed at commit, truncated, or
// kept with its header zeroed; in each a killed transaction leaves it hot.
INSTANTIATE_TEST_SUITE_P(JournalModes, HotJournal,
                         ::testing::Values("delete", "truncate", "persist"));

}  // namespace
}  // namespace orvak
