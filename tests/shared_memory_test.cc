// Shared in-memory databases: connections of one process that open the same
// shared in-memory name see one database, each through its own engine, with
// locks between them as on a file; other in-memory databases stay private.
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "orvak/conn.h"
#include "orvak/stmt.h"
#include "util/conn_testing.h"

namespace orvak {
namespace {

constexpr uint32_t kDefaultFlags = OPEN_READWRITE | OPEN_CREATE | OPEN_URI;

std::unique_ptr<Conn> OpenWith(std::string_view name, uint32_t flags) {
  OpenOptions options;
  options.flags = flags;
  auto c = Conn::Open(name, options);
  if (!c) {
    ADD_FAILURE() << name << ": " << c.error().Text();
    return nullptr;
  }
  return std::move(*c);
}

struct FormCase {
  const char* name;
  uint32_t flags;
  bool shared;
};

void PrintTo(const FormCase& tc, std::ostream* os) { *os << tc.name << " flags " << tc.flags; }

class SharedMemoryFormTest : public ::testing::TestWithParam<FormCase> {};

// The forms SQLite shares, and those it keeps private: a second and a third
// connection see the first one's table exactly when the form is shared.
TEST_P(SharedMemoryFormTest, SharedExactlyWhenSQLiteSharesIt) {
  const FormCase& tc = GetParam();
  auto a = OpenWith(tc.name, tc.flags);
  ASSERT_TRUE(a);
  ASSERT_FALSE(a->Exec("CREATE TABLE t(v); INSERT INTO t VALUES (42)"));
  for (int i = 0; i < 2; ++i) {
    auto other = OpenWith(tc.name, tc.flags);
    ASSERT_TRUE(other);
    const std::string got = QueryText(*other, "SELECT v FROM t");
    if (tc.shared) {
      EXPECT_EQ(got, "42\n");
    } else {
      EXPECT_NE(got.find("no such table: t"), std::string::npos) << got;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Forms, SharedMemoryFormTest,
    ::testing::Values(
        FormCase{"file::memory:?cache=shared", kDefaultFlags, true},
        FormCase{"file:sm-named?mode=memory&cache=shared", kDefaultFlags, true},
        FormCase{"file:sm-flags", kDefaultFlags | OPEN_MEMORY | OPEN_SHAREDCACHE, true},
        FormCase{"file::memory:", kDefaultFlags | OPEN_SHAREDCACHE, true},
        FormCase{"file:///sm-slash?mode=memory&cache=shared", kDefaultFlags, true},
        FormCase{"file://localhost/sm-host?mode=memory&cache=shared", kDefaultFlags, true},
        FormCase{"file:sm%20esc%3F?mode=memory&cache=shared&_pragma=foreign_keys(1)", kDefaultFlags,
                 true},
        // The URI's cache parameter overrides the flag.
        FormCase{"file:sm-uri-wins?mode=memory&cache=shared", kDefaultFlags | OPEN_PRIVATECACHE,
                 true},
        FormCase{"file:sm-last?mode=memory&cache=shared&cache=private", kDefaultFlags, false},
        FormCase{"file::memory:", kDefaultFlags, false}, FormCase{":memory:", kDefaultFlags, false},
        FormCase{"file:sm-private?mode=memory", kDefaultFlags, false},
        FormCase{"file:sm-noflag", kDefaultFlags | OPEN_MEMORY | OPEN_PRIVATECACHE, false},
        // Not a URI: SQLite shares an in-memory database only by URI.
        FormCase{":memory:", kDefaultFlags | OPEN_SHAREDCACHE, false},
        FormCase{"sm-plain", kDefaultFlags | OPEN_MEMORY | OPEN_SHAREDCACHE, false},
        // A nameless database is temporary, never shared.
        FormCase{"file:?mode=memory&cache=shared", kDefaultFlags, false}),
    [](const auto& param_info) { return std::to_string(param_info.index); });

TEST(SharedMemoryTest, DifferentNamesAreDifferentDatabases) {
  const char* names[] = {"file:sm-one?mode=memory&cache=shared",
                         "file:sm-two?mode=memory&cache=shared",
                         "file:/sm-one?mode=memory&cache=shared"};
  std::vector<std::unique_ptr<Conn>> conns;
  for (int i = 0; i < 3; ++i) {
    conns.push_back(OpenOrFail(names[i]));
    ASSERT_TRUE(conns.back());
    ASSERT_FALSE(conns.back()->Exec("CREATE TABLE t(v)"));
    ASSERT_FALSE(conns.back()->Exec("INSERT INTO t VALUES (?)", i));
  }
  for (int i = 0; i < 3; ++i) {
    auto again = OpenOrFail(names[i]);
    ASSERT_TRUE(again);
    EXPECT_EQ(QueryText(*again, "SELECT group_concat(v) FROM t"), std::to_string(i) + "\n");
  }
}

TEST(SharedMemoryTest, LivesWhileAConnectionHasItOpen) {
  const char* name = "file:sm-life?mode=memory&cache=shared";
  auto a = OpenOrFail(name);
  auto b = OpenOrFail(name);
  ASSERT_TRUE(a && b);
  ASSERT_FALSE(a->Exec("CREATE TABLE t(v); INSERT INTO t VALUES (1)"));
  ASSERT_FALSE(a->Close());
  EXPECT_EQ(QueryText(*b, "SELECT count(*) FROM t"), "1\n");
  auto c = OpenOrFail(name);
  ASSERT_TRUE(c);
  ASSERT_FALSE(b->Close());
  ASSERT_FALSE(c->Exec("INSERT INTO t VALUES (2)"));
  EXPECT_EQ(QueryText(*c, "SELECT count(*) FROM t"), "2\n");
  c.reset();  // the last connection, closed by its destructor
  auto d = OpenOrFail(name);
  ASSERT_TRUE(d);
  EXPECT_NE(QueryText(*d, "SELECT * FROM t").find("no such table"), std::string::npos);
}

// Two and three connections on one thread: each sees what the others
// committed, a second writer gets BUSY, and so does a commit while another
// connection reads.
TEST(SharedMemoryTest, CommitsAreSeenAndConflictsAreBusy) {
  const char* name = "file:sm-locks?mode=memory&cache=shared";
  auto a = OpenOrFail(name);
  auto b = OpenOrFail(name);
  auto c = OpenOrFail(name);
  ASSERT_TRUE(a && b && c);
  ASSERT_FALSE(a->Exec("CREATE TABLE t(v)"));

  ASSERT_FALSE(a->Exec("BEGIN IMMEDIATE; INSERT INTO t VALUES (1)"));
  Error busy = b->Exec("INSERT INTO t VALUES (2)");
  EXPECT_TRUE(busy.Is(ErrorCode::BUSY)) << busy.Text();
  // Readers still read, and see only what was committed.
  EXPECT_EQ(QueryText(*c, "SELECT count(*) FROM t"), "0\n");
  ASSERT_FALSE(a->Exec("COMMIT"));
  EXPECT_EQ(QueryText(*b, "SELECT group_concat(v) FROM t"), "1\n");
  EXPECT_EQ(QueryText(*c, "SELECT group_concat(v) FROM t"), "1\n");

  // A reader in a transaction keeps a writer from committing.
  ASSERT_FALSE(c->Exec("BEGIN; SELECT count(*) FROM t"));
  busy = b->Exec("INSERT INTO t VALUES (2)");
  EXPECT_TRUE(busy.Is(ErrorCode::BUSY)) << busy.Text();
  ASSERT_FALSE(c->Exec("COMMIT"));
  ASSERT_FALSE(b->Exec("INSERT INTO t VALUES (2)"));
  EXPECT_EQ(QueryText(*a, "SELECT group_concat(v) FROM t"), "1,2\n");
  EXPECT_EQ(QueryText(*c, "PRAGMA integrity_check"), "ok\n");
}

// Connections on threads, each with a busy timeout: every committed row is
// there at the end, and the database is intact.
TEST(SharedMemoryTest, WritersOnThreads) {
  constexpr int kThreads = 3, kRows = 150;
  const std::string name = "file:sm-threads?mode=memory&cache=shared&_pragma=busy_timeout(20000)";
  auto keep = OpenOrFail(name);
  ASSERT_TRUE(keep);
  ASSERT_FALSE(keep->Exec("CREATE TABLE t(writer, seq, pad)"));
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int w = 0; w < kThreads; ++w) {
    threads.emplace_back([&, w] {
      auto c = Conn::Open(name);
      if (!c) {
        failures[w] = c.error().Text();
        return;
      }
      for (int i = 0; i < kRows && failures[w].empty(); ++i) {
        // Transactions of either kind: a deferred one that upgrades can meet
        // BUSY with no wait, as with two connections on a file; it retries.
        const char* begin = i % 2 == 0 ? "BEGIN IMMEDIATE" : "BEGIN";
        for (;;) {
          Error err = (*c)->Exec(begin);
          if (!err) err = (*c)->Exec("INSERT INTO t VALUES (?, ?, randomblob(500))", w, i);
          if (!err) err = (*c)->Exec("COMMIT");
          if (!err) break;
          (void)(*c)->Exec("ROLLBACK");
          if (!err.Is(ErrorCode::BUSY)) {
            failures[w] = err.Text();
            break;
          }
        }
        if (i % 10 == 0 && QueryText(**c, "SELECT count(*) FROM t").starts_with("error")) {
          failures[w] = "read failed";
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (int w = 0; w < kThreads; ++w) EXPECT_EQ(failures[w], "") << "writer " << w;
  EXPECT_EQ(QueryText(*keep, "SELECT count(*), count(DISTINCT writer || '.' || seq) FROM t"),
            std::to_string(kThreads * kRows) + "|" + std::to_string(kThreads * kRows) + "\n");
  EXPECT_EQ(QueryText(*keep, "PRAGMA integrity_check"), "ok\n");
}

// The rollback journal is a file of the shared VFS, which has no shared
// memory: write-ahead logging is refused, as for an in-memory database
// (SQLite's answers "memory" there), and the journal mode stays.
TEST(SharedMemoryTest, RollbackJournalButNoWAL) {
  const char* name = "file:sm-wal?mode=memory&cache=shared";
  auto a = OpenOrFail(name);
  auto b = OpenOrFail(name);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(QueryText(*a, "PRAGMA journal_mode"), "delete\n");
  EXPECT_EQ(QueryText(*a, "PRAGMA journal_mode = WAL"), "delete\n");
  ASSERT_FALSE(a->Exec("CREATE TABLE t(v)"));
  ASSERT_FALSE(a->Exec("BEGIN; INSERT INTO t VALUES (1)"));
  EXPECT_EQ(QueryText(*b, "SELECT count(*) FROM t"), "0\n");
  // A cache too small for the transaction spills pages into the database,
  // which takes the exclusive lock: readers wait, and the rollback restores
  // the pages from the journal.
  ASSERT_FALSE(
      a->Exec("PRAGMA cache_size = 2;"
              "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 50)"
              " INSERT INTO t SELECT randomblob(3000) FROM n"));
  EXPECT_NE(QueryText(*b, "SELECT count(*) FROM t").find("database is locked"), std::string::npos);
  ASSERT_FALSE(a->Exec("ROLLBACK; INSERT INTO t VALUES (3)"));
  EXPECT_EQ(QueryText(*b, "SELECT group_concat(v) FROM t"), "3\n");
  EXPECT_EQ(QueryText(*b, "PRAGMA integrity_check"), "ok\n");
}

}  // namespace
}  // namespace orvak
