// Several writers on one database file at the same time: orvak processes,
// SQLite shell processes and two orvak connections in one process. The
// writers exclude each other only through the file's locks (and, in WAL
// mode, the "-shm" file's), so every committed row must be there at the end
// and the file must be intact.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "orvak/conn.h"
#include "orvak/stmt.h"
#include "util/child.h"
#include "util/conn_testing.h"
#include "util/temp_dir.h"

namespace orvak {
namespace {

using testing::Child;
using testing::HaveProgram;
using testing::TempDir;

constexpr int kRowsPerWriter = 150;

// SQLite's own shell is one of the writers; scripts/setup-debian.sh installs
// it, so a machine without it is not set up for the tests.
constexpr char kNoShell[] = "the sqlite3 shell is not installed (scripts/setup-debian.sh)";

// One orvak writer process: kRowsPerWriter transactions of one row each.
int OrvakWriter(const std::string& db, int writer) {
  auto c = Conn::Open(db);
  if (!c) return 2;
  if (!(*c)->Exec("PRAGMA busy_timeout=20000").ok()) return 3;
  auto p = (*c)->Prepare("INSERT INTO t(writer, seq) VALUES (?, ?)");
  if (!p) return 4;
  for (int i = 0; i < kRowsPerWriter; ++i) {
    if (!p->stmt->BindInt(1, writer).ok() || !p->stmt->BindInt(2, i).ok()) return 5;
    p->stmt->Step();
    if (!p->stmt->Err().ok()) {
      fprintf(stderr, "writer %d row %d: %s\n", writer, i, p->stmt->Err().Text().c_str());
      return 6;
    }
    if (!p->stmt->Reset().ok()) return 7;
    // Every few rows a read transaction too, so readers and writers mix.
    if (i % 10 == 0 && QueryText(**c, "SELECT count(*) FROM t").starts_with("error")) return 8;
  }
  if (!p->stmt->Close().ok()) return 9;
  return (*c)->Close().ok() ? 0 : 10;
}

std::string ShellScript(int writer) {
  std::string sql = ".timeout 20000\n";
  for (int i = 0; i < kRowsPerWriter; ++i) {
    sql += "INSERT INTO t(writer, seq) VALUES (" + std::to_string(writer) + ", " +
           std::to_string(i) + ");\n";
    if (i % 10 == 0) sql += "SELECT count(*) > 0 FROM t;\n";
  }
  return sql;
}

class ConcurrentWriters : public ::testing::TestWithParam<const char*> {
 protected:
  TempDir dir_;
};

TEST_P(ConcurrentWriters, EveryCommittedRowSurvives) {
  ASSERT_TRUE(HaveProgram("sqlite3")) << kNoShell;
  const std::string db = dir_.File("c.db");
  {
    auto c = Conn::Open(db);
    ASSERT_TRUE(c.has_value()) << c.error().Text();
    ASSERT_TRUE((*c)->Exec(std::string("PRAGMA journal_mode=") + GetParam()).ok());
    ASSERT_TRUE((*c)->Exec("CREATE TABLE t(id INTEGER PRIMARY KEY, writer INT, seq INT,"
                           " UNIQUE(writer, seq))")
                    .ok());
    ASSERT_TRUE((*c)->Close().ok());
  }
  constexpr int kOrvakWriters = 4;
  constexpr int kShellWriters = 2;
  std::vector<Child> children;
  for (int w = 0; w < kOrvakWriters; ++w) {
    children.push_back(Child::Fork([&db, w] { return OrvakWriter(db, w); }));
  }
  for (int w = 0; w < kShellWriters; ++w) {
    children.push_back(Child::Exec({"sqlite3", "-batch", db}, ShellScript(kOrvakWriters + w)));
  }
  constexpr int writers = kOrvakWriters + kShellWriters;
  for (Child& child : children) EXPECT_EQ(child.Wait(), 0);

  auto c = Conn::Open(db);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(QueryText(**c, "PRAGMA integrity_check"), "ok\n");
  EXPECT_EQ(QueryText(**c, "SELECT count(*), count(DISTINCT writer), max(seq) FROM t"),
            std::to_string(writers * kRowsPerWriter) + "|" + std::to_string(writers) + "|" +
                std::to_string(kRowsPerWriter - 1) + "\n");
  ASSERT_TRUE((*c)->Close().ok());
  testing::RunResult r = testing::RunProgram({"sqlite3", "-batch", db}, "PRAGMA integrity_check;");
  EXPECT_EQ(r.output, "ok\n");
}

INSTANTIATE_TEST_SUITE_P(JournalModes, ConcurrentWriters, ::testing::Values("delete", "wal"));

// Two connections of one process hold separate open file descriptions, so
// their locks conflict exactly as two processes' do.
TEST_P(ConcurrentWriters, TwoConnectionsInOneProcessExcludeEachOther) {
  const std::string db = dir_.File("two.db");
  auto a = Conn::Open(db);
  auto b = Conn::Open(db);
  ASSERT_TRUE(a.has_value() && b.has_value());
  ASSERT_TRUE((*a)->Exec(std::string("PRAGMA journal_mode=") + GetParam()).ok());
  ASSERT_TRUE((*a)->Exec("CREATE TABLE t(x)").ok());

  ASSERT_TRUE((*a)->Exec("BEGIN IMMEDIATE; INSERT INTO t VALUES (1)").ok());
  Error err = (*b)->Exec("BEGIN IMMEDIATE");
  EXPECT_TRUE(err.Is(ErrorCode::BUSY)) << err.Text();
  // A reader still sees the last committed state while a is writing.
  EXPECT_EQ(QueryText(**b, "SELECT count(*) FROM t"), "0\n");
  ASSERT_TRUE((*a)->Exec("COMMIT").ok());
  ASSERT_TRUE((*b)->Exec("BEGIN IMMEDIATE; INSERT INTO t VALUES (2); COMMIT").ok());
  EXPECT_EQ(QueryText(**a, "SELECT group_concat(x) FROM t"), "1,2\n");

  // Closing one connection leaves the other's locks in place.
  ASSERT_TRUE((*b)->Exec("BEGIN IMMEDIATE").ok());
  auto c = Conn::Open(db);
  ASSERT_TRUE(c.has_value());
  ASSERT_TRUE((*c)->Close().ok());
  EXPECT_TRUE((*a)->Exec("BEGIN IMMEDIATE").Is(ErrorCode::BUSY));
  ASSERT_TRUE((*b)->Exec("ROLLBACK").ok());
  ASSERT_TRUE((*a)->Close().ok());
  ASSERT_TRUE((*b)->Close().ok());
}

}  // namespace
}  // namespace orvak
