// Connections share no engine state: what one sets never reaches another,
// and connections on different threads run at the same time.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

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
  ASSERT_FALSE((*a)->CreateFunction("only_a", 0, FUNCTION_NONE,
                                    [](Context& ctx, std::span<const Value>) { ctx.ResultInt(7); }));
  EXPECT_TRUE(Holds(**a, "SELECT 1 FROM pragma_soft_heap_limit WHERE soft_heap_limit=123456"));
  EXPECT_TRUE(Holds(**a, "SELECT 1 WHERE only_a() = 7"));
  EXPECT_TRUE(Holds(**b, "SELECT 1 FROM pragma_soft_heap_limit WHERE soft_heap_limit=0"));
  EXPECT_FALSE((*b)->Prepare("SELECT * FROM only_a").has_value());
  auto missing = (*b)->Prepare("SELECT only_a()");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "sqlite3: SQL logic error: no such function: only_a");
}

TEST(IsolationTest, ConnectionsOnManyThreadsAtOnce) {
  constexpr int kThreads = 8;
  std::vector<std::thread> threads;
  std::vector<std::string> failures(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &failures] {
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
      auto p = conn.Prepare("INSERT INTO t(v) VALUES (?)");
      for (int i = 0; i < 2000; ++i) {
        (void)p->stmt->BindText(1, "thread " + std::to_string(t));
        p->stmt->Step();
        if (p->stmt->Err()) failures[t] = p->stmt->Err().Text();
        (void)p->stmt->Reset();
      }
      (void)p->stmt->Close();
      if (!Holds(conn, "SELECT 1 FROM (SELECT count(*) AS n, min(v) = max(v) AS same FROM t) WHERE n = 2000 AND same") ||
          !Holds(conn, "SELECT 1 FROM pragma_soft_heap_limit WHERE soft_heap_limit=" + limit))
        failures[t] = "wrong contents";
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], "") << "thread " << t;
}

}  // namespace
}  // namespace orvak
