#include "orvak/hooks.h"

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "orvak/conn.h"
#include "util/conn_testing.h"

namespace orvak {
namespace {

// Prepares and runs sql to its end; the error, if any.
Error RunSql(Conn& c, std::string_view sql) {
  auto p = c.Prepare(sql);
  if (!p) return p.error();
  while (p->stmt->Step()) {
  }
  return p->stmt->Err();
}

TEST(Authorizer, DeniesATableAndSeesItsNames) {
  auto c = OpenMemory();
  ASSERT_FALSE(c->Exec("CREATE TABLE open(a); CREATE TABLE secret(b)"));
  using Call = std::tuple<AuthorizerActionCode, std::string, std::string, std::string, std::string>;
  std::vector<Call> calls;
  ASSERT_FALSE(c->SetAuthorizer([&calls](AuthorizerActionCode action, std::string_view n3,
                                         std::string_view n4, std::string_view schema,
                                         std::string_view inner) {
    calls.emplace_back(action, n3, n4, schema, inner);
    return n3 == "secret" ? AUTH_DENY : AUTH_OK;
  }));
  Error err = RunSql(*c, "SELECT b FROM secret");
  EXPECT_EQ(err.Text(), "sqlite3: authorization denied: access to secret.b is prohibited");
  EXPECT_TRUE(err.Is(ErrorCode::AUTH));
  EXPECT_FALSE(RunSql(*c, "SELECT a FROM open"));
  // SELECT has no names (null in the engine: empty here); READ names the
  // table, column and schema.
  EXPECT_NE(std::find(calls.begin(), calls.end(), Call{AUTH_SELECT, "", "", "", ""}), calls.end());
  EXPECT_NE(std::find(calls.begin(), calls.end(), Call{AUTH_READ, "open", "a", "main", ""}),
            calls.end());
  // An action inside a view names the view.
  ASSERT_FALSE(c->Exec("CREATE VIEW v AS SELECT a FROM open"));
  calls.clear();
  EXPECT_FALSE(RunSql(*c, "SELECT * FROM v"));
  EXPECT_NE(std::find(calls.begin(), calls.end(), Call{AUTH_READ, "open", "a", "main", "v"}),
            calls.end());

  // Emptying the slot stops the checks.
  ASSERT_FALSE(c->SetAuthorizer(nullptr));
  calls.clear();
  EXPECT_FALSE(RunSql(*c, "SELECT b FROM secret"));
  EXPECT_TRUE(calls.empty());
}

TEST(Authorizer, IgnoreBadVerdictAndThrow) {
  auto c = OpenMemory();
  ASSERT_FALSE(c->Exec("CREATE TABLE t(a, b); INSERT INTO t VALUES (1, 2)"));
  AuthorizerReturnCode verdict = AUTH_IGNORE;
  bool throws = false;
  ASSERT_FALSE(c->SetAuthorizer([&](AuthorizerActionCode action, std::string_view,
                                    std::string_view n4, std::string_view, std::string_view) {
    if (action != AUTH_READ || n4 != "b") return AUTH_OK;
    if (throws) throw std::runtime_error("no");
    return verdict;
  }));
  auto p = c->Prepare("SELECT a, b FROM t");
  ASSERT_TRUE(p && p->stmt->Step());
  EXPECT_EQ(p->stmt->ColumnInt64(0), 1);
  EXPECT_TRUE(p->stmt->ColumnNull(1));  // ignored: reads as NULL
  ASSERT_FALSE(p->stmt->Close());

  verdict = static_cast<AuthorizerReturnCode>(7);
  Error err = RunSql(*c, "SELECT b FROM t");
  EXPECT_EQ(err.Text(), "sqlite3: SQL logic error: authorizer malfunction");
  throws = true;
  EXPECT_TRUE(RunSql(*c, "SELECT b FROM t").Is(ErrorCode::AUTH));
  EXPECT_FALSE(RunSql(*c, "SELECT a FROM t"));
}

struct Event {
  TraceEvent event;
  TraceSubject subject;
  TraceDetail detail;
  std::string text;  // TRACE_STMT: the detail, which is a view only during the call
};

Event Record(TraceEvent e, const TraceSubject& s, const TraceDetail& d) {
  Event ev{e, s, d, {}};
  if (const auto* text = std::get_if<std::string_view>(&d)) ev.text = *text;
  return ev;
}

TEST(Trace, StatementsProfilesRowsAndClose) {
  auto c = OpenMemory();
  std::vector<Event> events;
  ASSERT_FALSE(c->Trace(TRACE_STMT | TRACE_PROFILE | TRACE_ROW | TRACE_CLOSE,
                        [&events](TraceEvent e, const TraceSubject& s, const TraceDetail& d) {
                          events.push_back(Record(e, s, d));
                          return Error::String("dropped");  // tracing cannot fail a statement
                        }));
  // Exec's statements have no Stmt: the Conn stands for them, and each comes
  // with its own text. They used to reach no trace at all.
  ASSERT_FALSE(c->Exec("CREATE TABLE t(x); INSERT INTO t VALUES (1), (2)"));
  std::vector<std::string> texts;
  for (const Event& e : events) {
    EXPECT_EQ(std::get<Conn*>(e.subject), c.get()) << e.event;
    if (e.event == TRACE_STMT) texts.push_back(e.text);
  }
  EXPECT_EQ(texts,
            (std::vector<std::string>{"CREATE TABLE t(x);", " INSERT INTO t VALUES (1), (2)"}));
  events.clear();

  // A Stmt's own text, not the tail after it, which it used to report too.
  // The engine times it by the wall clock in whole milliseconds.
  const auto wall_ms = [] {
    return std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now());
  };
  const auto before = wall_ms();
  const std::string sql = "SELECT x FROM t ORDER BY x;";
  auto p = c->Prepare(sql + " SELECT 4");
  ASSERT_TRUE(p);
  Stmt* st = p->stmt.get();
  while (st->Step()) {
  }
  ASSERT_FALSE(st->Err());
  const auto after = wall_ms();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].event, TRACE_STMT);
  EXPECT_EQ(std::get<Stmt*>(events[0].subject), st);
  EXPECT_EQ(events[0].text, sql);
  EXPECT_EQ(events[1].event, TRACE_ROW);
  EXPECT_EQ(events[2].event, TRACE_ROW);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(events[2].detail));
  EXPECT_EQ(events[3].event, TRACE_PROFILE);
  EXPECT_EQ(std::get<Stmt*>(events[3].subject), st);
  // Its time in nanoseconds: whole milliseconds, no more than passed around it.
  const int64_t ns = std::get<int64_t>(events[3].detail);
  EXPECT_GE(ns, 0);
  EXPECT_EQ(ns % 1000000, 0) << ns;
  EXPECT_LE(ns, std::chrono::nanoseconds(after - before).count()) << ns;
  ASSERT_FALSE(st->Close());

  // A statement that runs for a while reports its time in nanoseconds.
  events.clear();
  ASSERT_FALSE(
      c->Trace(TRACE_PROFILE, [&events](TraceEvent e, const TraceSubject& s, const TraceDetail& d) {
        events.push_back(Record(e, s, d));
        return Error();
      }));
  ASSERT_FALSE(
      RunSql(*c,
             "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300000) "
             "SELECT sum(i) FROM n"));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_GT(std::get<int64_t>(events[0].detail), 1000000);  // more than 1 ms
  EXPECT_LT(std::get<int64_t>(events[0].detail), int64_t{600} * 1000000000);

  events.clear();
  ASSERT_FALSE(
      c->Trace(TRACE_CLOSE, [&events](TraceEvent e, const TraceSubject& s, const TraceDetail& d) {
        events.push_back(Record(e, s, d));
        return Error();
      }));
  Conn* conn = c.get();
  ASSERT_FALSE(c->Close());
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event, TRACE_CLOSE);
  EXPECT_EQ(std::get<Conn*>(events[0].subject), conn);
}

// Statements inside others come as the engine reports them: a trigger's
// body with its "-- TRIGGER" text, and SQL that a user function runs, marked
// "-- " as nested, with the Conn as subject.
TEST(Trace, TriggersAndNestedStatementsComeWithTheEngineText) {
  auto c = OpenMemory();
  ASSERT_FALSE(
      c->Exec("CREATE TABLE t(x); CREATE TABLE u(y);"
              "CREATE TRIGGER tr AFTER INSERT ON t BEGIN INSERT INTO u VALUES (new.x); END"));
  Conn* conn = c.get();
  ASSERT_FALSE(
      c->CreateFunction("log_it", 0, FunctionFlag{}, [conn](Context& ctx, std::span<const Value>) {
        if (Error err = conn->Exec("INSERT INTO u VALUES (9)")) return ctx.ResultError(err);
        ctx.ResultInt64(1);
      }));
  std::vector<Event> events;
  ASSERT_FALSE(
      c->Trace(TRACE_STMT, [&events](TraceEvent e, const TraceSubject& s, const TraceDetail& d) {
        events.push_back(Record(e, s, d));
        return Error();
      }));
  ASSERT_FALSE(RunSql(*c, "INSERT INTO t VALUES (1)"));
  ASSERT_FALSE(RunSql(*c, "SELECT log_it()"));
  std::vector<std::pair<std::string, bool>> got;  // text, and whether a Stmt is the subject
  for (const Event& e : events) got.emplace_back(e.text, std::holds_alternative<Stmt*>(e.subject));
  const std::vector<std::pair<std::string, bool>> want = {
      {"INSERT INTO t VALUES (1)", true},        {"-- TRIGGER tr", true},
      {"-- INSERT INTO u VALUES (new.x)", true}, {"SELECT log_it()", true},
      {"-- INSERT INTO u VALUES (9)", false},
  };
  EXPECT_EQ(got, want);
  EXPECT_EQ(std::get<Conn*>(events.back().subject), conn);
}

TEST(Trace, EmptyingStops) {
  auto c = OpenMemory();
  int n = 0;
  ASSERT_FALSE(c->Trace(TRACE_STMT, [&n](TraceEvent, const TraceSubject&, const TraceDetail&) {
    n++;
    return Error();
  }));
  EXPECT_FALSE(RunSql(*c, "SELECT 1"));
  EXPECT_EQ(n, 1);
  ASSERT_FALSE(c->Trace(TRACE_STMT, nullptr));
  EXPECT_FALSE(RunSql(*c, "SELECT 1"));
  ASSERT_FALSE(c->Trace(TRACE_STMT, [&n](TraceEvent, const TraceSubject&, const TraceDetail&) {
    n++;
    return Error();
  }));
  ASSERT_FALSE(c->Trace(static_cast<TraceEvent>(0),
                        [&n](TraceEvent, const TraceSubject&, const TraceDetail&) {
                          n++;
                          return Error();
                        }));
  EXPECT_FALSE(RunSql(*c, "SELECT 1"));
  EXPECT_EQ(n, 1);
}

TEST(AutoVacuum, CallbackDecidesHowManyPagesGo) {
  auto c = OpenMemory();
  ASSERT_FALSE(c->Exec("PRAGMA auto_vacuum = FULL; CREATE TABLE t(x)"));
  struct Call {
    std::string schema;
    uint32_t db, free, size;
  };
  std::vector<Call> calls;
  uint32_t keep = 0;
  ASSERT_FALSE(
      c->AutoVacuumPages([&](std::string_view schema, uint32_t db, uint32_t free, uint32_t size) {
        calls.push_back({std::string(schema), db, free, size});
        return free > keep ? free - keep : 0;
      }));
  auto freelist = [&] {
    auto p = c->Prepare("PRAGMA freelist_count");
    return p && p->stmt->Step() ? p->stmt->ColumnInt64(0) : -1;
  };
  const std::string fill =
      "INSERT INTO t WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 50) "
      "SELECT zeroblob(2000) FROM n;";
  ASSERT_FALSE(c->Exec(fill));
  keep = 5;
  ASSERT_FALSE(c->Exec("DELETE FROM t"));
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back().schema, "main");
  EXPECT_GT(calls.back().free, 5u);
  EXPECT_GT(calls.back().db, calls.back().free);
  EXPECT_EQ(calls.back().size, 4096u);
  EXPECT_EQ(freelist(), 5);

  // Removed: auto-vacuum frees every page again.
  ASSERT_FALSE(c->AutoVacuumPages(nullptr));
  calls.clear();
  ASSERT_FALSE(c->Exec(fill + "DELETE FROM t"));
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(freelist(), 0);
}

}  // namespace
}  // namespace orvak
