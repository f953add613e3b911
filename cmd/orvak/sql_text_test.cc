/*
 * Pins the exact output of the quoting functions and the verdicts of the two tokenizer-based
 * tests. No database is opened, so the replace() expressions are compared as text and not
 * evaluated.
 */
#include "sql_text.h"

#include <gtest/gtest.h>

namespace orvak::shell {
namespace {

// In 'it''s;' the doubled quote reads as two adjacent strings, 'it' and 's;', so the semicolon
// stays quoted. trigger_log is a single word because an underscore is a word character, so it does
// not start trigger handling.
TEST(IsCompleteTest, Cases) {
  const struct {
    const char* sql;
    bool complete;
  } cases[] = {
      {"SELECT 1;", true},
      {"SELECT 1", false},
      {"SELECT 1;  \n", true},
      {"SELECT 1; -- done", true},
      {"SELECT 1; /* open", false},
      {"SELECT 1; /* closed */", true},
      {"SELECT ';'", false},
      {"SELECT ';';", true},
      {"SELECT 'it''s;'", false},
      {"SELECT \"a;b\" FROM t", false},
      {"SELECT [a;b], `c;d`;", true},
      {"SELECT 1 -- ;\n", false},
      {"SELECT 1; SELECT 2", false},
      {";", true},
      {"CREATE TRIGGER tr AFTER INSERT ON t BEGIN SELECT 1;", false},
      {"CREATE TRIGGER tr AFTER INSERT ON t BEGIN SELECT 1; END;", true},
      {"create temp trigger tr after insert on t begin select 1; end ;", true},
      {"EXPLAIN CREATE TRIGGER tr AFTER INSERT ON t BEGIN SELECT 1;", false},
      {"CREATE TABLE trigger_log(x);", true},
      {"CREATE TABLE t(\"trigger\"); SELECT 1;", true},
      {"SELECT 'end';", true},
      {"CREATE TRIGGER tr AFTER INSERT ON t BEGIN SELECT CASE WHEN 1 THEN 2 END; END;", true},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, and the streamed SQL tells which row failed.
  for (const auto& c : cases) EXPECT_EQ(IsComplete(c.sql), c.complete) << c.sql;
}

TEST(IsBlankTest, BlanksAndCommentsOnly) {
  EXPECT_TRUE(IsBlank(""));
  EXPECT_TRUE(IsBlank(" \t\n-- note\n/* x */ "));
  EXPECT_FALSE(IsBlank("/* x */ ;"));
  // An unterminated comment yields kUnterminated rather than kBlank, so this text counts as
  // neither blank nor complete.
  EXPECT_FALSE(IsBlank("/* open"));
}

TEST(QuoteTest, Identifiers) {
  EXPECT_EQ(QuoteIdentifier("plain_1"), "plain_1");
  EXPECT_EQ(QuoteIdentifier("_x"), "_x");
  // The lookup compares in upper case, but the quoted result keeps the caller's spelling.
  EXPECT_EQ(QuoteIdentifier("select"), "\"select\"");
  EXPECT_EQ(QuoteIdentifier("Abort"), "\"Abort\"");
  EXPECT_EQ(QuoteIdentifier("1a"), "\"1a\"");
  EXPECT_EQ(QuoteIdentifier("a b"), "\"a b\"");
  EXPECT_EQ(QuoteIdentifier("a\"b"), "\"a\"\"b\"");
  EXPECT_EQ(QuoteIdentifier(""), "\"\"");
  EXPECT_EQ(QuoteIdentifier("rowid"), "rowid");
}

TEST(QuoteTest, Texts) {
  EXPECT_EQ(QuoteText("it's"), "'it''s'");
  EXPECT_EQ(QuoteText(""), "''");
  EXPECT_EQ(QuoteText("a\nb"), "replace('a\\nb','\\n',char(10))");
  EXPECT_EQ(QuoteText("a\r\nb"), "replace(replace('a\\r\\nb','\\r',char(13)),'\\n',char(10))");
  // A text that holds the escape itself gets another one.
  EXPECT_EQ(QuoteText("x\\ny\n"), "replace('x\\ny\\012','\\012',char(10))");
  // The input is a backslash, an r and a carriage return. With \r as the escape, replace() would
  // also convert the first two characters.
  EXPECT_EQ(QuoteText("\\r\r"), "replace('\\r\\015','\\015',char(13))");
}

}  // namespace
}  // namespace orvak::shell
