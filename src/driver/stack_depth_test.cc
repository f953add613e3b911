// Statements that nest deeply: SQLite recurses in C for each level, so the
// engine must run what native SQLite runs on its 8 MiB stack, and give a
// statement too deep for its stacks an error, never a trap, with the
// connection still usable after it.
#include <pthread.h>
#include <ucontext.h>

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "orvak/conn.h"
#include "util/conn_testing.h"

namespace orvak {
namespace {

// AddressSanitizer, or a build without optimisation (for coverage), makes
// the host's frames several times larger, so the nested calls, which run host
// code at every level, reach the native stack's floor sooner: there they may
// fail as too deep.
#if defined(__SANITIZE_ADDRESS__) || !defined(__OPTIMIZE__)
constexpr bool kHostFramesGrown = true;
#else
constexpr bool kHostFramesGrown = false;
#endif

constexpr std::string_view kTooDeep =
    "sqlite3: SQL logic error: statement nested too deeply: out of stack space";

// A chain of n common table expressions, each selecting from the one before.
std::string CteChain(int n) {
  std::string sql = "WITH a0 AS (SELECT 1 AS x)";
  for (int i = 1; i < n; ++i)
    sql += ", a" + std::to_string(i) + " AS (SELECT x+1 AS x FROM a" + std::to_string(i - 1) + ")";
  return sql + " SELECT x FROM a" + std::to_string(n - 1);
}

// Creates a chain of n views, each selecting from the one before, and
// returns the query of the last.
std::string ViewChain(Conn& c, int n) {
  EXPECT_FALSE(c.Exec("BEGIN; CREATE VIEW v0 AS SELECT 1 AS x"));
  for (int i = 1; i < n; ++i)
    EXPECT_FALSE(c.Exec("CREATE VIEW v" + std::to_string(i) + " AS SELECT x+1 AS x FROM v" +
                        std::to_string(i - 1)));
  EXPECT_FALSE(c.Exec("COMMIT"));
  return "SELECT x FROM v" + std::to_string(n - 1);
}

// f(n) is n, computed by running SELECT f(n-1) on the same connection.
void AddRecursiveFunction(Conn& c) {
  ASSERT_FALSE(
      c.CreateFunction("f", 1, FUNCTION_NONE, [&c](Context& ctx, std::span<const Value> a) {
        const int64_t n = a[0].Int64();
        if (n <= 0) return ctx.ResultInt64(0);
        auto p = c.Prepare("SELECT f(?)");
        if (!p) return ctx.ResultError(p.error());
        if (Error err = p->stmt->Bind(1, n - 1)) return ctx.ResultError(err);
        if (!p->stmt->Step()) return ctx.ResultError(p->stmt->Err());
        ctx.ResultInt64(p->stmt->ColumnInt64(0) + 1);
      }));
}

// The connection still answers, and holds no transaction.
void ExpectUsable(Conn& c) {
  EXPECT_EQ(QueryText(c, "SELECT 6*7"), "42\n");
  EXPECT_TRUE(c.GetAutocommit());
}

struct Depth {
  const char* kind;
  int depth;
  bool answers;  // false: too deep, an error
};

class NestingTest : public testing::TestWithParam<Depth> {};

// The depths native SQLite runs, and ten times them, at which native SQLite
// dies of a stack overflow.
INSTANTIATE_TEST_SUITE_P(Depths, NestingTest,
                         testing::Values(Depth{"cte", 5000, true}, Depth{"cte", 50000, false},
                                         Depth{"view", 2000, true}, Depth{"view", 20000, false},
                                         Depth{"call", 5000, true}, Depth{"call", 50000, false}),
                         [](const testing::TestParamInfo<Depth>& p) {
                           return std::string(p.param.kind) + "_" + std::to_string(p.param.depth);
                         });

TEST_P(NestingTest, AnswersOrFailsAndStaysUsable) {
  const Depth d = GetParam();
  auto c = OpenMemory();
  ASSERT_TRUE(c);
  std::string sql;
  if (d.kind == std::string_view("cte")) sql = CteChain(d.depth);
  if (d.kind == std::string_view("view")) sql = ViewChain(*c, d.depth);
  if (d.kind == std::string_view("call")) {
    AddRecursiveFunction(*c);
    sql = "SELECT f(" + std::to_string(d.depth) + ")";
  }
  const std::string got = QueryText(*c, sql);
  if (d.answers && kHostFramesGrown && d.kind == std::string_view("call") &&
      got == "error: " + std::string(kTooDeep)) {
    ExpectUsable(*c);
    GTEST_SKIP() << "too deep for this build's host frames";
  }
  if (d.answers) {
    EXPECT_EQ(got, std::to_string(d.depth) + "\n");
  } else {
    EXPECT_EQ(got, "error: " + std::string(kTooDeep));
  }
  ExpectUsable(*c);
}

// A statement too deep inside a write transaction fails alone: the rows
// written before it stay, and the transaction goes on.
TEST(NestingTest, TooDeepInsideATransactionKeepsIt) {
  auto c = OpenMemory();
  ASSERT_TRUE(c);
  ASSERT_FALSE(c->Exec("CREATE TABLE t(x); BEGIN; INSERT INTO t VALUES (1)"));
  EXPECT_EQ(QueryText(*c, CteChain(50000)), "error: " + std::string(kTooDeep));
  EXPECT_FALSE(c->GetAutocommit());
  ASSERT_FALSE(c->Exec("INSERT INTO t VALUES (2); COMMIT"));
  EXPECT_EQ(QueryText(*c, "SELECT group_concat(x) FROM t"), "1,2\n");
}

// On a thread with a small native stack the native stack runs out long
// before the engine's own: the statement fails there as well, and ordinary
// statements still run on that thread.
TEST(NestingTest, SmallThreadStackFailsTheStatement) {
  struct Result {
    std::string deep, call, plain;
  } result;
  auto run = [](void* arg) -> void* {
    auto* r = static_cast<Result*>(arg);
    auto c = Conn::Open(":memory:");
    if (!c) return nullptr;
    r->deep = QueryText(**c, CteChain(5000));
    AddRecursiveFunction(**c);
    r->call = QueryText(**c, "SELECT f(5000)");
    r->plain = QueryText(**c, "SELECT count(*) FROM (" + CteChain(20) + ")");
    return nullptr;
  };
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 512 * 1024), 0);
  pthread_t thread;
  ASSERT_EQ(pthread_create(&thread, &attr, run, &result), 0);
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
  pthread_attr_destroy(&attr);
  EXPECT_EQ(result.deep, "error: " + std::string(kTooDeep));
  EXPECT_EQ(result.call, "error: " + std::string(kTooDeep));
  EXPECT_EQ(result.plain, "1\n");
}

// A program that runs the engine on a stack of its own making (a
// coroutine's, here one in heap memory) is not taken for one whose thread's
// stack ran out: statements run there as anywhere.
TEST(NestingTest, AStackOfTheProgramsOwnIsNotMistakenForADeepOne) {
  static std::string got;
  static ucontext_t caller, coroutine;
  std::vector<char> stack(1 << 20);
  ASSERT_EQ(getcontext(&coroutine), 0);
  coroutine.uc_stack.ss_sp = stack.data();
  coroutine.uc_stack.ss_size = stack.size();
  coroutine.uc_link = &caller;
  makecontext(
      &coroutine,
      [] {
        auto c = Conn::Open(":memory:");
        got = c ? QueryText(**c, "SELECT count(*) FROM (" + CteChain(50) + ")") : c.error().Text();
      },
      0);
  ASSERT_EQ(swapcontext(&caller, &coroutine), 0);
  EXPECT_EQ(got, "1\n");
}

}  // namespace
}  // namespace orvak
