#include "orvak/context.h"

#include <cmath>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <sys/mman.h>

#include "base/limits.h"
#include "orvak/conn.h"
#include "orvak/func.h"
#include "util/conn_testing.h"

namespace orvak {
namespace {

// Runs SELECT typeof(r(arg)), quote(r(arg)) with r set to fn.
struct Outcome {
  std::string type, quoted;
  Error err;
};

Outcome Call(Conn& c, std::function<void(Context&, std::span<const Value>)> fn,
             std::string_view arg = "NULL") {
  if (Error err = c.CreateFunction("r", 1, FUNCTION_NONE, std::move(fn))) return {"", "", err};
  auto p = c.Prepare("SELECT typeof(v), quote(v) FROM (SELECT r(" + std::string(arg) + ") AS v)");
  if (!p) return {"", "", p.error()};
  if (!p->stmt->Step()) return {"", "", p->stmt->Err()};
  return {std::string(p->stmt->ColumnRawText(0)), std::string(p->stmt->ColumnRawText(1)), {}};
}

TEST(Context, ResultSetters) {
  auto c = OpenMemory();
  static const uint8_t kBytes[] = {0, 1, 0xfe};
  struct Case {
    const char* name;
    std::function<void(Context&, std::span<const Value>)> fn;
    const char* arg;
    const char* type;
    const char* quoted;
  };
  const Case cases[] = {
      {"none", [](Context&, std::span<const Value>) {}, "1", "null", "NULL"},
      {"null", [](Context& x, std::span<const Value>) { x.ResultNull(); }, "1", "null", "NULL"},
      {"int64", [](Context& x, std::span<const Value>) { x.ResultInt64(INT64_MIN); }, "1",
       "integer", "-9223372036854775808"},
      {"float", [](Context& x, std::span<const Value>) { x.ResultFloat(-2.5); }, "1", "real",
       "-2.5"},
      {"text",
       [](Context& x, std::span<const Value>) { x.ResultText(std::string_view("a\0'b", 4)); }, "1",
       "text", "'a'"},  // quote() stops at the NUL, the length is kept
      {"empty text", [](Context& x, std::span<const Value>) { x.ResultText(""); }, "1", "text",
       "''"},
      {"blob", [](Context& x, std::span<const Value>) { x.ResultBlob(kBytes); }, "1", "blob",
       "X'0001FE'"},
      {"empty blob", [](Context& x, std::span<const Value>) { x.ResultBlob({}); }, "1", "blob",
       "X''"},
      {"zero blob", [](Context& x, std::span<const Value>) { x.ResultZeroBlob(3); }, "1", "blob",
       "X'000000'"},
      {"value", [](Context& x, std::span<const Value> a) { x.ResultValue(a[0]); }, "x'cafe'",
       "blob", "X'CAFE'"},
      {"value text", [](Context& x, std::span<const Value> a) { x.ResultValue(a[0]); }, "'it''s'",
       "text", "'it''s'"},
      // An empty Value refers to no value at all.
      {"empty value", [](Context& x, std::span<const Value>) { x.ResultValue(Value()); }, "1",
       "null", "NULL"},
      {"last wins",
       [](Context& x, std::span<const Value>) {
         x.ResultText("first");
         x.ResultInt(2);
       },
       "1", "integer", "2"},
  };
  for (const Case& tc : cases) {
    const Outcome o = Call(*c, tc.fn, tc.arg);
    EXPECT_FALSE(o.err) << tc.name << ": " << o.err.Text();
    EXPECT_EQ(o.type, tc.type) << tc.name;
    EXPECT_EQ(o.quoted, tc.quoted) << tc.name;
  }
  // The text result keeps its length past the NUL.
  ASSERT_FALSE(c->CreateFunction("nul", 0, FUNCTION_NONE, [](Context& x, std::span<const Value>) {
    x.ResultText(std::string_view("a\0b", 3));
  }));
  auto p = c->Prepare("SELECT length(CAST(nul() AS BLOB))");
  ASSERT_TRUE(p && p->stmt->Step());
  EXPECT_EQ(p->stmt->ColumnInt64(0), 3);
}

TEST(Context, ResultError) {
  auto c = OpenMemory();
  struct Case {
    const char* name;
    Error err;
    const char* text;  // of the statement's error
    Res_t code;
  };
  const Case cases[] = {
      {"text", Error::String("it broke"), "sqlite3: SQL logic error: it broke", 1},
      {"bare code", ExtendedErrorCode::CONSTRAINT_CHECK, "sqlite3: constraint failed", 275},
      {"wrapped code", Error::Wrap("too busy", ExtendedErrorCode::BUSY_TIMEOUT),
       "sqlite3: database is locked: too busy", 773},
      {"record", Error::Record({}, "from elsewhere", "", 19),
       "sqlite3: constraint failed: from elsewhere", 19},
      {"toobig", ErrorCode::TOOBIG, "sqlite3: string or blob too big", 18},
      {"wrapped toobig", Error::Wrap("large", ErrorCode::TOOBIG), "sqlite3: string or blob too big",
       18},
      // No message and the default code still fail the call, with the
      // code's own text instead of returning NULL as if it had worked.
      {"bare ERROR", ErrorCode::ERROR, "sqlite3: SQL logic error", 1},
      {"bare extended ERROR", static_cast<ExtendedErrorCode>(1), "sqlite3: SQL logic error", 1},
      {"record without message", Error::Record({}, "", "", 1), "sqlite3: SQL logic error", 1},
      {"empty error", Error(), "sqlite3: SQL logic error", 1},
  };
  for (const Case& tc : cases) {
    const Error want = tc.err;
    const Outcome o = Call(*c, [want](Context& x, std::span<const Value>) { x.ResultError(want); });
    ASSERT_TRUE(o.err) << tc.name << " succeeded: " << o.type;
    EXPECT_EQ(o.err.Text(), tc.text) << tc.name;
    EXPECT_EQ(o.err.code(), tc.code) << tc.name;
  }
}

// Whatever the order of its setters, a call must end as SQLite ends it when
// each runs in turn, a failure included (its message is then the text of
// the result set after it).
TEST(Context, ResultsSetMoreThanOnceEndAsSQLiteLeavesThem) {
  auto c = OpenMemory();
  using Fn = std::function<void(Context&, std::span<const Value>)>;
  struct Case {
    const char* name;
    Fn fn;
    const char* type;    // of the result, when the call succeeds
    const char* quoted;  // or the statement's error text
  };
  const Case cases[] = {
      {"int then float", [](Context& x, auto) { x.ResultInt64(1), x.ResultFloat(0.5); }, "real",
       "0.5"},
      {"float then null", [](Context& x, auto) { x.ResultFloat(1), x.ResultNull(); }, "null",
       "NULL"},
      {"null then int", [](Context& x, auto) { x.ResultNull(), x.ResultInt64(3); }, "integer", "3"},
      {"int then NaN", [](Context& x, auto) { x.ResultInt64(1), x.ResultFloat(std::nan("")); },
       "null", "NULL"},
      {"int then text", [](Context& x, auto) { x.ResultInt64(1), x.ResultText("t"); }, "text",
       "'t'"},
      {"int then blob", [](Context& x, auto) { x.ResultInt64(1), x.ResultBlob({}); }, "blob",
       "X''"},
      {"int then zero blob", [](Context& x, auto) { x.ResultInt64(1), x.ResultZeroBlob(1); },
       "blob", "X'00'"},
      {"float then value", [](Context& x, auto a) { x.ResultFloat(1), x.ResultValue(a[0]); },
       "text", "'arg'"},
      {"text then float", [](Context& x, auto) { x.ResultText("t"), x.ResultFloat(2); }, "real",
       "2.0"},
      {"text then null", [](Context& x, auto) { x.ResultText("t"), x.ResultNull(); }, "null",
       "NULL"},
      {"int then error",
       [](Context& x, auto) { x.ResultInt64(1), x.ResultError(Error::String("e")); }, nullptr,
       "sqlite3: SQL logic error: e"},
      {"error then int",
       [](Context& x, auto) { x.ResultError(Error::String("e")), x.ResultInt64(2); }, nullptr,
       "sqlite3: SQL logic error: 2"},
      {"error then float",
       [](Context& x, auto) { x.ResultError(Error::String("e")), x.ResultFloat(1.5); }, nullptr,
       "sqlite3: SQL logic error: 1.5"},
      {"code then int",
       [](Context& x, auto) {
         x.ResultError(ExtendedErrorCode::CONSTRAINT_CHECK), x.ResultInt64(4);
       },
       nullptr, "sqlite3: constraint failed: 4"},
  };
  for (const Case& tc : cases) {
    const Outcome o = Call(*c, tc.fn, "'arg'");
    if (tc.type == nullptr) {
      ASSERT_TRUE(o.err) << tc.name << " succeeded: " << o.type;
      EXPECT_EQ(o.err.Text(), tc.quoted) << tc.name;
      continue;
    }
    EXPECT_FALSE(o.err) << tc.name << ": " << o.err.Text();
    EXPECT_EQ(o.type, tc.type) << tc.name;
    EXPECT_EQ(o.quoted, tc.quoted) << tc.name;
  }
}

// The result an aggregate's or a window's Value sets is the one its group
// or row gets, of whichever kind.
TEST(Context, ResultsOfAggregatesAndWindowsReachTheirRows) {
  auto c = OpenMemory();
  class Count final : public WindowFunction {
   public:
    void Step(Context&, std::span<const orvak::Value>) override { n_++; }
    void Inverse(Context&, std::span<const orvak::Value>) override { n_--; }
    void Value(Context& x) override {
      if (n_ % 2 == 0)
        x.ResultFloat(n_ / 2.0);
      else
        x.ResultInt64(n_);
    }
    int64_t n_ = 0;
  };
  ASSERT_FALSE(
      c->CreateWindowFunction("cnt", 1, FUNCTION_NONE, [] { return std::make_unique<Count>(); }));
  auto p = c->Prepare(
      "SELECT group_concat(quote(v), ' ') FROM (SELECT cnt(x) OVER (ORDER BY x) AS v FROM "
      "(SELECT 1 AS x UNION ALL SELECT 2 UNION ALL SELECT 3)) UNION ALL "
      "SELECT quote(cnt(x)) FROM (SELECT 1 AS x UNION ALL SELECT 2) UNION ALL "
      "SELECT quote(cnt(x)) FROM (SELECT 1 AS x WHERE 0)");
  ASSERT_TRUE(p) << p.error().Text();
  const char* want[] = {"1 1.0 3", "1.0", "0.0"};
  for (const char* w : want) {
    ASSERT_TRUE(p->stmt->Step()) << p->stmt->Err().Text();
    EXPECT_EQ(p->stmt->ColumnRawText(0), w);
  }
}

// Text or a blob past the engine's length limit is refused as too big
// before a byte of it is read: here it lies in pages never touched.
TEST(Context, ResultsPastTheLengthLimitAreTooBig) {
  auto c = OpenMemory();
  const size_t n = static_cast<size_t>(internal::kMaxLength) + 1;
  void* p = mmap(nullptr, n, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(p, MAP_FAILED);
  const std::span<const uint8_t> huge(static_cast<const uint8_t*>(p), n);
  for (bool text : {true, false}) {
    const Outcome o = Call(*c, [&](Context& x, std::span<const Value>) {
      if (text)
        x.ResultText(std::string_view(reinterpret_cast<const char*>(huge.data()), n));
      else
        x.ResultBlob(huge);
    });
    EXPECT_TRUE(o.err.Is(ErrorCode::TOOBIG)) << text << ": " << o.err.Text();
  }
  munmap(p, n);
}

// A text or blob result the engine has no room for fails the call with the
// engine's out-of-memory code, which the statement raises once; the
// connection goes on working.
TEST(Context, ResultsWithoutRoomInTheEngineRunItOutOfMemory) {
  auto c = Conn::Open(":memory:", OpenOptions{.interrupt = {}, .memory_limit_pages = 64});
  ASSERT_TRUE(c) << c.error().Text();
  const std::string big(8 << 20, 'x');  // twice the connection's memory
  for (bool text : {true, false}) {
    SCOPED_TRACE(text ? "text" : "blob");
    ASSERT_FALSE(
        (*c)->CreateFunction("big", 0, FUNCTION_NONE, [&](Context& x, std::span<const Value>) {
          if (text)
            x.ResultText(big);
          else
            x.ResultBlob(std::span(reinterpret_cast<const uint8_t*>(big.data()), big.size()));
        }));
    auto p = (*c)->Prepare("SELECT length(big())");
    ASSERT_TRUE(p) << p.error().Text();
    EXPECT_THROW((void)p->stmt->Step(), InternalError);
    EXPECT_TRUE(p->stmt->Err().Is(ErrorCode::NOMEM)) << p->stmt->Err().Text();
    EXPECT_EQ(QueryText(**c, "SELECT 1"), "1\n");
  }
}

}  // namespace
}  // namespace orvak
