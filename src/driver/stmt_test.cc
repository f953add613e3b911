/*
 * Drives prepared statements through an in-memory or memory-filed connection and checks what
 * binds, steps, column reads, resets and closes answer, down to the exact error kind, code and
 * text. A table of bind cases pairs each way to bind a value with what it must read back as; the
 * same table is run against good indexes, bad indexes and a closed statement. Step returns false
 * both at the end and on failure, so the tests look at Err after it to tell the two apart. Later
 * tests cover lifetimes, interrupts, several connections on several threads, binds inside a
 * callback and file failures.
 */
#include "orvak/stmt.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/mman.h>

#include "driver/conn_state.h"
#include "orvak/conn.h"
#include "orvak/context.h"
#include "orvak/func.h"
#include "orvak/transaction.h"
#include "util/conn_testing.h"
#include "vfs/memfs_testing.h"

namespace orvak {
namespace {

using internal::ConnAccess;

// SQLite's result code for an index out of range, compared as a plain number so that the value
// itself is checked too.
constexpr int32_t kRangeCode = 25;

// A view, not a copy: the text must outlive the span.
std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Copies by length, so zero bytes inside a blob survive into the comparison.
std::string AsString(std::span<const uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// The text speaks of a column even when the bad index was a bind parameter's; both uses expect the
// same words.
void ExpectRange(const Error& err) {
  EXPECT_EQ(err.kind(), Error::Kind::kExtendedCode) << err.Text();
  EXPECT_EQ(err.code(), kRangeCode);
  EXPECT_EQ(err.Text(), "sqlite3: column index out of range");
}

// Each test gets a connection of its own. The statements are locals of the test body, so they are
// destroyed before c_ is.
class StmtTest : public ::testing::Test {
 protected:
  void SetUp() override { c_ = OpenMemory(); }
  // The connection's own list by reference, not a snapshot: each call shows which statements are
  // open at that moment, in list order.
  std::vector<Stmt*>& Stmts() { return ConnAccess::State(*c_).stmts; }
  std::unique_ptr<Conn> c_;
};

TEST_F(StmtTest, StepReportsRowsDoneAndNothingElse) {
  ASSERT_FALSE(c_->Exec("CREATE TABLE t(x)"));
  auto ins = MustPrepare(*c_, "INSERT INTO t VALUES (1), (2)");
  // An INSERT has no rows, so its first Step already returns false; only the empty Err on the next
  // line shows that it succeeded.
  EXPECT_FALSE(ins->Step());
  EXPECT_FALSE(ins->Err());
  EXPECT_FALSE(ins->ReadOnly());
  EXPECT_EQ(c_->Changes(), 2);

  auto sel = MustPrepare(*c_, "SELECT x FROM t ORDER BY x");
  EXPECT_TRUE(sel->ReadOnly());
  EXPECT_FALSE(sel->Busy());
  ASSERT_TRUE(sel->Step());
  // Busy holds from the first row until the Step that finds no more, without a Reset in between.
  EXPECT_TRUE(sel->Busy());
  EXPECT_EQ(sel->ColumnInt(0), 1);
  ASSERT_TRUE(sel->Step());
  EXPECT_EQ(sel->ColumnInt(0), 2);
  EXPECT_FALSE(sel->Step());
  EXPECT_FALSE(sel->Err());
  EXPECT_FALSE(sel->Busy());
}

// One bound value read back through every column accessor, and the engine's
// own typeof, so a bind of the wrong kind cannot pass as the right one.
struct BindCase {
  // Names the case in a SCOPED_TRACE, since the same checks run for each entry.
  const char* name;
  std::function<Error(Stmt&, int)> by_index;
  std::function<Error(Stmt&, std::string_view)> by_name;
  // The type ColumnType must give before any read has converted the column.
  Datatype type;
  // What SQL's typeof says inside the engine, independent of the driver's own column calls.
  const char* sql_type;
  // The value read as an integer and, below, as a double, after SQLite's conversion: the text '42'
  // gives 42 and 42.0, the double 2.5 gives 2, and text with no leading number gives 0.
  int64_t i64;
  double f64;
  std::string text;  // also the blob's bytes
};

// The lambdas that need a local capture it by value, so the returned cases own their strings and
// stay usable after this function ends.
std::vector<BindCase> BindCases() {
  const int64_t big = std::numeric_limits<int64_t>::max();
  const int64_t small = std::numeric_limits<int64_t>::min();
  // The explicit length keeps the zero byte and what follows it; built from the pointer alone, the
  // string would end after "a".
  const std::string nul_inside("a\0b", 3);
  const std::string blob("\x00\xff\x01", 3);
  // Past the size that binds through the arena: copied to the heap and
  // handed over.
  const std::string long_text(5000, 'L');
  const std::string long_blob(3000, '\x07');
  return {
      {"null", [](Stmt& s, int i) { return s.BindNull(i); },
       [](Stmt& s, std::string_view n) { return s.BindNull(n); }, Datatype::NULL_, "null", 0, 0,
       ""},
      {"int64_max", [=](Stmt& s, int i) { return s.BindInt64(i, big); },
       [=](Stmt& s, std::string_view n) { return s.BindInt64(n, big); }, Datatype::INTEGER,
       "integer", big, 9223372036854775807.0, "9223372036854775807"},
      {"int64_min", [=](Stmt& s, int i) { return s.BindInt64(i, small); },
       [=](Stmt& s, std::string_view n) { return s.BindInt64(n, small); }, Datatype::INTEGER,
       "integer", small, -9223372036854775808.0, "-9223372036854775808"},
      {"int", [](Stmt& s, int i) { return s.BindInt(i, -7); },
       [](Stmt& s, std::string_view n) { return s.BindInt(n, -7); }, Datatype::INTEGER, "integer",
       -7, -7, "-7"},
      {"double", [](Stmt& s, int i) { return s.BindDouble(i, 2.5); },
       [](Stmt& s, std::string_view n) { return s.BindDouble(n, 2.5); }, Datatype::FLOAT, "real", 2,
       2.5, "2.5"},
      {"text", [](Stmt& s, int i) { return s.BindText(i, "h\xc3\xa9llo"); },
       [](Stmt& s, std::string_view n) { return s.BindText(n, "h\xc3\xa9llo"); }, Datatype::TEXT,
       "text", 0, 0, "h\xc3\xa9llo"},
      {"numeric_text", [](Stmt& s, int i) { return s.BindText(i, "42"); },
       [](Stmt& s, std::string_view n) { return s.BindText(n, "42"); }, Datatype::TEXT, "text", 42,
       42, "42"},
      {"empty_text", [](Stmt& s, int i) { return s.BindText(i, ""); },
       [](Stmt& s, std::string_view n) { return s.BindText(n, ""); }, Datatype::TEXT, "text", 0, 0,
       ""},
      {"text_with_nul", [=](Stmt& s, int i) { return s.BindText(i, nul_inside); },
       [=](Stmt& s, std::string_view n) { return s.BindText(n, nul_inside); }, Datatype::TEXT,
       "text", 0, 0, nul_inside},
      {"blob", [=](Stmt& s, int i) { return s.BindBlob(i, Bytes(blob)); },
       [=](Stmt& s, std::string_view n) { return s.BindBlob(n, Bytes(blob)); }, Datatype::BLOB,
       "blob", 0, 0, blob},
      {"long_text", [=](Stmt& s, int i) { return s.BindText(i, long_text); },
       [=](Stmt& s, std::string_view n) { return s.BindText(n, long_text); }, Datatype::TEXT,
       "text", 0, 0, long_text},
      {"long_blob", [=](Stmt& s, int i) { return s.BindBlob(i, Bytes(long_blob)); },
       [=](Stmt& s, std::string_view n) { return s.BindBlob(n, Bytes(long_blob)); }, Datatype::BLOB,
       "blob", 0, 0, long_blob},
      {"empty_blob", [](Stmt& s, int i) { return s.BindBlob(i, {}); },
       [](Stmt& s, std::string_view n) { return s.BindBlob(n, {}); }, Datatype::BLOB, "blob", 0, 0,
       ""},
      {"zeroblob", [](Stmt& s, int i) { return s.BindZeroBlob(i, 4); },
       [](Stmt& s, std::string_view n) { return s.BindZeroBlob(n, 4); }, Datatype::BLOB, "blob", 0,
       0, std::string(4, '\0')},
      {"zeroblob_empty", [](Stmt& s, int i) { return s.BindZeroBlob(i, 0); },
       [](Stmt& s, std::string_view n) { return s.BindZeroBlob(n, 0); }, Datatype::BLOB, "blob", 0,
       0, ""},
  };
}

// Expects a fresh run whose columns are the value, its typeof and its length in bytes, and
// consumes it to the end. A failed ASSERT leaves only this helper, not the calling test.
void ExpectRow(Stmt& s, const BindCase& c) {
  ASSERT_TRUE(s.Step()) << s.Err().Text();
  // The type is asked first because the text read further down may convert the column, after which
  // its type no longer tells what was bound.
  EXPECT_EQ(s.ColumnType(0), c.type);
  EXPECT_EQ(s.ColumnNull(0), c.type == Datatype::NULL_);
  EXPECT_EQ(s.ColumnRawText(1), c.sql_type);
  EXPECT_EQ(s.ColumnInt64(0), c.i64);
  EXPECT_EQ(s.ColumnDouble(0), c.f64);
  // Reading as text converts numbers; as a blob, reads the same bytes.
  EXPECT_EQ(s.ColumnRawText(0), c.text);
  EXPECT_EQ(AsString(s.ColumnRawBlob(0)), c.text);
  // The query casts to BLOB so that length counts bytes: "h\xc3\xa9llo" gives 6, not 5 characters,
  // and text with a zero byte inside gives its full 3. The length of NULL is NULL, which reads as
  // empty text.
  EXPECT_EQ(s.ColumnRawText(2), c.type == Datatype::NULL_ ? "" : std::to_string(c.text.size()));
  EXPECT_FALSE(s.Step());
  EXPECT_FALSE(s.Err());
}

TEST_F(StmtTest, EveryTypeBindsAndReadsBackByIndexAndByName) {
  // The value goes to parameter 2 while 1 stays unbound, so a bind that is off by one reads back
  // as NULL instead of passing.
  auto by_index = MustPrepare(*c_, "SELECT ?2, typeof(?2), length(CAST(?2 AS BLOB)), ?1");
  auto by_name = MustPrepare(*c_, "SELECT :v, typeof(:v), length(CAST(:v AS BLOB))");
  for (const BindCase& c : BindCases()) {
    SCOPED_TRACE(c.name);
    // SQLite refuses a bind on a statement that has been stepped and not reset, even when it ran
    // to its end, so the Reset has to come before the bind.
    ASSERT_FALSE(by_index->Reset());
    ASSERT_FALSE(c.by_index(*by_index, 2));
    ExpectRow(*by_index, c);
    ASSERT_FALSE(by_name->Reset());
    ASSERT_FALSE(c.by_name(*by_name, ":v"));
    ExpectRow(*by_name, c);
  }
}

// Short text is copied in pieces chosen by its length: every length up to
// past the longest piece, each byte distinct, must arrive whole.
TEST_F(StmtTest, TextOfEveryShortLengthBindsWhole) {
  auto s = MustPrepare(*c_, "SELECT ?1, length(CAST(?1 AS BLOB))");
  // Forty distinct bytes, 'A' to 'h', so a piece copied to the wrong place or left out changes the
  // result.
  std::string all;
  for (int i = 0; i < 40; ++i) all.push_back(static_cast<char>('A' + i));
  for (size_t n = 0; n <= all.size(); ++n) {
    SCOPED_TRACE(n);
    // Takes the last n bytes: 0 gives empty text, 3 gives "fgh", 40 the whole string. The start of
    // the source thus moves with each length.
    const std::string_view text = std::string_view(all).substr(all.size() - n);
    ASSERT_FALSE(s->Reset());
    ASSERT_FALSE(s->BindText(1, text));
    ASSERT_TRUE(s->Step());
    EXPECT_EQ(s->ColumnRawText(0), text);
    EXPECT_EQ(s->ColumnInt64(1), static_cast<int64_t>(n));
  }
}

TEST_F(StmtTest, IndexOutOfRangeIsRangeForEveryBind) {
  auto s = MustPrepare(*c_, "SELECT ?");
  for (const BindCase& c : BindCases()) {
    SCOPED_TRACE(c.name);
    // The statement has one parameter, so 1 is the only valid index: 0 and 2 are its nearest
    // neighbours, and -1 must not wrap to a large unsigned value that passes.
    ExpectRange(c.by_index(*s, 0));
    ExpectRange(c.by_index(*s, 2));
    ExpectRange(c.by_index(*s, -1));
    // A name is looked up first, and a failed lookup has its own text that quotes the name, though
    // it still counts as RANGE.
    const Error err = c.by_name(*s, ":missing");
    EXPECT_TRUE(err.Is(ErrorCode::RANGE));
    EXPECT_EQ(err.Text(), "sqlite3: no such parameter: :missing");
  }
}

TEST_F(StmtTest, ColumnOutsideTheRowIsNeutralAndCheckColumnTellsWhy) {
  auto s = MustPrepare(*c_, "SELECT 5 AS five, 'x'");
  ASSERT_TRUE(s->Step());
  EXPECT_EQ(s->ColumnCount(), 2);
  EXPECT_FALSE(s->CheckColumn(0));
  EXPECT_FALSE(s->CheckColumn(1));
  // One below the row, one just past its two columns, and one far past. The reads answer as for a
  // NULL, so only CheckColumn can tell a stray index from a real NULL.
  for (int col : {-1, 2, 1000}) {
    SCOPED_TRACE(col);
    ExpectRange(s->CheckColumn(col));
    EXPECT_EQ(s->ColumnType(col), Datatype::NULL_);
    EXPECT_TRUE(s->ColumnNull(col));
    EXPECT_EQ(s->ColumnInt64(col), 0);
    EXPECT_EQ(s->ColumnDouble(col), 0.0);
    EXPECT_TRUE(s->ColumnRawText(col).empty());
    EXPECT_TRUE(s->ColumnRawBlob(col).empty());
    EXPECT_TRUE(s->ColumnName(col).empty());
    EXPECT_TRUE(s->ColumnDeclType(col).empty());
    EXPECT_EQ(s->ColumnValue(col).Type(), Datatype::NULL_);
  }
  // The row is still intact after the stray reads.
  EXPECT_EQ(s->ColumnInt64(0), 5);
  EXPECT_EQ(s->ColumnRawText(1), "x");
}

TEST_F(StmtTest, ColumnNamesAndDeclaredTypes) {
  ASSERT_FALSE(c_->Exec("CREATE TABLE t(a INTEGER, b VARCHAR(10))"));
  // An alias changes the name but not the declared type, which comes from the table's column; an
  // expression has no declared type and gives an empty string.
  auto s = MustPrepare(*c_, "SELECT a, b AS bee, a + 1 FROM t");
  ASSERT_EQ(s->ColumnCount(), 3);
  EXPECT_EQ(s->ColumnName(0), "a");
  EXPECT_EQ(s->ColumnName(1), "bee");
  EXPECT_EQ(s->ColumnName(2), "a + 1");
  EXPECT_EQ(s->ColumnDeclType(0), "INTEGER");
  EXPECT_EQ(s->ColumnDeclType(1), "VARCHAR(10)");
  EXPECT_EQ(s->ColumnDeclType(2), "");
  // A statement that returns no rows has no columns, so even index 0 is out of range.
  auto none = MustPrepare(*c_, "CREATE TABLE u(x)");
  EXPECT_EQ(none->ColumnCount(), 0);
  ExpectRange(none->CheckColumn(0));
}

TEST_F(StmtTest, ParameterCountNamesAndIndexes) {
  // Plain and named parameters take the next free number: :a is 1, ? is 2, @b is 3 and $c is 4. ?7
  // sets its own number, so the count is 7, the highest number, although 5 and 6 are not used.
  auto s = MustPrepare(*c_, "SELECT :a, ?, @b, $c, ?7");
  EXPECT_EQ(s->BindParameterCount(), 7);
  EXPECT_EQ(s->BindParameterName(1), ":a");
  // A bare ? has a number but no name, the same answer as for the numbers 0 and 8 that lie outside
  // the range.
  EXPECT_EQ(s->BindParameterName(2), "");
  EXPECT_EQ(s->BindParameterName(3), "@b");
  EXPECT_EQ(s->BindParameterName(4), "$c");
  EXPECT_EQ(s->BindParameterName(7), "?7");
  EXPECT_EQ(s->BindParameterName(0), "");
  EXPECT_EQ(s->BindParameterName(8), "");
  EXPECT_EQ(s->BindParameterIndex("$c"), 4);
  EXPECT_EQ(s->BindParameterIndex("?7"), 7);
  // The prefix is part of the name, so "c" does not find "$c"; 0 means not found, as parameters
  // count from 1.
  EXPECT_EQ(s->BindParameterIndex("c"), 0);
  EXPECT_FALSE(s->BindText("?7", "seven"));
  ASSERT_TRUE(s->Step());
  // Columns follow the order of the SELECT list, not the parameter numbers: ?7 is the fifth item,
  // hence column 4.
  EXPECT_EQ(s->ColumnRawText(4), "seven");
}

TEST_F(StmtTest, ResetKeepsBindingsAndClearBindingsDropsThem) {
  auto s = MustPrepare(*c_, "SELECT ?1, ?2");
  ASSERT_FALSE(s->BindInt64(1, 11));
  ASSERT_FALSE(s->BindText(2, "t"));
  ASSERT_TRUE(s->Step());
  ASSERT_FALSE(s->Reset());
  ASSERT_TRUE(s->Step());
  EXPECT_EQ(s->ColumnInt64(0), 11);
  EXPECT_EQ(s->ColumnRawText(1), "t");
  ASSERT_FALSE(s->Reset());
  // Cleared parameters are NULL rather than an error, so the next Step still returns a row.
  ASSERT_FALSE(s->ClearBindings());
  ASSERT_TRUE(s->Step());
  EXPECT_TRUE(s->ColumnNull(0));
  EXPECT_TRUE(s->ColumnNull(1));
}

TEST_F(StmtTest, ConstraintFailureIsKeptInErrAndReportedAgainByReset) {
  ASSERT_FALSE(c_->Exec("CREATE TABLE t(x UNIQUE)"));
  auto s = MustPrepare(*c_, "INSERT INTO t VALUES (?)");
  ASSERT_FALSE(s->BindInt(1, 1));
  EXPECT_FALSE(s->Step());
  ASSERT_FALSE(s->Reset());
  // Reset kept the binding, so this run inserts 1 a second time and meets the UNIQUE constraint.
  EXPECT_FALSE(s->Step());
  const Error err = s->Err();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.kind(), Error::Kind::kRecord);
  EXPECT_TRUE(err.Is(ExtendedErrorCode::CONSTRAINT_UNIQUE)) << err.Text();
  EXPECT_EQ(err.msg(), "UNIQUE constraint failed: t.x");
  // Reset hands back the failure of the run it ends and clears Err. A non-empty result here does
  // not mean the reset failed: the statement runs again below.
  const Error again = s->Reset();
  EXPECT_TRUE(again.Is(ExtendedErrorCode::CONSTRAINT_UNIQUE)) << again.Text();
  EXPECT_FALSE(s->Err());
  // The statement runs again once the value is acceptable.
  ASSERT_FALSE(s->BindInt(1, 2));
  EXPECT_FALSE(s->Step());
  EXPECT_FALSE(s->Err());
  // The refused row took no rowid, so the second row stored gets 2.
  EXPECT_EQ(c_->LastInsertRowID(), 2);
}

TEST_F(StmtTest, CloseAfterFailedStepReportsItAndStillFinalizes) {
  ASSERT_FALSE(c_->Exec("CREATE TABLE t(x NOT NULL)"));
  auto s = MustPrepare(*c_, "INSERT INTO t VALUES (NULL)");
  EXPECT_FALSE(s->Step());
  // Close returns the failed run's error but releases the statement all the same: the list is
  // empty, a second Close has nothing to report, and the connection can close.
  EXPECT_TRUE(s->Close().Is(ExtendedErrorCode::CONSTRAINT_NOTNULL));
  EXPECT_TRUE(Stmts().empty());
  EXPECT_FALSE(s->Close());
  EXPECT_FALSE(c_->Close());
}

// An error of running a statement carries its SQL: from the place the
// engine names, or from the statement's start when it names none (a
// constraint, a function's error). A statement that fails to prepare names
// a place only when the engine has one.
TEST_F(StmtTest, RunTimeErrorsCarryTheirSql) {
  ASSERT_FALSE(c_->Exec("CREATE TABLE t(x UNIQUE); INSERT INTO t VALUES (1)"));
  // A constraint, a function's error, and a text with a second statement behind the failing one;
  // the last must report the whole text given to Prepare, tail included.
  for (const char* sql : {"INSERT INTO t VALUES (1)", "SELECT abs(-9223372036854775807 - 1)",
                          "INSERT INTO t VALUES (1); SELECT 2"}) {
    SCOPED_TRACE(sql);
    auto s = MustPrepare(*c_, sql);
    EXPECT_FALSE(s->Step());
    EXPECT_EQ(s->Err().sql(), sql);
    EXPECT_EQ(s->Reset().sql(), sql);
    EXPECT_FALSE(s->Step());
    // The Step before this fails anew after the Reset, so Close has an error of its own to report.
    EXPECT_EQ(s->Close().sql(), sql);
  }
  // The syntax error is at the stray 2, so the reported SQL starts there. For an unknown table the
  // engine gives no place, and the SQL stays empty.
  EXPECT_EQ(c_->Prepare("SELECT x FROM t WHERE x = 1 2").error().sql(), "2");
  EXPECT_EQ(c_->Prepare("SELECT * FROM nosuch").error().sql(), "");
  // Exec alike, also while a transaction guard makes it run statement by
  // statement.
  for (bool guarded : {false, true}) {
    SCOPED_TRACE(guarded ? "guarded" : "unguarded");
    std::optional<Transaction> txn;
    // The guard lives to the end of the loop pass, so the Exec calls below run inside its
    // transaction.
    if (guarded) txn.emplace(*Transaction::Begin(*c_));
    const Error run = c_->Exec("SELECT 1; INSERT INTO t VALUES (1); SELECT 2");
    EXPECT_TRUE(run.Is(ExtendedErrorCode::CONSTRAINT_UNIQUE)) << run.Text();
    // The text is taken from where the previous statement ended, just after its semicolon, which
    // is why the leading space is there.
    EXPECT_EQ(run.sql(), " INSERT INTO t VALUES (1); SELECT 2");
    EXPECT_EQ(c_->Exec("SELECT 1; SELECT x FROM t WHERE x = 1 2; SELECT 3").sql(), "2; SELECT 3");
    EXPECT_EQ(c_->Exec("SELECT 1; SELECT * FROM nosuch").sql(), "");
    // Neither the failed insert nor the failed prepares may end the guard's transaction:
    // autocommit is off in the guarded pass and on in the other.
    EXPECT_EQ(guarded, !c_->GetAutocommit());
  }
}

TEST_F(StmtTest, CloseRemovesFromTheListByMovingTheLastIntoItsPlace) {
  auto a = MustPrepare(*c_, "SELECT 1");
  auto b = MustPrepare(*c_, "SELECT 2");
  auto d = MustPrepare(*c_, "SELECT 3");
  // From [a, b, d], closing a moves d into slot 0 and gives [d, b]; closing b, by then the last,
  // just shortens the list to [d]. The order of preparation is therefore not kept.
  ASSERT_EQ(Stmts(), (std::vector<Stmt*>{a.get(), b.get(), d.get()}));
  EXPECT_FALSE(a->Close());
  EXPECT_EQ(Stmts(), (std::vector<Stmt*>{d.get(), b.get()}));
  EXPECT_FALSE(a->Close());  // twice: nothing changes
  EXPECT_EQ(Stmts(), (std::vector<Stmt*>{d.get(), b.get()}));
  EXPECT_FALSE(b->Close());
  EXPECT_EQ(Stmts(), (std::vector<Stmt*>{d.get()}));
  // One open statement is enough for Close to refuse with BUSY and leave the connection usable, so
  // d can still be closed after it.
  EXPECT_TRUE(c_->Close().Is(ErrorCode::BUSY));
  EXPECT_FALSE(d->Close());
  EXPECT_TRUE(Stmts().empty());
  EXPECT_FALSE(c_->Close());
}

TEST_F(StmtTest, ClosedStatementAnswersMisuseAndNeutralValues) {
  auto s = MustPrepare(*c_, "SELECT ?");
  ASSERT_FALSE(s->Close());
  for (const BindCase& c : BindCases()) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(c.by_index(*s, 1).Is(ErrorCode::MISUSE));
    // The closed state has to be noticed before the name is looked up; otherwise an unknown name
    // would answer RANGE.
    EXPECT_TRUE(c.by_name(*s, "?1").Is(ErrorCode::MISUSE));
  }
  EXPECT_FALSE(s->Step());
  EXPECT_TRUE(s->Err().Is(ErrorCode::MISUSE));
  EXPECT_TRUE(s->Reset().Is(ErrorCode::MISUSE));
  EXPECT_TRUE(s->ClearBindings().Is(ErrorCode::MISUSE));
  EXPECT_TRUE(s->CheckColumn(0).Is(ErrorCode::MISUSE));
  EXPECT_EQ(s->ColumnCount(), 0);
  EXPECT_EQ(s->BindParameterCount(), 0);
  EXPECT_EQ(s->BindParameterIndex("?1"), 0);
  EXPECT_EQ(s->ColumnType(0), Datatype::NULL_);
  EXPECT_EQ(s->ColumnInt64(0), 0);
  EXPECT_TRUE(s->ColumnRawText(0).empty());
  EXPECT_FALSE(s->Busy());
  // The SQL text outlives Close, as the state holds it in a string of its own.
  EXPECT_EQ(s->SQL(), "SELECT ?");
}

// A statement left open when its connection goes away is finalized by the
// connection; using it afterwards must not reach the freed connection.
TEST(StmtLifetime, StatementOutlivingItsConnectionIsClosed) {
  auto c = OpenMemory();
  auto s = MustPrepare(*c, "SELECT 1");
  // The connection goes first, on purpose; s is still a valid object that its holder frees later.
  c.reset();
  EXPECT_FALSE(s->Step());
  EXPECT_TRUE(s->Err().Is(ErrorCode::MISUSE));
  EXPECT_TRUE(s->BindInt(1, 1).Is(ErrorCode::MISUSE));
  EXPECT_EQ(s->ColumnInt64(0), 0);
  EXPECT_FALSE(s->Close());
}

// Sizes past the limit are refused before any copy: the source is a
// reservation that is never touched.
TEST_F(StmtTest, OversizedTextAndBlobAreTooBigWithoutReachingTheEngine) {
  const size_t n = Stmt::kMaxLength + 1;
  // PROT_NONE makes any read of the source fault, so a copy begun before the size check would
  // crash the test. MAP_NORESERVE keeps the large range from needing real memory.
  void* big = mmap(nullptr, n, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(big, MAP_FAILED);
  const std::string_view text(static_cast<const char*>(big), n);
  const std::span<const uint8_t> blob(static_cast<const uint8_t*>(big), n);
  auto s = MustPrepare(*c_, "SELECT :p");
  // A value bound beforehand shows below that a refused bind leaves the parameter as it was.
  ASSERT_FALSE(s->BindInt(1, 7));
  // The six binds run while the list is built, before the first check; index 1 and :p are the same
  // parameter.
  for (const Error& err :
       {s->BindText(1, text), s->BindText(":p", text), s->BindBlob(1, blob),
        s->BindBlob(":p", blob), s->BindZeroBlob(1, n), s->BindZeroBlob(":p", n)}) {
    EXPECT_EQ(err.kind(), Error::Kind::kCode) << err.Text();
    // SQLite's code for a string or blob that is too big.
    EXPECT_EQ(err.code(), 18);
  }
  // The range is gone before Step, so a statement that had kept a pointer into it could not run.
  munmap(big, n);
  ASSERT_TRUE(s->Step());
  EXPECT_EQ(s->ColumnInt64(0), 7);  // the earlier binding stands
}

TEST_F(StmtTest, EndedInterruptStopsStepBeforeTheEngine) {
  auto s = MustPrepare(*c_, "SELECT 1");
  Interrupt ctx = Interrupt::Cancellable();
  c_->SetInterrupt(ctx);
  ctx.Cancel();
  // The context has already ended, so Step fails with a bare interrupt code and the statement does
  // not become busy. Once the context is replaced, the same statement steps without a Reset.
  EXPECT_FALSE(s->Step());
  EXPECT_EQ(s->Err().kind(), Error::Kind::kCode);
  EXPECT_EQ(s->Err().code(), 9);
  EXPECT_FALSE(s->Busy());
  c_->SetInterrupt(Interrupt());
  EXPECT_TRUE(s->Step());
}

TEST_F(StmtTest, CancelFromAnotherThreadStopsARunningStatement) {
  auto s = MustPrepare(*c_,
                       "WITH RECURSIVE r(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM r) "
                       "SELECT count(*) FROM r");
  Interrupt ctx = Interrupt::Cancellable();
  c_->SetInterrupt(ctx);
  // The thread holds its own copy of the context; cancelling it must reach the one given to the
  // connection, or the Step below would not end. The delay gives that Step time to enter the
  // engine.
  std::thread canceller([ctx] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ctx.Cancel();
  });
  const bool row = s->Step();  // endless until cancelled
  // Joined before the first check, since leaving the test with a joinable thread would terminate
  // the process.
  canceller.join();
  EXPECT_FALSE(row);
  EXPECT_TRUE(s->Err().Is(ErrorCode::INTERRUPT)) << s->Err().Text();
  EXPECT_TRUE(s->Reset().Is(ErrorCode::INTERRUPT));
  // A fresh context makes the connection usable again.
  c_->SetInterrupt(Interrupt());
  auto t = MustPrepare(*c_, "SELECT 2");
  ASSERT_TRUE(t->Step());
  EXPECT_EQ(t->ColumnInt64(0), 2);
}

// The engine last run stays the thread's current one between calls: calls
// taken in turns by several connections, one of them closed on another
// thread than the one that ran it last and its engine reused, must each run
// on their own engine and stack.
TEST(StmtEngines, ConnectionsTakenInTurnsAndAcrossThreadsRunOnTheirOwn) {
  constexpr const char* kSum =
      "WITH RECURSIVE r(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM r WHERE i < ?1) "
      "SELECT sum(i), ?2 FROM r";
  // Runs the sum from 1 to n and reads the tag back: n = 30 must give 465. An answer from the
  // wrong engine shows in the number or in the tag.
  auto run = [&](Stmt& s, int n, std::string_view tag) {
    ASSERT_FALSE(s.Reset());
    ASSERT_FALSE(s.BindInt64(1, n));
    ASSERT_FALSE(s.BindText(2, tag));
    ASSERT_TRUE(s.Step()) << s.Err().Text();
    EXPECT_EQ(s.ColumnInt64(0), int64_t{n} * (n + 1) / 2);
    EXPECT_EQ(s.ColumnRawText(1), tag);
  };
  auto a = OpenMemory();
  auto b = OpenMemory();
  auto sa = MustPrepare(*a, kSum);
  auto sb = MustPrepare(*b, kSum);
  // The two connections get different limits in each turn, so their sums differ: for i = 3, a must
  // answer 6 and b 21.
  for (int i = 1; i <= 20; ++i) {
    run(*sa, i, "a");
    run(*sb, 2 * i, "bb");
  }
  // The main thread leaves a and sa alone until the join, so the connection is used by one thread
  // at a time. sa is closed first because an open statement would make a's Close answer BUSY.
  std::thread other([&] {
    run(*sa, 30, "a on the other thread");
    (void)sa->Close();
    EXPECT_FALSE(a->Close());
  });
  other.join();
  // b runs on the main thread right after a was closed elsewhere, when whatever the thread
  // remembers of a must no longer be used.
  run(*sb, 40, "bb after a closed elsewhere");
  for (int k = 0; k < 3; ++k) {
    auto c = OpenMemory();  // may take a's engine record
    auto sc = MustPrepare(*c, kSum);
    run(*sc, 50 + k, "c");
    run(*sb, 60 + k, "bb");
    run(*sc, 70 + k, "c again");
    (void)sc->Close();
    EXPECT_FALSE(c->Close());
  }
  run(*sb, 80, "bb last");
}

TEST_F(StmtTest, ConnectionCountersAndAutocommit) {
  ASSERT_FALSE(c_->Exec("CREATE TABLE t(x)"));
  EXPECT_TRUE(c_->GetAutocommit());
  ASSERT_FALSE(c_->Exec("BEGIN; INSERT INTO t VALUES (1), (2), (3)"));
  EXPECT_FALSE(c_->GetAutocommit());
  EXPECT_EQ(c_->LastInsertRowID(), 3);
  EXPECT_EQ(c_->Changes(), 3);
  // Two of the three rows match x > 1. COMMIT changes no rows, so Changes stays 2 while the total
  // grows to 3 + 2 = 5.
  ASSERT_FALSE(c_->Exec("UPDATE t SET x = x + 1 WHERE x > 1; COMMIT"));
  EXPECT_TRUE(c_->GetAutocommit());
  EXPECT_EQ(c_->Changes(), 2);
  EXPECT_EQ(c_->TotalChanges(), 5);
  // Beyond 32 bits: the counts are 64-bit end to end.
  ASSERT_FALSE(c_->Exec("INSERT INTO t(rowid, x) VALUES (5000000000, 0)"));
  // Cut to 32 bits, this rowid would read as 705032704.
  EXPECT_EQ(c_->LastInsertRowID(), 5000000000);
  // The busy timeout as the engine keeps it: in range, and none at all for
  // zero or less.
  const struct {
    std::chrono::milliseconds set;
    const char* kept;
  } timeouts[] = {
      {std::chrono::milliseconds(250), "250\n"},
      {std::chrono::milliseconds(-1), "0\n"},
      {std::chrono::hours(1200), "2147483647\n"},  // past 2^32 ms
      {std::chrono::milliseconds(0), "0\n"},
  };
  // The order matters: both cases that must give 0 follow a non-zero timeout, so a call that did
  // nothing would be seen. 1200 hours are 4320000000 ms, which must clamp to the largest 32-bit
  // int; wrapped, they would give 25032704.
  for (const auto& t : timeouts) {
    EXPECT_FALSE(c_->BusyTimeout(t.set)) << t.set.count();
    EXPECT_EQ(QueryText(*c_, "PRAGMA busy_timeout"), t.kept) << t.set.count();
  }
  ASSERT_FALSE(c_->Close());
  EXPECT_EQ(c_->LastInsertRowID(), 0);
  EXPECT_EQ(c_->TotalChanges(), 0);
  // A closed connection has no transaction to report, so it answers as if in autocommit, with zero
  // counters.
  EXPECT_TRUE(c_->GetAutocommit());
  EXPECT_TRUE(c_->BusyTimeout(std::chrono::milliseconds(1)).Is(ErrorCode::MISUSE));
}

// A small text bound inside a callback of a call whose own text took most of
// the arena binds whole all the same, through a copy of its own.
TEST_F(StmtTest, SmallTextBindsWholeInsideACallWhoseTextFilledTheArena) {
  Conn* conn = c_.get();
  // The call's text takes 3725 bytes, which leaves 371 of 4096: too few for these 600, though they
  // would fit an empty arena.
  const std::string text(600, 't');
  std::string bound;
  ASSERT_FALSE(
      c_->CreateFunction("bind_inside", 0, FUNCTION_NONE, [&](Context& cx, std::span<const Value>) {
        // Prepares and steps a second statement on the same connection while the outer call is
        // still running. If a step of this fails, bound stays empty and the comparison at the end
        // fails.
        auto p = conn->Prepare("SELECT ?1");
        if (p && !p->stmt->BindText(1, text) && p->stmt->Step()) bound = p->stmt->ColumnRawText(0);
        cx.ResultInt(1);
      }));
  // The comment pads the call's text to nearly the arena's 4 KiB.
  ASSERT_FALSE(c_->Exec("SELECT bind_inside() /*" + std::string(3700, ' ') + "*/"));
  EXPECT_EQ(bound, text);
}

// A file call whose failure the engine ignores (here the close of a
// committed transaction's journal) leaves its cause to no one: a later
// statement that fails with IOERR for a reason of its own (a function's
// error) does not report it.
TEST_F(StmtTest, AnIgnoredFileFailureIsNotTheCauseOfALaterError) {
  auto fs = std::make_shared<vfs::testing::memFS>();
  vfs::Register("stmt-ignored-failure", fs);
  auto c = OpenOrFail("file:/i.db?vfs=stmt-ignored-failure");
  ASSERT_TRUE(c);
  ASSERT_FALSE(
      c->CreateFunction("ioerr", 0, FUNCTION_NONE, [](Context& cx, std::span<const Value>) {
        // The same primary code as the ignored file failure, so only the error's text can show
        // which cause was reported.
        cx.ResultError(Error::Wrap("the function's own", ErrorCode::IOERR));
      }));
  // Prepared before the fault is set, so that after the ignored failure this statement only has to
  // be stepped.
  auto p = c->Prepare("SELECT ioerr()");
  ASSERT_TRUE(p) << p.error().Text();
  int failed = 0;
  // Lets file calls through except the first close of a journal. The counter rises only for
  // journal closes, so the check for 1 below also shows that exactly one took place.
  fs->st->fault = [&](std::string_view op, std::string_view name) {
    if (op == "close" && name.ends_with("-journal") && failed++ == 0)
      return vfs::SysError(Error::System(EBADF, "close"), vfs::ErrorCode::IOERR_CLOSE);
    return Error();
  };
  // Succeeds although the journal's close fails: the transaction is already committed by then.
  ASSERT_FALSE(c->Exec("CREATE TABLE t(x)"));
  fs->st->fault = nullptr;
  EXPECT_EQ(failed, 1);
  EXPECT_FALSE(p->stmt->Step());
  const Error err = p->stmt->Err();
  EXPECT_TRUE(err.Is(ErrorCode::IOERR)) << err.Text();
  // The word "close" comes from the injected system error; finding it here would mean the old
  // cause had been attached to the function's error.
  EXPECT_EQ(err.Text().find("close"), std::string::npos) << err.Text();
}

}  // namespace
}  // namespace orvak
