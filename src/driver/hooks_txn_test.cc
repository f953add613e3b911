/*
 * Runs SQL on an in-memory database and checks when the commit, rollback, update and pre-update
 * hooks fire, what they receive and how their answers change the outcome. The hooks record into
 * local counters and vectors captured by reference, and later expectations build on the rows and
 * counts that earlier statements left, so the order of steps within a test matters. The last test
 * checks that setters on a closed connection report misuse.
 */
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "orvak/conn.h"
#include "orvak/hooks.h"
#include "util/conn_testing.h"

namespace orvak {
namespace {

// Gives -1 when the query cannot be prepared or yields no row, so a failure is not mistaken for an
// empty table's 0.
int64_t Count(Conn& c, std::string_view table) {
  auto p = c.Prepare("SELECT count(*) FROM " + std::string(table));
  return p && p->stmt->Step() ? p->stmt->ColumnInt64(0) : -1;
}

TEST(CommitHook, FalseTurnsTheCommitIntoARollback) {
  auto c = OpenMemory();
  ASSERT_FALSE(c->Exec("CREATE TABLE t(x)"));
  int commits = 0, rollbacks = 0;
  // Captured by reference: setting it later changes the verdict of the hook already installed.
  bool allow = false;
  ASSERT_FALSE(c->CommitHook([&] {
    commits++;
    return allow;
  }));
  ASSERT_FALSE(c->RollbackHook([&] { rollbacks++; }));

  // The false verdict reaches the engine as 1, which turns COMMIT into a rollback, so the rollback
  // hook runs and both rows vanish.
  Error err = c->Exec("BEGIN; INSERT INTO t VALUES (1), (2); COMMIT");
  EXPECT_TRUE(err.Is(ExtendedErrorCode::CONSTRAINT_COMMITHOOK)) << err.Text();
  EXPECT_EQ(commits, 1);
  EXPECT_EQ(rollbacks, 1);
  EXPECT_EQ(Count(*c, "t"), 0);

  allow = true;
  ASSERT_FALSE(c->Exec("INSERT INTO t VALUES (3)"));  // autocommit commits too
  EXPECT_EQ(commits, 2);
  EXPECT_EQ(rollbacks, 1);
  EXPECT_EQ(Count(*c, "t"), 1);

  ASSERT_FALSE(c->Exec("BEGIN; INSERT INTO t VALUES (4); ROLLBACK"));
  EXPECT_EQ(rollbacks, 2);

  // A hook that throws did not approve.
  ASSERT_FALSE(c->CommitHook([]() -> bool { throw std::runtime_error("no"); }));
  EXPECT_TRUE(c->Exec("INSERT INTO t VALUES (5)").Is(ExtendedErrorCode::CONSTRAINT_COMMITHOOK));
  EXPECT_EQ(Count(*c, "t"), 1);
  // Three so far: the refused COMMIT, the explicit ROLLBACK and the hook that threw.
  EXPECT_EQ(rollbacks, 3);

  // Empty slots: commits go ahead, nothing is called.
  ASSERT_FALSE(c->CommitHook(nullptr));
  ASSERT_FALSE(c->RollbackHook(nullptr));
  ASSERT_FALSE(c->Exec("INSERT INTO t VALUES (6); BEGIN; INSERT INTO t VALUES (7); ROLLBACK"));
  // Rows 3 and 6 remain; 7 was rolled back.
  EXPECT_EQ(Count(*c, "t"), 2);
  EXPECT_EQ(commits, 2);
  EXPECT_EQ(rollbacks, 3);
}

struct Change {
  AuthorizerActionCode op;
  std::string schema, table;
  int64_t a, b;  // update: rowid, 0; pre-update: old and new rowid
  bool operator==(const Change&) const = default;
};

void PrintTo(const Change& ch, std::ostream* os) {
  *os << ch.op << " " << ch.schema << "." << ch.table << " " << ch.a << " " << ch.b;
}

TEST(UpdateHooks, SeeEachChangedRow) {
  auto c = OpenMemory();
  ASSERT_FALSE(c->Exec("CREATE TABLE t(x); CREATE TEMP TABLE u(y)"));
  std::vector<Change> updates, pre;
  ASSERT_FALSE(c->UpdateHook(
      [&](AuthorizerActionCode op, std::string_view schema, std::string_view table, int64_t rowid) {
        updates.push_back({op, std::string(schema), std::string(table), rowid, 0});
      }));
  ASSERT_FALSE(c->PreUpdateHook([&](const PreUpdateData& d) {
    // The rowid that has no meaning for the operation is recorded as 0: the old one of an insert,
    // the new one of a delete.
    pre.push_back({d.Op, std::string(d.Schema), std::string(d.Table),
                   d.Op == AUTH_INSERT ? 0 : d.OldRowID, d.Op == AUTH_DELETE ? 0 : d.NewRowID});
  }));
  ASSERT_FALSE(
      c->Exec("INSERT INTO t VALUES (10), (20), (30);"
              "UPDATE t SET x = x + 1 WHERE x > 10;"
              "UPDATE t SET rowid = 9 WHERE x = 10;"
              "DELETE FROM t WHERE x = 21;"
              "INSERT INTO u VALUES (1)"));
  // Moving row 1 to rowid 9 is reported here by the new rowid alone; the pre-update list below has
  // the pair 1, 9.
  const std::vector<Change> want_updates = {
      {AUTH_INSERT, "main", "t", 1, 0}, {AUTH_INSERT, "main", "t", 2, 0},
      {AUTH_INSERT, "main", "t", 3, 0}, {AUTH_UPDATE, "main", "t", 2, 0},
      {AUTH_UPDATE, "main", "t", 3, 0}, {AUTH_UPDATE, "main", "t", 9, 0},
      {AUTH_DELETE, "main", "t", 2, 0}, {AUTH_INSERT, "temp", "u", 1, 0},
  };
  EXPECT_EQ(updates, want_updates);
  const std::vector<Change> want_pre = {
      {AUTH_INSERT, "main", "t", 0, 1}, {AUTH_INSERT, "main", "t", 0, 2},
      {AUTH_INSERT, "main", "t", 0, 3}, {AUTH_UPDATE, "main", "t", 2, 2},
      {AUTH_UPDATE, "main", "t", 3, 3}, {AUTH_UPDATE, "main", "t", 1, 9},
      {AUTH_DELETE, "main", "t", 2, 0}, {AUTH_INSERT, "temp", "u", 0, 1},
  };
  EXPECT_EQ(pre, want_pre);

  // Hooks that throw change nothing for the statement.
  ASSERT_FALSE(c->UpdateHook([](AuthorizerActionCode, std::string_view, std::string_view, int64_t) {
    throw std::runtime_error("ignored");
  }));
  EXPECT_FALSE(c->Exec("INSERT INTO t VALUES (40)"));
  // Two rows were left after the delete, and the insert of 40 makes three.
  EXPECT_EQ(Count(*c, "t"), 3);

  ASSERT_FALSE(c->UpdateHook(nullptr));
  ASSERT_FALSE(c->PreUpdateHook(nullptr));
  updates.clear();
  pre.clear();
  ASSERT_FALSE(c->Exec("DELETE FROM t"));
  EXPECT_TRUE(updates.empty());
  EXPECT_TRUE(pre.empty());
}

TEST(Hooks, ClosedConnectionIsMisuse) {
  auto c = OpenMemory();
  ASSERT_FALSE(c->Close());
  EXPECT_TRUE(c->CommitHook([] { return true; }).Is(ErrorCode::MISUSE));
  // Emptying a slot is refused too, because SetHook checks the handle before it looks at the
  // function.
  EXPECT_TRUE(c->UpdateHook(nullptr).Is(ErrorCode::MISUSE));
  EXPECT_TRUE(c->SetAuthorizer(nullptr).Is(ErrorCode::MISUSE));
  EXPECT_TRUE(c->CreateFunction("f", 0, FUNCTION_NONE, nullptr).Is(ErrorCode::MISUSE));
}

}  // namespace
}  // namespace orvak
