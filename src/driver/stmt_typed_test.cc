// Typed reads, row iteration and binding by type.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "orvak/conn.h"
#include "orvak/stmt.h"
#include "util/conn_testing.h"

namespace orvak {
namespace {

// Drives typed column reads, row loops, binding by C++ type, metadata and connection settings
// through real SQL. Each test opens its own connection, so tables, limits and switches don't carry
// over between tests. An Error converts to true on failure, so ASSERT_FALSE around Exec or a bind
// demands success, while the results of Prepare and similar calls are true on success. Most tests
// prepare, bind, step and then read columns, in that order.
TEST(StmtTypedTest, GetReadsEveryTypeAndOptionalSeesNull) {
  auto c = OpenMemory();
  ASSERT_TRUE(c);
  auto p = c->Prepare("SELECT 300, 2.5, 'text', x'0102', NULL, 1");
  ASSERT_TRUE(p);
  Stmt& s = *p->stmt;
  ASSERT_TRUE(s.Step());
  EXPECT_EQ(s.Get<int64_t>(0), 300);
  EXPECT_EQ(s.Get<int>(0), 300);
  // 300 is 0x12C, and its low eight bits, 0x2C, are 44.
  EXPECT_EQ(s.Get<uint8_t>(0), 44);  // cut to width, as a C cast does
  EXPECT_EQ(s.Get<double>(1), 2.5);
  EXPECT_EQ(s.Get<float>(1), 2.5f);
  EXPECT_EQ(s.Get<std::string_view>(2), "text");
  EXPECT_EQ(s.Get<std::string>(2), "text");
  EXPECT_EQ(s.Get<std::vector<uint8_t>>(3), (std::vector<uint8_t>{1, 2}));
  EXPECT_EQ(s.Get<std::span<const uint8_t>>(3).size(), 2u);
  EXPECT_EQ(s.Get<std::optional<int64_t>>(4), std::nullopt);
  EXPECT_EQ(s.Get<std::optional<std::string>>(2), "text");
  // A NULL read as a plain integer gives 0, so only the optional read of the same column tells
  // NULL from a stored zero.
  EXPECT_EQ(s.Get<int64_t>(4), 0);
  EXPECT_TRUE(s.Get<bool>(5));
}

TEST(StmtTypedTest, RowsIteratesEveryRowThenReportsTheError) {
  auto c = OpenMemory();
  ASSERT_TRUE(c);
  auto p = c->Prepare(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5) "
      "SELECT i FROM n");
  ASSERT_TRUE(p);
  int64_t sum = 0;
  // The loop ends the same way after the last row and after a failure, so Err must be asked
  // afterwards to tell them apart. Here 1 + 2 + 3 + 4 + 5 = 15 and no error is left.
  for (Stmt& row : p->stmt->Rows()) sum += row.Get<int64_t>(0);
  EXPECT_EQ(sum, 15);
  EXPECT_FALSE(p->stmt->Err());

  auto none = c->Prepare("SELECT 1 WHERE 0");
  ASSERT_TRUE(none);
  int rows = 0;
  for (Stmt& row : none->stmt->Rows()) rows += row.Get<int>(0);
  EXPECT_EQ(rows, 0);

  // The argument is the smallest 64-bit integer, whose absolute value, 2^63, does not fit. The
  // overflow arises only when the statement runs, so Prepare succeeds and the loop ends with the
  // error held by the statement.
  auto failing = c->Prepare("SELECT abs(-9223372036854775807 - 1)");
  ASSERT_TRUE(failing);
  for (Stmt& row : failing->stmt->Rows()) (void)row;
  EXPECT_TRUE(failing->stmt->Err().Is(ErrorCode::ERROR));
}

TEST(StmtTypedTest, BindAllAndExecWithArgumentsBindByType) {
  auto c = OpenMemory();
  ASSERT_TRUE(c);
  // Columns declared without a type convert nothing on insert, so typeof below reports the type
  // each argument was bound as.
  ASSERT_FALSE(c->Exec("CREATE TABLE t(a, b, c, d, e, f)"));
  const std::vector<uint8_t> blob{7, 8};
  const std::string text = "owned";
  ASSERT_FALSE(c->Exec("INSERT INTO t VALUES (?, ?, ?, ?, ?, ?)", 1, 2.5, "lit", text, blob,
                       std::optional<int>()));
  // A bool binds as an integer, nullptr as NULL, and an optional that holds a value as the type of
  // that value.
  ASSERT_FALSE(c->Exec("INSERT INTO t VALUES (?, ?, ?, ?, ?, ?)", true, nullptr,
                       std::string_view("v"), std::optional<std::string>("o"), uint64_t{9}, -1));
  EXPECT_EQ(QueryText(*c,
                      "SELECT typeof(a), typeof(b), typeof(c), typeof(d), typeof(e), "
                      "typeof(f) FROM t"),
            "integer|real|text|text|blob|null\ninteger|null|text|text|integer|integer\n");

  auto p = c->Prepare("SELECT ?");
  ASSERT_TRUE(p);
  // SQLite integers are signed 64-bit, so 2^64 - 1 has no representation and is refused instead of
  // wrapping to -1. The uint64_t 9 above fits and binds as an integer.
  EXPECT_TRUE(p->stmt->Bind(1, UINT64_MAX).Is(ErrorCode::MISMATCH));
  // The statement has one parameter, so a second argument is out of range.
  EXPECT_TRUE(p->stmt->BindAll(1, 2).Is(ErrorCode::RANGE));
}

TEST(StmtTypedTest, ExecWithArgumentsRunsOneStatement) {
  auto c = OpenMemory();
  ASSERT_TRUE(c);
  ASSERT_FALSE(c->Exec("CREATE TABLE t(x)"));
  Error err = c->Exec("INSERT INTO t VALUES (?); DROP TABLE t", 1);
  EXPECT_TRUE(err.Is(ErrorCode::MISUSE)) << err.Text();
  // The count shows two things: the table survived, so the DROP did not run, and the INSERT ahead
  // of it did not run either.
  EXPECT_EQ(QueryText(*c, "SELECT count(*) FROM t"), "0\n");
  // A comment and white space after the semicolon are no second statement. This call adds the one
  // row counted at the end.
  EXPECT_FALSE(c->Exec("INSERT INTO t VALUES (?); -- done\n", 1));
  EXPECT_TRUE(c->Exec("INSERT INTO nope VALUES (?)", 1).Is(ErrorCode::ERROR));
  // A second statement is MISUSE also when it would not prepare.
  for (const char* second : {"SELEC 1", "INSERT INTO nope VALUES (1)", "SELECT (", "x"}) {
    const Error e = c->Exec(std::string("INSERT INTO t VALUES (?); ") + second, 1);
    EXPECT_TRUE(e.Is(ErrorCode::MISUSE)) << second << ": " << e.Text();
    // The error carries the text left after the first semicolon, including its leading space.
    EXPECT_EQ(e.sql(), std::string(" ") + second);
  }
  EXPECT_EQ(QueryText(*c, "SELECT count(*) FROM t"), "1\n");
}

// A char binds one character of text; signed and unsigned char (int8_t,
// uint8_t) stay integers.
TEST(StmtTypedTest, CharBindsOneCharacterOfText) {
  auto c = OpenMemory();
  ASSERT_TRUE(c);
  // ?1 and ?2 each appear twice but are bound once. The typeof prefix keeps the bound type visible
  // after || has turned the value into text.
  auto p = c->Prepare("SELECT typeof(?1) || ':' || ?1, typeof(?2) || ':' || ?2, ?3");
  ASSERT_TRUE(p);
  Stmt& s = *p->stmt;
  ASSERT_FALSE(s.BindAll('x', int8_t{-5}, uint8_t{200}));
  ASSERT_TRUE(s.Step());
  EXPECT_EQ(s.Get<std::string>(0), "text:x");
  EXPECT_EQ(s.Get<std::string>(1), "integer:-5");
  EXPECT_EQ(s.Get<int>(2), 200);
  ASSERT_FALSE(c->Exec("CREATE TABLE t(x)"));
  // The quote travels as a bound value, not as part of the SQL, so it needs no escaping.
  ASSERT_FALSE(c->Exec("INSERT INTO t VALUES (?)", '\''));
  EXPECT_EQ(QueryText(*c, "SELECT typeof(x), x FROM t"), "text|'\n");
}

// Every loop over Rows starts at the first row, also after a loop left by a
// break or Steps of the caller's own.
TEST(StmtTypedTest, EveryLoopOverRowsStartsAtTheFirstRow) {
  auto c = OpenMemory();
  ASSERT_TRUE(c);
  auto p = c->Prepare(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 4) "
      "SELECT i FROM n WHERE i > ?");
  ASSERT_TRUE(p);
  Stmt& s = *p->stmt;
  ASSERT_FALSE(s.BindInt(1, 0));
  auto all = [&] {
    std::string seen;
    for (Stmt& row : s.Rows()) seen += std::to_string(row.Get<int>(0));
    return seen;
  };
  for (Stmt& row : s.Rows()) {
    EXPECT_EQ(row.Get<int>(0), 1);
    break;
  }
  EXPECT_EQ(all(), "1234");
  EXPECT_EQ(all(), "1234");  // after a loop that ran to the end
  // Two Steps leave the statement on row 2, yet the next loop must begin at 1.
  ASSERT_TRUE(s.Step());
  ASSERT_TRUE(s.Step());
  EXPECT_EQ(all(), "1234");  // bindings kept
  ASSERT_FALSE(s.Reset());   // binding needs a reset statement, as in SQLite
  ASSERT_FALSE(s.BindInt(1, 2));
  EXPECT_EQ(all(), "34");
}

TEST(StmtTypedTest, MetadataOfColumnsAndStatements) {
  auto c = OpenMemory();
  ASSERT_TRUE(c);
  ASSERT_FALSE(
      c->Exec("CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT NOT NULL COLLATE NOCASE)"));
  auto p = c->Prepare("SELECT name AS n, 1 + 1 FROM t WHERE id = ?");
  ASSERT_TRUE(p);
  Stmt& s = *p->stmt;
  EXPECT_EQ(s.ColumnOriginName(0), "name");
  EXPECT_EQ(s.ColumnTableName(0), "t");
  EXPECT_EQ(s.ColumnDatabaseName(0), "main");
  // The second column is an expression, which comes from no table column, so its origin is empty.
  EXPECT_EQ(s.ColumnOriginName(1), "");
  ASSERT_FALSE(s.BindText(1, "it's"));
  auto expanded = s.ExpandedSQL();
  ASSERT_TRUE(expanded);
  EXPECT_EQ(*expanded, "SELECT name AS n, 1 + 1 FROM t WHERE id = 'it''s'");
  EXPECT_NE(s.NormalizedSQL().find("WHERE id=?"), std::string_view::npos) << s.NormalizedSQL();
  // The table is empty, so the first Step already returns false, but the run still executes engine
  // steps and counts as one run.
  while (s.Step()) {
  }
  EXPECT_GE(s.Status(StmtStatus::VM_STEP), 1);
  // Passing true clears the counter after reading it, so this call gives 1 and the next gives 0.
  EXPECT_EQ(s.Status(StmtStatus::RUN, true), 1);
  EXPECT_EQ(s.Status(StmtStatus::RUN), 0);

  auto meta = c->TableColumnMetadata("main", "t", "name");
  ASSERT_TRUE(meta) << meta.error().Text();
  EXPECT_EQ(meta->decltype_, "TEXT");
  EXPECT_EQ(meta->collation, "NOCASE");
  EXPECT_TRUE(meta->not_null);
  EXPECT_FALSE(meta->primary_key);
  auto id = c->TableColumnMetadata("", "t", "id");
  ASSERT_TRUE(id);
  EXPECT_TRUE(id->primary_key);
  auto missing = c->TableColumnMetadata("main", "t", "nope");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Text().find("no such table column"), std::string::npos)
      << missing.error().Text();

  // After Close, a call that can carry an error reports MISUSE, while one that returns only a name
  // gives an empty one.
  ASSERT_FALSE(s.Close());
  EXPECT_TRUE(s.ExpandedSQL().error().Is(ErrorCode::MISUSE));
  EXPECT_EQ(s.ColumnOriginName(0), "");
}

TEST(StmtTypedTest, LimitsSwitchesAndCounters) {
  auto c = OpenMemory();
  ASSERT_TRUE(c);
  // Setting a limit returns the value it replaces, so restoring it below gives back 100. Without a
  // new value the call only reads.
  EXPECT_EQ(c->Limit(LimitCategory::LENGTH, 100), 1000000000);
  EXPECT_EQ(c->Limit(LimitCategory::LENGTH), 100);
  EXPECT_TRUE(c->Exec("SELECT zeroblob(200)").Is(ErrorCode::TOOBIG));
  EXPECT_EQ(c->Limit(LimitCategory::LENGTH, 1000000000), 100);

  auto fk = c->DbConfig(DbConfigOption::ENABLE_FKEY, 1);
  ASSERT_TRUE(fk);
  EXPECT_TRUE(*fk);
  EXPECT_EQ(QueryText(*c, "PRAGMA foreign_keys"), "1\n");
  // The result is the state of the switch after the call, so turning it off yields false. Without
  // a value the switch is only read.
  EXPECT_FALSE(*c->DbConfig(DbConfigOption::ENABLE_FKEY, 0));
  EXPECT_FALSE(*c->DbConfig(DbConfigOption::ENABLE_FKEY));
  ASSERT_FALSE(*c->DbConfig(DbConfigOption::ENABLE_VIEW, 0));
  // With views disabled, creating one still succeeds; only the query that uses it fails.
  EXPECT_FALSE(c->Exec("CREATE VIEW v AS SELECT 1"));
  EXPECT_TRUE(c->Exec("SELECT * FROM v").Is(ErrorCode::ERROR));
  EXPECT_TRUE(*c->DbConfig(DbConfigOption::DEFENSIVE, 1));

  ASSERT_FALSE(c->Exec("CREATE TABLE t(x); INSERT INTO t VALUES (1)"));
  auto cache = c->Status(DbStatus::CACHE_USED);
  ASSERT_TRUE(cache);
  EXPECT_GT(cache->current, 0);
  EXPECT_EQ(c->Filename(), "");
  EXPECT_EQ(c->ReadOnly(), false);
  // An unknown database name gives nullopt, which is distinct from false for a writable one.
  EXPECT_EQ(c->ReadOnly("nope"), std::nullopt);

  ASSERT_FALSE(c->Close());
  // Limit has no error to return, so -1 marks the closed connection.
  EXPECT_EQ(c->Limit(LimitCategory::LENGTH), -1);
  EXPECT_TRUE(c->DbConfig(DbConfigOption::ENABLE_FKEY).error().Is(ErrorCode::MISUSE));
  EXPECT_TRUE(c->Status(DbStatus::CACHE_USED).error().Is(ErrorCode::MISUSE));
}

}  // namespace
}  // namespace orvak
