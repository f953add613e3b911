// Connections share no engine state: what one sets never reaches another,
// and connections on different threads are inside their engines at the same
// time.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "orvak/conn.h"
#include "orvak/context.h"
#include "orvak/stmt.h"

namespace orvak {
namespace {

bool Holds(Conn& c, std::string_view sql) {
  auto p = c.Prepare(sql);
  return p && p->stmt && p->stmt->Step();
}

TEST(IsolationTest, SettingsOfOneConnectionNeverReachAnother) {
  auto a = Conn::Open(":memory:");
  auto b = Conn::Open(":memory:");
  ASSERT_TRUE(a && b);
  // The soft heap limit is engine-wide in SQLite: in a shared engine it would
  // reach every connection of the process.
  ASSERT_FALSE((*a)->Exec("PRAGMA soft_heap_limit=123456; CREATE TEMP TABLE only_a(x);"));
  ASSERT_FALSE((*a)->CreateFunction(
      "only_a", 0, FUNCTION_NONE, [](Context& ctx, std::span<const Value>) { ctx.ResultInt(7); }));
  EXPECT_TRUE(Holds(**a, "SELECT 1 FROM pragma_soft_heap_limit WHERE soft_heap_limit=123456"));
  EXPECT_TRUE(Holds(**a, "SELECT 1 WHERE only_a() = 7"));
  EXPECT_TRUE(Holds(**b, "SELECT 1 FROM pragma_soft_heap_limit WHERE soft_heap_limit=0"));
  EXPECT_FALSE((*b)->Prepare("SELECT * FROM only_a").has_value());
  auto missing = (*b)->Prepare("SELECT only_a()");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "sqlite3: SQL logic error: no such function: only_a");
}

// Threads that meet: each arrives and waits, up to a limit, until all have.
class Rendezvous {
 public:
  explicit Rendezvous(int n) : n_(n) {}
  // Whether all n arrived within limit.
  bool Arrive(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    if (++arrived_ == n_) all_.notify_all();
    return all_.wait_for(lock, limit, [&] { return arrived_ >= n_; });
  }

 private:
  const int n_;
  std::mutex mu_;
  std::condition_variable all_;
  int arrived_ = 0;  // guarded by mu_
};

TEST(IsolationTest, ConnectionsOnManyThreadsAtOnce) {
  constexpr int kThreads = 8;
  // Every thread stops inside a statement of its own, in a function the
  // engine calls, until all are there: a lock that let one connection into
  // its engine at a time would keep the others out and the first waiting.
  Rendezvous inside(kThreads);
  std::vector<std::thread> threads;
  std::vector<std::string> failures(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &failures, &inside] {
      auto c = Conn::Open(":memory:");
      if (!c) {
        failures[t] = c.error().Text();
        return;
      }
      Conn& conn = **c;
      const std::string limit = std::to_string(1000000 + t);
      if (Error e = conn.Exec("PRAGMA soft_heap_limit=" + limit +
                              "; CREATE TABLE t(k INTEGER PRIMARY KEY, v TEXT)")) {
        failures[t] = e.Text();
        return;
      }
      if (Error e = conn.CreateFunction("rendezvous", 0, FUNCTION_NONE,
                                        [&inside](Context& ctx, std::span<const Value>) {
                                          ctx.ResultInt(inside.Arrive(std::chrono::seconds(60)));
                                        })) {
        failures[t] = e.Text();
        return;
      }
      auto p = conn.Prepare("INSERT INTO t(v) VALUES (?)");
      if (!p || !p->stmt) {
        failures[t] = p ? "no statement" : p.error().Text();
        return;
      }
      for (int i = 0; i < 2000; ++i) {
        (void)p->stmt->BindText(1, "thread " + std::to_string(t));
        p->stmt->Step();
        if (p->stmt->Err()) failures[t] = p->stmt->Err().Text();
        (void)p->stmt->Reset();
        if (i == 1000 && !Holds(conn, "SELECT 1 WHERE rendezvous()")) {
          failures[t] = "not all threads were inside their engines at once";
        }
      }
      (void)p->stmt->Close();
      if (!Holds(conn,
                 "SELECT 1 FROM (SELECT count(*) AS n, min(v) = max(v) AS same FROM t)"
                 " WHERE n = 2000 AND same") ||
          !Holds(conn, "SELECT 1 FROM pragma_soft_heap_limit WHERE soft_heap_limit=" + limit))
        failures[t] = "wrong contents";
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], "") << "thread " << t;
}

// Each engine entry sets the engine's memory base for its thread and puts
// the caller's back on return: a callback of one connection that runs
// statements on other connections (one opened inside the callback, one that
// calls back into the first) must find its own engine's memory as it was.
TEST(IsolationTest, CallbacksThatEnterOtherConnectionsReturnToTheirOwn) {
  auto a = Conn::Open(":memory:");
  auto b = Conn::Open(":memory:");
  ASSERT_TRUE(a && b);
  Conn* first = a->get();
  Conn* second = b->get();
  ASSERT_FALSE(
      first->Exec("CREATE TABLE t(x INTEGER, pad TEXT);"
                  "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 40)"
                  "INSERT INTO t SELECT i, printf('%.*c', i * 10, 'a') FROM n;"));
  ASSERT_FALSE(second->Exec("CREATE TABLE u(y TEXT); INSERT INTO u VALUES ('b');"));
  auto text = [](Conn& c, std::string_view sql, int64_t arg) {
    auto p = c.Prepare(sql);
    if (!p || !p->stmt || p->stmt->BindInt64(1, arg) || !p->stmt->Step()) return std::string("?");
    return std::string(p->stmt->ColumnRawText(0));
  };
  ASSERT_FALSE(second->CreateFunction(
      "below", 1, FUNCTION_NONE, [first, text](Context& ctx, std::span<const Value> args) {
        ctx.ResultText(text(*first, "SELECT count(*) FROM t WHERE x < ?", args[0].Int64()));
      }));
  ASSERT_FALSE(first->CreateFunction(
      "visit", 1, FUNCTION_NONE, [second, text](Context& ctx, std::span<const Value> args) {
        auto fresh = Conn::Open(":memory:");
        const std::string made = fresh ? text(**fresh, "SELECT ? * 2", args[0].Int64()) : "?";
        std::string result = text(*second, "SELECT y || below(?) FROM u", args[0].Int64());
        ctx.ResultText(result.append(",").append(made));
      }));
  auto p = first->Prepare("SELECT x, visit(x), length(pad) FROM t ORDER BY x");
  ASSERT_TRUE(p && p->stmt);
  for (int64_t x = 1; x <= 40; ++x) {
    ASSERT_TRUE(p->stmt->Step()) << x;
    EXPECT_EQ(p->stmt->ColumnInt64(0), x);
    std::string want = "b";
    want.append(std::to_string(x - 1)).append(",").append(std::to_string(x * 2));
    EXPECT_EQ(p->stmt->ColumnRawText(1), want);
    EXPECT_EQ(p->stmt->ColumnInt64(2), x * 10);
  }
  EXPECT_FALSE(p->stmt->Step());
  EXPECT_FALSE(p->stmt->Err());
}

}  // namespace
}  // namespace orvak
