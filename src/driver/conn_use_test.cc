// One thread at a time inside a connection.
#include <atomic>
#include <functional>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "driver/conn_state.h"
#include "orvak/blob.h"
#include "orvak/conn.h"
#include "orvak/transaction.h"
#include "util/conn_testing.h"

namespace orvak {
namespace {

void ExpectRefused(const Error& err, std::string_view what) {
  EXPECT_TRUE(err.Is(ErrorCode::MISUSE)) << what << ": " << err.Text();
  EXPECT_EQ(err.Text(), "sqlite3: connection in use by another thread") << what;
}

// Each test runs with the connection held (a few calls so far) and biased
// to the test's thread (a long run of calls from it alone); see conn_use.h.
class ConnThreadTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    c_ = OpenMemory();
    ASSERT_TRUE(c_);
    ASSERT_FALSE(c_->Exec("CREATE TABLE t(x, b BLOB); INSERT INTO t VALUES (1, x'00')"));
    if (GetParam()) {
      for (uint32_t i = 0; i < internal::ConnUse::kFirstBias; ++i) (void)c_->Changes();
      if (!Biased()) GTEST_SKIP() << "no membarrier here: connections are never biased";
    }
    ASSERT_EQ(Biased(), GetParam());
  }
  bool Biased() { return (internal::ConnAccess::State(*c_).use.owner.load() & 1) != 0; }
  // Registers inside(), which runs body in the middle of a statement of c_.
  void Inside(std::function<void()> body) {
    ASSERT_FALSE(
        c_->CreateFunction("inside", 0, FUNCTION_NONE, [body](Context& cx, std::span<const Value>) {
          body();
          cx.ResultInt(1);
        }));
  }
  std::unique_ptr<Conn> c_;
};

// While one thread is inside the connection (here in a user function), every
// call of another thread is refused before it reaches the engine, while the
// thread inside may still call its own connection. Once it has left, the
// other thread may take the connection.
TEST_P(ConnThreadTest, AnotherThreadIsRefusedWhileOneIsInside) {
  auto stmt = c_->Prepare("SELECT x FROM t WHERE x = ?");
  ASSERT_TRUE(stmt);
  Stmt& s = *stmt->stmt;
  std::latch entered(1), tried(1);
  int64_t inner = 0;
  Inside([&] {
    entered.count_down();
    tried.wait();
    auto p = c_->Prepare("SELECT count(*) FROM t");  // the same thread again
    if (p && p->stmt->Step()) inner = p->stmt->ColumnInt64(0);
  });
  std::thread other([&] {
    entered.wait();
    const std::vector<std::pair<const char*, std::function<Error()>>> calls = {
        {"Exec", [&] { return c_->Exec("INSERT INTO t VALUES (2, NULL)"); }},
        {"Prepare", [&] { return c_->Prepare("SELECT 1").error(); }},
        {"Step", [&] { return s.Step() ? Error() : s.Err(); }},
        {"BindInt64", [&] { return s.BindInt64(1, 1); }},
        {"BindText", [&] { return s.BindText(1, "x"); }},
        {"Reset", [&] { return s.Reset(); }},
        {"Close", [&] { return s.Close(); }},
        {"Conn::Close", [&] { return c_->Close(); }},
        {"BusyTimeout", [&] { return c_->BusyTimeout(std::chrono::milliseconds(1)); }},
        {"DbConfig", [&] { return c_->DbConfig(DbConfigOption::DEFENSIVE).error(); }},
        {"CreateFunction",
         [&] { return c_->CreateFunction("f", 0, FUNCTION_NONE, ScalarFunction()); }},
        {"CommitHook", [&] { return c_->CommitHook({}); }},
        {"Transaction", [&] { return Transaction::Begin(*c_).error(); }},
        {"Blob", [&] { return Blob::Open(*c_, "main", "t", "b", 1, false).error(); }},
    };
    for (const auto& [what, call] : calls) ExpectRefused(call(), what);
    // The queries without an error value answer as on a closed connection.
    EXPECT_EQ(c_->Changes(), 0);
    EXPECT_TRUE(c_->GetAutocommit());
    EXPECT_EQ(s.ColumnCount(), 0);
    tried.count_down();
  });
  EXPECT_EQ(QueryText(*c_, "SELECT inside()"), "1\n");
  other.join();
  EXPECT_EQ(inner, 1);
  // Refused calls changed nothing: the statement is still open.
  ASSERT_FALSE(s.BindInt64(1, 1));
  ASSERT_TRUE(s.Step());
  EXPECT_EQ(s.ColumnInt64(0), 1);
  ASSERT_FALSE(s.Reset());
  // Handed over between calls, the connection is the other thread's.
  std::thread([&] {
    EXPECT_FALSE(c_->Exec("INSERT INTO t VALUES (2, NULL)"));
    ASSERT_FALSE(s.BindInt64(1, 2));
    EXPECT_TRUE(s.Step());
    EXPECT_EQ(s.ColumnInt64(0), 2);
    EXPECT_FALSE(s.Close());
  }).join();
  EXPECT_EQ(QueryText(*c_, "SELECT count(*) FROM t"), "2\n");
}

// Destructors cannot report a refusal: one that finds another thread inside
// waits for it to leave, then closes what it closes.
TEST_P(ConnThreadTest, DestructorsWaitForTheThreadInside) {
  auto p = c_->Prepare("SELECT x FROM t");
  ASSERT_TRUE(p);
  std::unique_ptr<Stmt> stmt = std::move(p->stmt);
  ASSERT_TRUE(stmt->Step());
  auto txn = std::make_unique<Transaction>(*Transaction::Begin(*c_));
  std::latch entered(1);
  std::atomic<bool> destroying{false}, left{false};
  Inside([&] {
    entered.count_down();
    while (!destroying.load()) std::this_thread::yield();
    left.store(true);
  });
  std::thread other([&] {
    entered.wait();
    destroying.store(true);
    stmt.reset();
    EXPECT_TRUE(left.load());
    txn.reset();  // rolls back once the call below has left
  });
  // One call: the other thread takes the connection as soon as it returns.
  EXPECT_FALSE(c_->Exec("SELECT inside()"));
  other.join();
  EXPECT_TRUE(c_->GetAutocommit());
  EXPECT_FALSE(c_->Close());
}

// Two threads call one connection as fast as they can, with no lock of
// their own: each call either runs alone inside the connection or is
// refused. In each round one thread first runs alone until the connection is
// biased to it, then both run at once, so that the other thread takes the
// connection from its bias, or finds the first one inside and is refused.
// Threads that end leave their connections usable.
TEST_P(ConnThreadTest, CallsFromTwoThreadsAtOnceRunOneAtATime) {
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  ASSERT_FALSE(
      c_->CreateFunction("alone", 0, FUNCTION_NONE, [&](Context& cx, std::span<const Value>) {
        if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
        (void)c_->Changes();  // a nested call
        inside.fetch_sub(1);
        cx.ResultInt(1);
      }));
  std::atomic<int> ran{0};
  auto call = [&](int i) {
    const Error err = i % 2 == 0
                          ? c_->Exec(
                                "WITH RECURSIVE n(k) AS (SELECT 1 UNION ALL SELECT k + 1 FROM n "
                                "WHERE k < 50) SELECT count(alone()) FROM n")
                          : c_->BusyTimeout(std::chrono::milliseconds(1));
    if (!err) {
      ran.fetch_add(1);
    } else if (!err.Is(ErrorCode::MISUSE)) {
      ADD_FAILURE() << err.Text();
    }
  };
  constexpr int kRounds = 6;  // the run that biases doubles at each taking
  std::latch ready[kRounds] = {std::latch(2), std::latch(2), std::latch(2),
                               std::latch(2), std::latch(2), std::latch(2)};
  std::latch done[kRounds] = {std::latch(2), std::latch(2), std::latch(2),
                              std::latch(2), std::latch(2), std::latch(2)};
  auto worker = [&](int me) {
    for (int r = 0; r < kRounds; ++r) {
      if (r % 2 == me) {
        for (int i = 0; i < (1 << 16) && (GetParam() ? !Biased() : i < 64); ++i) call(i);
      }
      ready[r].arrive_and_wait();
      for (int i = 0; i < 4000; ++i) call(i);
      done[r].arrive_and_wait();
    }
  };
  std::thread a(worker, 0), b(worker, 1);
  a.join();
  b.join();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_GT(ran.load(), 0);
  // Both threads have ended; their records serve the threads that follow.
  for (int k = 0; k < 3; ++k) {
    std::thread([&] {
      for (uint32_t i = 0; i < 2 * internal::ConnUse::kFirstBias; ++i)
        ASSERT_FALSE(c_->Exec("SELECT alone()"));
    }).join();
  }
  EXPECT_FALSE(c_->Exec("SELECT alone()"));
  EXPECT_FALSE(c_->Close());
}

INSTANTIATE_TEST_SUITE_P(HeldAndBiased, ConnThreadTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& param) {
                           return param.param ? "Biased" : "Held";
                         });

// A guard's call refused while another thread is inside keeps the guard:
// its transaction and savepoint still end as their owner says, afterwards.
TEST_P(ConnThreadTest, GuardsRefusedWhileAnotherThreadIsInsideStayUsable) {
  auto txn = Transaction::Begin(*c_);
  ASSERT_TRUE(txn);
  auto kept = Savepoint::Begin(*c_, "kept");
  auto undone = Savepoint::Begin(*c_, "undone");
  ASSERT_TRUE(kept && undone);
  std::latch entered(1), tried(1);
  Inside([&] {
    entered.count_down();
    tried.wait();
  });
  std::thread other([&] {
    entered.wait();
    ExpectRefused(undone->Rollback(), "Savepoint::Rollback");
    ExpectRefused(kept->Release(), "Savepoint::Release");
    ExpectRefused(txn->Rollback(), "Transaction::Rollback");
    ExpectRefused(txn->Commit(), "Transaction::Commit");
    tried.count_down();
  });
  EXPECT_EQ(QueryText(*c_, "SELECT inside()"), "1\n");
  other.join();
  ASSERT_FALSE(c_->Exec("INSERT INTO t VALUES (3, NULL)"));
  ASSERT_FALSE(undone->Rollback());
  ASSERT_FALSE(c_->Exec("INSERT INTO t VALUES (4, NULL)"));
  ASSERT_FALSE(kept->Release());
  EXPECT_TRUE(txn->active());
  ASSERT_FALSE(txn->Commit());
  EXPECT_EQ(QueryText(*c_, "SELECT group_concat(x) FROM t"), "1,4\n");
}

}  // namespace
}  // namespace orvak
