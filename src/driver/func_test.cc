/*
 * Runs scalar functions, aggregates, window functions and collations through an in-memory
 * connection and compares what SQL gives back. Each test opens a connection, registers callbacks
 * and mostly reads results through One or Column, which turn values and errors into something that
 * compares directly. Release is checked from two sides: LiveHandles counts entries in the engine
 * wrapper's handle table, and Tally counts the aggregate instances made and closed. A baseline
 * count has to be taken at the right moment, since registrations made before it are part of it and
 * later ones are not.
 */
#include "orvak/func.h"

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "driver/conn_state.h"
#include "orvak/conn.h"
#include "util/conn_testing.h"

namespace orvak {
namespace {

// The first column of every row as text ("NULL" for NULL), or the error.
std::expected<std::vector<std::string>, Error> Column(Conn& c, std::string_view sql) {
  // A statement that fails to compile returns here, so the caller sees compile and run errors
  // through the same channel.
  auto p = c.Prepare(sql);
  if (!p) return std::unexpected(p.error());
  std::vector<std::string> rows;
  // NULL is tested first so that it reads as "NULL" and an empty text stays "". A text value
  // 'NULL' would look the same as a real NULL.
  while (p->stmt->Step())
    rows.push_back(p->stmt->ColumnNull(0) ? "NULL" : std::string(p->stmt->ColumnRawText(0)));
  // Step gives false at the end of the rows and on failure alike, so the error has to be asked for
  // after the loop. Rows read before a failure are dropped.
  if (p->stmt->Err()) return std::unexpected(p->stmt->Err());
  return rows;
}

// Folds all outcomes into one string so that a test needs a single comparison: the value, "error:
// " with the message, or "rows: N" when the query did not give exactly one row, as in "rows: 0"
// for none.
std::string One(Conn& c, std::string_view sql) {
  auto rows = Column(c, sql);
  if (!rows) return std::string("error: ").append(rows.error().Text());
  if (rows->size() != 1) return std::string("rows: ").append(std::to_string(rows->size()));
  return (*rows)[0];
}

// Handle-table entries in use, to see that registrations and group instances
// are released.
size_t LiveHandles(Conn& c) {
  // The table's size still includes deleted entries, so they are subtracted. Tests compare the
  // result with an earlier count, not with zero.
  const auto& t = internal::ConnAccess::State(c).wrp->handles();
  return t.size() - t.deleted();
}

TEST(Base64, Cases) {
  auto c = OpenMemory();
  struct Case {
    const char* arg;
    const char* want;  // hex(base64(arg)) or typeof for NULL, or the error text
  };
  // A partial group counts at the end of the text but not before a stop character. 'QUI' ends with
  // three characters held and gives 41 42, while in 'QUJDQU!JD' the '!' discards the held "QU" and
  // only 41 42 43 remains. A lone 'Q' carries six bits, too few for a byte. '+/+/' is 62, 63, 62,
  // 63, whose 24 bits are FB FF BF.
  const Case cases[] = {
      {"NULL", "null"},
      {"x''", "text:"},  // empty in, empty out, both ways
      {"''", "blob:"},
      {"'  '", "blob:"},
      {"'=='", "blob:"},
      {"x'414243'", "text:QUJD"},
      {"x'4142'", "text:QUI="},
      {"x'41'", "text:QQ=="},
      {"'  QUJD==  '", "blob:414243"},
      {"'QUI'", "blob:4142"},
      {"'QU' || char(10) || 'JD'", "blob:414243"},
      {"'QU' || char(13, 10) || 'JD'", "blob:414243"},
      {"'QUJD!QUJD'", "blob:414243"},
      {"'QUJDQU!JD'", "blob:414243"},
      {"'Q'", "blob:"},  // decodes to nothing, as '!!!!' does
      {"'QUJDQ'", "blob:414243"},
      {"char(9, 11, 12) || 'QUJD' || char(13)", "blob:414243"},
      {"'!!!!'", "blob:"},
      {"'+/+/'", "blob:FBFFBF"},
      {"1", "error: sqlite3: SQL logic error: base64: accepts only blob or text"},
      {"1.5", "error: sqlite3: SQL logic error: base64: accepts only blob or text"},
  };
  for (const Case& tc : cases) {
    // typeof picks the branch, so an empty text ("text:"), an empty blob ("blob:") and NULL stay
    // distinct. Blobs go through hex because their bytes need not be printable.
    const std::string sql = "SELECT CASE typeof(base64(" + std::string(tc.arg) +
                            ")) WHEN 'null' THEN 'null' " + "WHEN 'text' THEN 'text:' || base64(" +
                            tc.arg + ") ELSE 'blob:' || hex(base64(" + tc.arg + ")) END";
    EXPECT_EQ(One(*c, sql), tc.want) << tc.arg;
  }
  // Every blob survives the round trip, whatever its length modulo 3. The
  // random ones are stored first: each use of randomblob draws anew.
  ASSERT_FALSE(
      c->Exec("CREATE TEMP TABLE blobs AS WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT "
              "i + 1 FROM n WHERE i < 40) SELECT i, randomblob(i * 7) AS r FROM n"));
  // The lengths i * 7 run from 7 to 280 and leave each remainder modulo 3, so whole groups and
  // both kinds of padding occur. The zero blobs add the lengths 1 to 40.
  EXPECT_EQ(One(*c,
                "SELECT count(*) FROM blobs WHERE length(r) = i * 7 AND base64(base64(r)) = r "
                "AND base64(base64(zeroblob(i))) = zeroblob(i)"),
            "40");
  // The empty value survives it too, in both directions.
  EXPECT_EQ(One(*c, "SELECT base64(base64(x'')) IS x'' AND base64(base64('')) IS ''"), "1");
  // Still usable after the failures.
  EXPECT_EQ(One(*c, "SELECT base64(x'00ff')"), "AP8=");
}

TEST(ScalarFunction, ArgumentsInOrderWhateverTheirCount) {
  auto c = OpenMemory();
  // An argument count of -1 registers the function for any number of arguments. The result starts
  // with the count, so a lost or extra argument shows even when the texts happen to agree.
  ASSERT_FALSE(
      c->CreateFunction("cat", -1, DETERMINISTIC, [](Context& ctx, std::span<const Value> args) {
        std::string out = std::to_string(args.size()) + ":";
        for (const Value& v : args) out += std::string(v.RawText()) + ",";
        ctx.ResultText(out);
      }));
  EXPECT_EQ(One(*c, "SELECT cat()"), "0:");
  EXPECT_EQ(One(*c, "SELECT cat('a', 2, 3.5)"), "3:a,2,3.5,");
  std::string many = "SELECT cat(";
  std::string want = "100:";
  // A hundred arguments are more than the eight an ArgList holds in place, so this call takes its
  // list from the pool.
  for (int i = 0; i < 100; i++) {
    if (i != 0) many += ",";
    many += std::to_string(i);
    want += std::to_string(i) + ",";
  }
  EXPECT_EQ(One(*c, many + ")"), want);
  // The inner calls finish first and their results become arguments: "2:1,2," and "0:" each get a
  // further comma, which explains the doubled one in the expected text.
  EXPECT_EQ(One(*c, "SELECT cat(cat(1, 2), cat(), 'x')"), "3:2:1,2,,0:,x,");
}

// A function that runs SQL on its own connection gets a second argument list
// while it still reads its own: the pool must not hand one list to both.
TEST(ScalarFunction, NestedCallsKeepTheirArguments) {
  auto c = OpenMemory();
  Conn* conn = c.get();
  ASSERT_FALSE(
      c->CreateFunction("inner", 2, FUNCTION_NONE, [](Context& ctx, std::span<const Value> args) {
        ctx.ResultInt64(args[0].Int64() * args[1].Int64());
      }));
  ASSERT_FALSE(c->CreateFunction(
      "outer", 3, FUNCTION_NONE, [conn](Context& ctx, std::span<const Value> args) {
        // Only the first argument is read before the nested query. The other two are read after
        // it, so a list overwritten by the inner call would show in the last two numbers.
        const int64_t a = args[0].Int64();
        const std::string inner = One(*conn, "SELECT inner(7, 6)");
        ctx.ResultText(std::to_string(a) + "/" + inner + "/" + std::to_string(args[1].Int64()) +
                       "/" + std::to_string(args[2].Int64()));
      }));
  EXPECT_EQ(One(*c, "SELECT outer(1, 2, 3)"), "1/42/2/3");
}

// A registration is identified by name and argument count together: registering f with one
// argument again replaces it, while f with two arguments is a separate function.
TEST(ScalarFunction, ReplaceAndRemove) {
  auto c = OpenMemory();
  const size_t base = LiveHandles(*c);
  ASSERT_FALSE(c->CreateFunction("f", 1, FUNCTION_NONE,
                                 [](Context& ctx, std::span<const Value>) { ctx.ResultInt(1); }));
  ASSERT_FALSE(c->CreateFunction("f", 1, FUNCTION_NONE,
                                 [](Context& ctx, std::span<const Value>) { ctx.ResultInt(2); }));
  EXPECT_EQ(One(*c, "SELECT f(0)"), "2");
  EXPECT_EQ(LiveHandles(*c), base + 1);  // the replaced one was released
  // A call that sets no result is NULL.
  ASSERT_FALSE(c->CreateFunction("f", 2, FUNCTION_NONE, [](Context&, std::span<const Value>) {}));
  EXPECT_EQ(One(*c, "SELECT f(0, 0)"), "NULL");
  // A null function removes the registration. The two-argument f is still there, so SQL complains
  // about the argument count; once that one is gone too, the name itself is unknown.
  ASSERT_FALSE(c->CreateFunction("f", 1, FUNCTION_NONE, nullptr));
  EXPECT_EQ(One(*c, "SELECT f(0)"),
            "error: sqlite3: SQL logic error: wrong number of arguments to function f()");
  ASSERT_FALSE(c->CreateFunction("f", 2, FUNCTION_NONE, nullptr));
  EXPECT_EQ(One(*c, "SELECT f(0)"), "error: sqlite3: SQL logic error: no such function: f");
  EXPECT_EQ(LiveHandles(*c), base);
}

TEST(ScalarFunction, BadRegistrationsFailClearly) {
  auto c = OpenMemory();
  const size_t base = LiveHandles(*c);
  auto noop = [](Context&, std::span<const Value>) {};
  struct Case {
    std::string name;
    int nArg;
    const char* want;
  };
  // A null want means that only the error code and the "sqlite3: invalid " prefix are checked. The
  // name with a zero byte is built with an explicit length, since a plain literal would end at
  // "a".
  const Case cases[] = {
      {"", 1, "sqlite3: invalid function name: \"\""},
      {std::string(256, 'f'), 1, nullptr},
      {std::string("a\0b", 3), 1, nullptr},
      {"f", -2, "sqlite3: invalid argument count -2 for function \"f\" (-1 to 127)"},
      {"f", 128, "sqlite3: invalid argument count 128 for function \"f\" (-1 to 127)"},
  };
  for (const Case& tc : cases) {
    Error err = c->CreateFunction(tc.name, tc.nArg, FUNCTION_NONE, noop);
    EXPECT_TRUE(err.Is(ErrorCode::MISUSE)) << err.Text();
    if (tc.want != nullptr) {
      EXPECT_EQ(err.Text(), tc.want);
    }
    EXPECT_TRUE(err.Text().starts_with("sqlite3: invalid ")) << err.Text();
    // The aggregate path must refuse the same names and counts. The constructor returns null,
    // which does no harm because no query here calls it.
    Error agg = c->CreateAggregateFunction(tc.name, tc.nArg, FUNCTION_NONE, [] { return nullptr; });
    EXPECT_TRUE(agg.Is(ErrorCode::MISUSE)) << agg.Text();
  }
  // 255 bytes is the longest name accepted, one less than the refused case above. An Error that
  // holds no error has an empty text.
  EXPECT_EQ(c->CreateFunction(std::string(255, 'f'), 0, FUNCTION_NONE, noop).Text(), "");

  // Changing a function that a running statement uses is refused; the
  // refused registration is released.
  ASSERT_FALSE(c->CreateFunction("g", 0, FUNCTION_NONE,
                                 [](Context& ctx, std::span<const Value>) { ctx.ResultInt(7); }));
  const size_t before = LiveHandles(*c);
  auto p = c->Prepare("SELECT g() FROM (VALUES (1), (2))");
  // One of two rows has been read, so the statement stays active and holds on to g while the
  // replacement is tried.
  ASSERT_TRUE(p && p->stmt->Step());
  Error busy = c->CreateFunction("g", 0, FUNCTION_NONE, noop);
  EXPECT_TRUE(busy.Is(ErrorCode::BUSY)) << busy.Text();
  EXPECT_NE(busy.Text().find("active statements"), std::string::npos) << busy.Text();
  EXPECT_EQ(LiveHandles(*c), before);
  EXPECT_EQ(p->stmt->ColumnInt64(0), 7);
  ASSERT_FALSE(p->stmt->Close());
  EXPECT_EQ(One(*c, "SELECT g()"), "7");
  // The two entries beyond the baseline are the function with the 255-byte name and the original
  // g.
  EXPECT_EQ(LiveHandles(*c), base + 2);
}

TEST(ScalarFunction, ThrowingFailsTheStatementOnly) {
  auto c = OpenMemory();
  ASSERT_FALSE(
      c->CreateFunction("boom", 1, FUNCTION_NONE, [](Context& ctx, std::span<const Value> args) {
        // The exception comes on the third row, after the first two calls have already returned
        // values for the insert.
        if (args[0].Int64() == 3) throw std::runtime_error("boom at 3");
        ctx.ResultInt64(args[0].Int64());
      }));
  ASSERT_FALSE(c->Exec("CREATE TABLE t(x); BEGIN; INSERT INTO t VALUES (1), (2), (3), (4)"));
  Error err = c->Exec("INSERT INTO t SELECT boom(x) + 10 FROM t");
  EXPECT_EQ(err.Text(), "sqlite3: SQL logic error: boom at 3");
  // The failed statement was undone, the transaction goes on.
  ASSERT_FALSE(c->Exec("INSERT INTO t VALUES (boom(5)); COMMIT"));
  // Neither 11 nor 12, the values for the first two rows, is left in the table. The 5 was inserted
  // afterwards in the same transaction.
  EXPECT_EQ(One(*c, "SELECT group_concat(x) FROM t"), "1,2,3,4,5");
  EXPECT_EQ(One(*c, "SELECT boom(2)"), "2");
}

TEST(ScalarFunctionDeathTest, InternalErrorStillEndsTheProcess) {
  // The threadsafe style runs the death test in a freshly started copy of the test program instead
  // of continuing in a bare fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        auto c = OpenMemory();
        (void)c->CreateFunction("bug", 0, FUNCTION_NONE, [](Context&, std::span<const Value>) {
          // InternalError is the exception to the rule that a throw becomes an SQL error: it must
          // get past the guard and end the process with its message.
          throw InternalError("sqlite3: assertion failed (test)");
        });
        (void)One(*c, "SELECT bug()");
      },
      "sqlite3: assertion failed \\(test\\)");
}

// Counts its rows; records what happened to its instances.
struct Tally {
  // Lives in the test and outlasts the instances that point to it, so it can still be read after
  // they are gone. Equal made and closed counts mean that no instance was left open.
  int made = 0, closed = 0, inverse = 0;
  Error close_error;
};

// Sums its first argument, or counts rows when called without one. It implements Inverse and Close
// besides Step and Value, so one class serves plain aggregates, sliding windows and the release
// checks.
class Count : public WindowFunction, public AggregateCloser {
 public:
  explicit Count(Tally* t) : t_(t) { t_->made++; }
  // The argument type is spelled orvak::Value because the Value method hides the plain name inside
  // the class.
  void Step(Context&, std::span<const orvak::Value> args) override {
    sum_ += args.empty() ? 1 : args[0].Int64();
  }
  // Takes away exactly what Step added for the same row, which keeps sum_ equal to the total of
  // the rows still in the frame.
  void Inverse(Context&, std::span<const orvak::Value> args) override {
    t_->inverse++;
    sum_ -= args.empty() ? 1 : args[0].Int64();
  }
  // Leaves sum_ unchanged, so a window can ask for the value after each move of the frame.
  void Value(Context& ctx) override { ctx.ResultInt64(sum_); }
  // Counts the call before handing back the error, so a failing Close is still recorded as a
  // close.
  Error Close() override {
    t_->closed++;
    return t_->close_error;
  }

 private:
  Tally* t_;
  int64_t sum_ = 0;
};

// An aggregate without Inverse.
class Plain : public AggregateFunction {
 public:
  // Ignores its arguments and counts rows.
  void Step(Context&, std::span<const orvak::Value>) override { n_++; }
  void Value(Context& ctx) override { ctx.ResultInt64(n_); }

 private:
  int64_t n_ = 0;
};

TEST(Aggregate, GroupsZeroRowsAndRelease) {
  auto c = OpenMemory();
  Tally t;
  ASSERT_FALSE(c->CreateAggregateFunction("total2", 1, DETERMINISTIC,
                                          [&t] { return std::make_unique<Count>(&t); }));
  ASSERT_FALSE(c->Exec(
      "CREATE TABLE t(g, x); INSERT INTO t VALUES (1, 1), (1, 2), (2, 10), (3, 5), (3, 5)"));
  // Taken after the registration, so from here on a higher count can only come from group
  // instances.
  const size_t base = LiveHandles(*c);

  auto rows = Column(*c, "SELECT total2(x) FROM t GROUP BY g ORDER BY g");
  ASSERT_TRUE(rows) << rows.error().Text();
  EXPECT_EQ(*rows, (std::vector<std::string>{"3", "10", "10"}));
  // One instance for each of the three groups, and each is closed by the time the rows have been
  // read.
  EXPECT_EQ(t.made, 3);
  EXPECT_EQ(t.closed, 3);
  EXPECT_EQ(LiveHandles(*c), base);

  // A statement closed in the middle of a group still releases it.
  auto p = c->Prepare("SELECT total2(x) FROM t GROUP BY g ORDER BY g");
  ASSERT_TRUE(p && p->stmt->Step());
  ASSERT_FALSE(p->stmt->Close());
  EXPECT_EQ(t.made, t.closed);
  EXPECT_EQ(LiveHandles(*c), base);

  // Over no rows: a fresh instance answers for the empty group and is
  // closed; nothing is stored.
  t = Tally{};
  // Step never runs, so the fresh instance reports its initial sum: 0, not NULL.
  EXPECT_EQ(One(*c, "SELECT total2(x) FROM t WHERE g > 100"), "0");
  EXPECT_EQ(t.made, 1);
  EXPECT_EQ(t.closed, 1);
  EXPECT_EQ(LiveHandles(*c), base);

  // Close's error fails the group's final call, stored or not.
  t = Tally{};
  t.close_error = Error::String("cannot close");
  // The group here has rows, so its instance was stored by Step; the WHERE 0 query below takes the
  // path without a stored instance. Both must report the error and leave no handle behind.
  EXPECT_EQ(One(*c, "SELECT total2(x) FROM t"), "error: sqlite3: SQL logic error: cannot close");
  EXPECT_EQ(One(*c, "SELECT total2(x) FROM t WHERE 0"),
            "error: sqlite3: SQL logic error: cannot close");
  EXPECT_EQ(LiveHandles(*c), base);
  t.close_error = Error();
  EXPECT_EQ(One(*c, "SELECT total2(x) FROM t"), "23");
}

TEST(Aggregate, ThrowingStepOrValueFailsTheStatement) {
  auto c = OpenMemory();
  struct Thrower : AggregateFunction {
    void Step(Context&, std::span<const orvak::Value> args) override {
      // Only the value 2 throws, so the first query fails in Step on its second row, and the
      // second query, which has no 2, gets as far as Value.
      if (args[0].Int64() == 2) throw std::runtime_error("bad row");
    }
    void Value(Context&) override { throw std::logic_error("no value"); }
  };
  ASSERT_FALSE(c->CreateAggregateFunction("thrower", 1, FUNCTION_NONE,
                                          [] { return std::make_unique<Thrower>(); }));
  const size_t base = LiveHandles(*c);
  // Value would throw as well, but the error reported must be the one from Step.
  EXPECT_EQ(One(*c, "SELECT thrower(column1) FROM (VALUES (1), (2), (3))"),
            "error: sqlite3: SQL logic error: bad row");
  EXPECT_EQ(One(*c, "SELECT thrower(column1) FROM (VALUES (1))"),
            "error: sqlite3: SQL logic error: no value");
  EXPECT_EQ(LiveHandles(*c), base);
  EXPECT_EQ(One(*c, "SELECT 1"), "1");
}

TEST(Window, SlidingFrameUsesInverse) {
  auto c = OpenMemory();
  Tally t;
  ASSERT_FALSE(c->CreateWindowFunction("wsum", 1, FUNCTION_NONE,
                                       [&t] { return std::make_unique<Count>(&t); }));
  ASSERT_FALSE(c->Exec("CREATE TABLE t(x); INSERT INTO t VALUES (1), (2), (4), (8), (16)"));
  const size_t base = LiveHandles(*c);
  const char* sql =
      "SELECT wsum(x) OVER (ORDER BY x ROWS BETWEEN 1 PRECEDING AND 1 FOLLOWING) FROM t ORDER BY x";
  auto rows = Column(*c, sql);
  ASSERT_TRUE(rows) << rows.error().Text();
  // With one row on either side, the frames over 1, 2, 4, 8, 16 are 1+2, 1+2+4, 2+4+8, 4+8+16 and
  // 8+16.
  EXPECT_EQ(*rows, (std::vector<std::string>{"3", "7", "14", "28", "24"}));
  EXPECT_EQ(t.inverse, 3);  // rows 1, 2 and 4 leave the frame
  // A single instance serves the whole window, adding and removing rows, instead of a new one for
  // each frame.
  EXPECT_EQ(t.made, 1);
  EXPECT_EQ(t.closed, 1);
  EXPECT_EQ(LiveHandles(*c), base);
  // Partitions get an instance each; as a plain aggregate it works too.
  EXPECT_EQ(
      One(*c, "SELECT group_concat(s) FROM (SELECT wsum(x) OVER (PARTITION BY x % 2) s FROM t)"),
      "30,30,30,30,1");
  EXPECT_EQ(One(*c, "SELECT wsum(x) FROM t"), "31");
  EXPECT_EQ(LiveHandles(*c), base);

  // A constructor for window use that makes an instance without Inverse.
  ASSERT_FALSE(c->CreateWindowFunction("wplain", 1, FUNCTION_NONE,
                                       [] { return std::make_unique<Plain>(); }));
  // Without OVER no row ever leaves, so Inverse is not needed and the five rows are counted.
  EXPECT_EQ(One(*c, "SELECT wplain(x) FROM t"), "5");
  // Reuses the sliding query with the four characters of "wsum", which start at offset 7 after
  // "SELECT ", replaced. The frame needs Inverse, so the call is refused.
  EXPECT_EQ(One(*c, std::string(sql).replace(7, 4, "wplain")),
            "error: sqlite3: SQL logic error: may not be used as a window function");
  // The extra entry is the registration of wplain; the refused instance must not add another.
  EXPECT_EQ(LiveHandles(*c), base + 1);
}

TEST(Collation, ReordersOrderBy) {
  auto c = OpenMemory();
  // By length, then bytes reversed: nothing like the built-in order.
  ASSERT_FALSE(
      c->CreateCollation("bylen", [](std::span<const uint8_t> a, std::span<const uint8_t> b) {
        if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
        const std::string_view x(reinterpret_cast<const char*>(a.data()), a.size());
        const std::string_view y(reinterpret_cast<const char*>(b.data()), b.size());
        // The operands are swapped, so among texts of equal length the greater one sorts first.
        return y.compare(x);
      }));
  ASSERT_FALSE(c->Exec(
      "CREATE TABLE t(x); INSERT INTO t VALUES ('ccc'), ('a'), ('bb'), ('b'), (''), ('aa')"));
  auto rows = Column(*c, "SELECT x FROM t ORDER BY x COLLATE bylen");
  ASSERT_TRUE(rows) << rows.error().Text();
  EXPECT_EQ(*rows, (std::vector<std::string>{"", "b", "a", "bb", "aa", "ccc"}));
  // An index keeps the order too.
  ASSERT_FALSE(c->Exec("CREATE INDEX ix ON t(x COLLATE bylen)"));
  // The leading '|' comes from the empty string, which sorts first.
  EXPECT_EQ(One(*c, "SELECT group_concat(x, '|') FROM (SELECT x FROM t ORDER BY x COLLATE bylen)"),
            "|b|a|bb|aa|ccc");

  EXPECT_TRUE(c->CreateCollation("", nullptr).Is(ErrorCode::MISUSE));
  // The index depends on bylen, so it goes before the collation is removed.
  ASSERT_FALSE(c->Exec("DROP INDEX ix"));
  ASSERT_FALSE(c->CreateCollation("bylen", nullptr));
  EXPECT_EQ(One(*c, "SELECT x FROM t ORDER BY x COLLATE bylen LIMIT 1"),
            "error: sqlite3: SQL logic error: no such collation sequence: bylen");
}

TEST(Collation, NeededSlotSuppliesTheMissingOne) {
  auto c = OpenMemory();
  std::vector<std::string> asked;
  // Called with the connection and the name when a statement refers to an unknown collation. It
  // may register the collation on the spot, and the statement then goes on with it.
  ASSERT_FALSE(c->CollationNeeded([&asked](Conn& conn, std::string_view name) {
    asked.emplace_back(name);
    // Returning without a registration is allowed; the statement then fails with the usual "no
    // such collation sequence".
    if (name != "rev") return;  // registers nothing
    (void)conn.CreateCollation(name, [](std::span<const uint8_t> a, std::span<const uint8_t> b) {
      const std::string_view x(reinterpret_cast<const char*>(a.data()), a.size());
      const std::string_view y(reinterpret_cast<const char*>(b.data()), b.size());
      return y.compare(x);
    });
  }));
  ASSERT_FALSE(c->Exec("CREATE TABLE t(x); INSERT INTO t VALUES ('a'), ('c'), ('b')"));
  EXPECT_EQ(One(*c, "SELECT group_concat(x) FROM (SELECT x FROM t ORDER BY x COLLATE rev)"),
            "c,b,a");
  EXPECT_EQ(One(*c, "SELECT x FROM t ORDER BY x COLLATE nada"),
            "error: sqlite3: SQL logic error: no such collation sequence: nada");
  EXPECT_EQ(asked, (std::vector<std::string>{"rev", "nada"}));
  EXPECT_EQ(One(*c, "SELECT group_concat(x) FROM (SELECT x FROM t ORDER BY x COLLATE rev)"),
            "c,b,a");
  EXPECT_EQ(asked.size(), 2u);  // registered now: not asked again

  // A null callback empties the slot. The next unknown name fails at once, and the list of names
  // asked for stays at two.
  ASSERT_FALSE(c->CollationNeeded(nullptr));
  EXPECT_EQ(One(*c, "SELECT x FROM t ORDER BY x COLLATE other"),
            "error: sqlite3: SQL logic error: no such collation sequence: other");
  EXPECT_EQ(asked.size(), 2u);
}

}  // namespace
}  // namespace orvak
