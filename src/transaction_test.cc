/*
 * Checks the transaction and savepoint guards against an in-memory database, mostly by what
 * remains in a one-column table. The tests open guards on a fresh connection from the fixture,
 * insert numbers through the connection itself and end the guards by commit, release, rollback or
 * scope exit. GetAutocommit() tells whether the engine has a transaction open, whatever the guard
 * itself remembers.
 */
#include "orvak/transaction.h"

#include <gtest/gtest.h>

#include "orvak/conn.h"
#include "util/conn_testing.h"

namespace orvak {
namespace {

class TransactionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    c_ = OpenMemory();
    ASSERT_TRUE(c_);
    ASSERT_FALSE(c_->Exec("CREATE TABLE t(x)"));
  }
  // group_concat over no rows is NULL, which QueryText prints as an empty line, so an empty table
  // reads as "\n".
  std::string Rows() { return QueryText(*c_, "SELECT group_concat(x) FROM t"); }
  std::unique_ptr<Conn> c_;
};

TEST_F(TransactionTest, CommitKeepsAndDestructionRollsBack) {
  for (TransactionMode mode :
       {TransactionMode::DEFERRED, TransactionMode::IMMEDIATE, TransactionMode::EXCLUSIVE}) {
    {
      auto txn = Transaction::Begin(*c_, mode);
      ASSERT_TRUE(txn) << txn.error().Text();
      EXPECT_FALSE(c_->GetAutocommit());
      ASSERT_FALSE(c_->Exec("INSERT INTO t VALUES (1)"));
    }  // rolled back
    EXPECT_TRUE(c_->GetAutocommit());
    EXPECT_EQ(Rows(), "\n");
    auto txn = Transaction::Begin(*c_, mode);
    ASSERT_TRUE(txn);
    ASSERT_FALSE(c_->Exec("INSERT INTO t VALUES (2)"));
    ASSERT_FALSE(txn->Commit());
    EXPECT_FALSE(txn->active());
    EXPECT_TRUE(txn->Commit().Is(ErrorCode::MISUSE));
    EXPECT_EQ(Rows(), "2\n");
    // Empties the table for the next mode, whose first check expects no rows.
    ASSERT_FALSE(c_->Exec("DELETE FROM t"));
  }
}

TEST_F(TransactionTest, BeginInsideATransactionFails) {
  auto outer = Transaction::Begin(*c_);
  ASSERT_TRUE(outer);
  auto inner = Transaction::Begin(*c_);
  ASSERT_FALSE(inner);
  EXPECT_TRUE(inner.error().Is(ErrorCode::ERROR)) << inner.error().Text();
  EXPECT_TRUE(outer->active());
}

TEST_F(TransactionTest, MovedGuardRollsBackOnce) {
  auto txn = Transaction::Begin(*c_);
  ASSERT_TRUE(txn);
  Transaction moved = std::move(*txn);
  EXPECT_FALSE(txn->active());
  // Inserted after the move, so the row goes only if the moved-to guard ends the transaction.
  ASSERT_FALSE(c_->Exec("INSERT INTO t VALUES (1)"));
  ASSERT_FALSE(moved.Rollback());
  EXPECT_EQ(Rows(), "\n");
  EXPECT_TRUE(c_->GetAutocommit());
}

TEST_F(TransactionTest, SavepointsNestAndUndoTheirOwnChanges) {
  auto txn = Transaction::Begin(*c_);
  ASSERT_TRUE(txn);
  ASSERT_FALSE(c_->Exec("INSERT INTO t VALUES (1)"));
  {
    auto sp = Savepoint::Begin(*c_, "a \"quoted\" name");
    ASSERT_TRUE(sp) << sp.error().Text();
    ASSERT_FALSE(c_->Exec("INSERT INTO t VALUES (2)"));
    auto inner = Savepoint::Begin(*c_);
    ASSERT_TRUE(inner);
    ASSERT_FALSE(c_->Exec("INSERT INTO t VALUES (3)"));
    // Release folds 3 into the outer savepoint without making it permanent, so the outer rollback
    // still removes it.
    ASSERT_FALSE(inner->Release());
  }  // the outer savepoint rolls back 2 and 3
  ASSERT_FALSE(c_->Exec("INSERT INTO t VALUES (4)"));
  ASSERT_FALSE(txn->Commit());
  EXPECT_EQ(Rows(), "1,4\n");
}

TEST_F(TransactionTest, SavepointOutsideATransactionCommitsOnRelease) {
  // With no transaction open, SAVEPOINT starts one, and releasing this outermost savepoint commits
  // it.
  auto sp = Savepoint::Begin(*c_);
  ASSERT_TRUE(sp);
  EXPECT_FALSE(c_->GetAutocommit());
  ASSERT_FALSE(c_->Exec("INSERT INTO t VALUES (5)"));
  ASSERT_FALSE(sp->Release());
  EXPECT_TRUE(c_->GetAutocommit());
  EXPECT_EQ(Rows(), "5\n");
}

}  // namespace
}  // namespace orvak
