#include "orvak/transaction.h"

#include <functional>
#include <optional>
#include <string>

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
    ASSERT_FALSE(inner->Release());
  }  // the outer savepoint rolls back 2 and 3
  ASSERT_FALSE(c_->Exec("INSERT INTO t VALUES (4)"));
  ASSERT_FALSE(txn->Commit());
  EXPECT_EQ(Rows(), "1,4\n");
}

TEST_F(TransactionTest, SavepointOutsideATransactionCommitsOnRelease) {
  auto sp = Savepoint::Begin(*c_);
  ASSERT_TRUE(sp);
  EXPECT_FALSE(c_->GetAutocommit());
  ASSERT_FALSE(c_->Exec("INSERT INTO t VALUES (5)"));
  ASSERT_FALSE(sp->Release());
  EXPECT_TRUE(c_->GetAutocommit());
  EXPECT_EQ(Rows(), "5\n");
}

// A query that runs until its connection's context ends: cancel_now() ends
// it from inside the query, as a Cancel from another thread would.
constexpr const char* kEndless =
    "WITH RECURSIVE r(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM r) "
    "SELECT count(*) FROM r WHERE i = 1000 AND cancel_now()";

class GuardTest : public TransactionTest {
 protected:
  // Begins the case's guard into txn_ or sp_.
  void Begin(bool savepoint) {
    if (savepoint) {
      auto sp = Savepoint::Begin(*c_);
      ASSERT_TRUE(sp) << sp.error().Text();
      sp_.emplace(std::move(*sp));
    } else {
      auto txn = Transaction::Begin(*c_);
      ASSERT_TRUE(txn) << txn.error().Text();
      txn_.emplace(std::move(*txn));
    }
  }
  bool Active() const { return txn_ ? txn_->active() : sp_->active(); }
  Error End() { return txn_ ? txn_->Commit() : sp_->Release(); }
  void Drop() {
    txn_.reset();
    sp_.reset();
  }
  std::optional<Transaction> txn_;
  std::optional<Savepoint> sp_;
};

// The guard's ROLLBACK runs even after the connection's interrupt context has
// ended, which refuses every other call: otherwise the transaction would stay
// open and the next COMMIT would make its rows durable.
TEST_F(GuardTest, RollbackRunsAfterTheInterruptContextEnded) {
  for (bool savepoint : {false, true}) {
    for (bool by_destructor : {true, false}) {
      SCOPED_TRACE(std::string(savepoint ? "savepoint" : "transaction") +
                   (by_destructor ? ", destroyed" : ", Rollback"));
      const Interrupt ctx = Interrupt::Cancellable();
      ASSERT_FALSE(c_->CreateFunction("cancel_now", 0, FunctionFlag{},
                                      [ctx](Context& cx, std::span<const Value>) {
                                        ctx.Cancel();
                                        cx.ResultInt(1);
                                      }));
      Begin(savepoint);
      ASSERT_FALSE(c_->Exec("INSERT INTO t VALUES (1)"));
      c_->SetInterrupt(ctx);
      EXPECT_TRUE(c_->Exec(kEndless).Is(ErrorCode::INTERRUPT));
      if (by_destructor) {
        Drop();
      } else {
        EXPECT_FALSE(txn_ ? txn_->Rollback() : sp_->Rollback());
        EXPECT_FALSE(Active());
        Drop();
      }
      // The context stays the connection's, ended, until replaced.
      EXPECT_TRUE(c_->Exec("SELECT 1").Is(ErrorCode::INTERRUPT));
      c_->SetInterrupt(Interrupt());
      EXPECT_TRUE(c_->GetAutocommit());
      auto again = Transaction::Begin(*c_);
      ASSERT_TRUE(again) << again.error().Text();
      ASSERT_FALSE(again->Commit());
      EXPECT_EQ(Rows(), "\n");
    }
  }
}

// When the transaction a guard began has ended without it (the engine rolls
// back by itself on INSERT OR ROLLBACK; SQL may commit or roll back), the
// guard knows: it is inactive, its Commit fails as SQLite's does, and its
// destructor leaves alone the transaction that is open by then.
TEST_F(GuardTest, AStaleGuardLeavesANewerTransactionAlone) {
  ASSERT_FALSE(c_->Exec("CREATE TABLE u(k UNIQUE); INSERT INTO u VALUES (1)"));
  struct Ending {
    const char* name;
    const char* sql;
    const char* rows;  // of t once the newer transaction commits
  };
  const Ending endings[] = {
      {"engine rollback", "INSERT OR ROLLBACK INTO u VALUES (1)", "7\n"},
      {"ROLLBACK", "ROLLBACK", "7\n"},
      {"COMMIT", "COMMIT", "1,7\n"},
  };
  for (bool savepoint : {false, true}) {
    for (const Ending& e : endings) {
      for (bool by_stmt : {false, true}) {
        SCOPED_TRACE(std::string(savepoint ? "savepoint, " : "transaction, ") + e.name +
                     (by_stmt ? ", statement" : ", Exec"));
        ASSERT_FALSE(c_->Exec("DELETE FROM t"));
        Begin(savepoint);
        ASSERT_FALSE(c_->Exec("INSERT INTO t VALUES (1)"));
        if (by_stmt) {
          // Each statement on its own: the ending, then the newer transaction.
          auto p = c_->Prepare(e.sql);
          ASSERT_TRUE(p);
          (void)p->stmt->Step();
          ASSERT_FALSE(c_->Exec("BEGIN"));
          ASSERT_FALSE(c_->Exec("INSERT INTO t VALUES (7)"));
        } else {
          // One text: the ending and the newer transaction in one Exec.
          (void)c_->Exec(std::string(e.sql) + "; BEGIN; INSERT INTO t VALUES (7)");
          if (std::string_view(e.name) == "engine rollback") {
            ASSERT_FALSE(c_->Exec("BEGIN; INSERT INTO t VALUES (7)"));
          }
        }
        ASSERT_FALSE(c_->GetAutocommit());
        EXPECT_FALSE(Active());
        const Error err = End();
        EXPECT_TRUE(err.Is(ErrorCode::ERROR)) << err.Text();
        EXPECT_NE(err.Text().find(savepoint ? "no such savepoint" : "no transaction is active"),
                  std::string::npos)
            << err.Text();
        EXPECT_FALSE(c_->GetAutocommit());  // the newer transaction is untouched
        Drop();
        ASSERT_FALSE(c_->Exec("COMMIT"));
        EXPECT_EQ(Rows(), e.rows);
      }
    }
  }
}

// A failed COMMIT keeps the guard exactly while SQLite keeps the
// transaction: a deferred foreign key left broken keeps it open (fix it and
// commit again); a commit hook's veto of a COMMIT rolls it back, and the
// guard ends.
TEST_F(GuardTest, AFailedCommitKeepsTheGuardOnlyWhileTheTransactionLasts) {
  ASSERT_FALSE(
      c_->Exec("PRAGMA foreign_keys = ON; CREATE TABLE p(id PRIMARY KEY);"
               "CREATE TABLE c(pid REFERENCES p DEFERRABLE INITIALLY DEFERRED)"));
  for (bool savepoint : {false, true}) {
    SCOPED_TRACE(savepoint ? "savepoint" : "transaction");
    Begin(savepoint);
    ASSERT_FALSE(c_->Exec("INSERT INTO t VALUES (1); INSERT INTO c VALUES (9)"));
    EXPECT_TRUE(End().Is(ErrorCode::CONSTRAINT));
    EXPECT_TRUE(Active());
    ASSERT_FALSE(c_->Exec("DELETE FROM c"));
    ASSERT_FALSE(End());
    EXPECT_FALSE(Active());
    Drop();
    EXPECT_EQ(Rows(), "1\n");

    Begin(savepoint);
    ASSERT_FALSE(c_->Exec("INSERT INTO t VALUES (2)"));
    ASSERT_FALSE(c_->CommitHook([] { return false; }));  // veto
    EXPECT_TRUE(End().Is(ErrorCode::CONSTRAINT));
    // COMMIT rolls back; SQLite keeps the transaction after a vetoed RELEASE.
    EXPECT_EQ(Active(), !c_->GetAutocommit());
    EXPECT_EQ(Active(), savepoint);
    ASSERT_FALSE(c_->CommitHook({}));
    Drop();
    EXPECT_EQ(Rows(), "1\n");
    ASSERT_FALSE(c_->Exec("DELETE FROM t"));
  }
}

// A guard may outlive its Conn: its calls are MISUSE and its destructor does
// nothing, as for a statement.
TEST_F(GuardTest, GuardsThatOutliveTheirConnectionAreMisuse) {
  for (bool savepoint : {false, true}) {
    for (bool close_first : {false, true}) {
      SCOPED_TRACE(std::string(savepoint ? "savepoint" : "transaction") +
                   (close_first ? ", closed" : ", destroyed"));
      SetUp();
      Begin(savepoint);
      if (close_first) {
        ASSERT_FALSE(c_->Close());
      } else {
        c_.reset();
      }
      EXPECT_FALSE(Active());
      EXPECT_TRUE(End().Is(ErrorCode::MISUSE));
      EXPECT_TRUE(End().Is(ErrorCode::MISUSE));
      Drop();
      c_.reset();
    }
  }
}

// A guard assigned over another ends the other's transaction or savepoint
// first, then guards what it was given.
TEST_F(TransactionTest, AssignedGuardsRollBackWhatTheyHeld) {
  auto d = OpenMemory();
  ASSERT_TRUE(d);
  ASSERT_FALSE(d->Exec("CREATE TABLE t(x)"));
  {
    auto mine = Transaction::Begin(*c_);
    auto theirs = Transaction::Begin(*d);
    ASSERT_TRUE(mine && theirs);
    ASSERT_FALSE(c_->Exec("INSERT INTO t VALUES (1)"));
    ASSERT_FALSE(d->Exec("INSERT INTO t VALUES (2)"));
    *mine = std::move(*theirs);
    EXPECT_TRUE(c_->GetAutocommit());
    EXPECT_EQ(Rows(), "\n");
    EXPECT_TRUE(mine->active());
    ASSERT_FALSE(mine->Commit());
  }
  EXPECT_EQ(QueryText(*d, "SELECT group_concat(x) FROM t"), "2\n");
  {
    auto mine = Savepoint::Begin(*c_, "mine");
    auto theirs = Savepoint::Begin(*d, "theirs");
    ASSERT_TRUE(mine && theirs);
    ASSERT_FALSE(c_->Exec("INSERT INTO t VALUES (3)"));
    ASSERT_FALSE(d->Exec("INSERT INTO t VALUES (4)"));
    *mine = std::move(*theirs);
    EXPECT_TRUE(c_->GetAutocommit());
    EXPECT_EQ(Rows(), "\n");
    ASSERT_FALSE(mine->Release());
  }
  EXPECT_EQ(QueryText(*d, "SELECT group_concat(x) FROM t"), "2,4\n");
}

}  // namespace
}  // namespace orvak
