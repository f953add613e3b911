// Column reads served from a whole row read in one engine call must answer
// exactly as the engine's own call for each read does, for every type and in
// every order of reads, including the reads that convert a column (a BLOB
// read as text becomes TEXT). The first row of a statement is read column by
// column; a statement whose previous row was read through all its columns
// fills the next row whole, so the two are compared read by read.
#include <bit>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "orvak/conn.h"
#include "orvak/stmt.h"
#include "util/conn_testing.h"

namespace orvak {
namespace {

// Columns of every kind the engine hands out: from the table's pages (short
// text, text on overflow pages, blobs, a zeroblob) and from expressions.
constexpr const char* kTable =
    "CREATE TABLE t(i, f, s, b, n, z, e, eb, big, num);"
    "INSERT INTO t VALUES (42, -7.5, 'héllo', x'00ff10', NULL, zeroblob(3), '', x'',"
    "  9223372036854775807, '12abc');"
    "INSERT INTO t VALUES (-1, 1e300, printf('%.5000c', 'x'), randomblob(3000), 3.0, zeroblob(0),"
    "  'tail', x'01', -9223372036854775808, ' 7.25 ');";
constexpr const char* kQuery =
    "SELECT i, f, s, b, n, z, e, eb, big, num, 'lit', x'ab', i + 0.5, CAST(f AS TEXT) FROM t";

// One read of a column: T type, I integer, D double, S text, B blob, V a
// Value of it (its text and its type); text and blobs tell a null view.
std::string Read(const Stmt& s, int col, char op) {
  std::string out(1, op);
  switch (op) {
    case 'T':
      out += std::to_string(static_cast<int>(s.ColumnType(col)));
      break;
    case 'I':
      out += std::to_string(s.ColumnInt64(col));
      break;
    case 'D':
      out += std::to_string(std::bit_cast<uint64_t>(s.ColumnDouble(col)));
      break;
    case 'S': {
      const std::string_view t = s.ColumnRawText(col);
      out += t.data() == nullptr ? '-' : '+';
      out.append(t);
      break;
    }
    case 'B': {
      const auto b = s.ColumnRawBlob(col);
      out += b.data() == nullptr ? '-' : '+';
      out.append(reinterpret_cast<const char*>(b.data()), b.size());
      break;
    }
    case 'V': {
      const Value v = s.ColumnValue(col);
      out.append(v.RawText());
      out += std::to_string(static_cast<int>(v.Type()));
      break;
    }
  }
  return out;
}

// Every row, each column read in the order of ops.
std::vector<std::string> ReadRows(Stmt& s, const std::string& ops, bool prime) {
  std::vector<std::string> out;
  if (prime) {  // one whole run read through every column, so the rows are filled
    while (s.Step())
      for (int col = 0; col < s.ColumnCount(); ++col) (void)s.ColumnType(col);
    EXPECT_FALSE(s.Reset());
  }
  while (s.Step()) {
    for (int col = 0; col < s.ColumnCount(); ++col)
      for (char op : ops) {
        std::string r = std::to_string(col);
        r += Read(s, col, op);
        out.push_back(std::move(r));
      }
    if (!prime) break;  // the next row of an unprimed statement may be filled
  }
  return out;
}

TEST(StmtRowTest, FilledRowsAnswerAsEachColumnCallInEveryOrder) {
  const std::vector<std::string> kOrders = {"TIDSB", "SBT",  "BST", "BSTIT", "DTIS", "ITST",
                                            "STBT",  "BTST", "VT",  "TVST",  "SSBB", "IDIDT"};
  for (const char* encoding : {"UTF-8", "UTF-16le"}) {
    auto c = OpenMemory();
    ASSERT_TRUE(c);
    ASSERT_FALSE(c->Exec(std::string("PRAGMA encoding = '") + encoding + "'"));
    ASSERT_FALSE(c->Exec(kTable));
    for (const std::string& ops : kOrders) {
      SCOPED_TRACE(std::string(encoding) + " " + ops);
      // Each row by its own statement, read column by column, against one
      // statement that reads the same rows filled.
      std::vector<std::string> direct;
      for (int row = 0; row < 2; ++row) {
        auto p = c->Prepare(std::string(kQuery) + " LIMIT 1 OFFSET " + std::to_string(row));
        ASSERT_TRUE(p);
        for (std::string& r : ReadRows(*p->stmt, ops, false)) direct.push_back(std::move(r));
      }
      auto p = c->Prepare(kQuery);
      ASSERT_TRUE(p);
      EXPECT_EQ(ReadRows(*p->stmt, ops, true), direct);
    }
  }
}

TEST(StmtRowTest, FilledRowEndsWithStepResetAndClose) {
  auto c = OpenMemory();
  ASSERT_TRUE(c);
  auto p = c->Prepare("SELECT 1, 'one', x'01' UNION ALL SELECT 2, 'two', x'02'");
  ASSERT_TRUE(p);
  Stmt& s = *p->stmt;
  for (int run = 0; run < 3; ++run) {
    for (int64_t row = 1; row <= 2; ++row) {
      ASSERT_TRUE(s.Step());
      EXPECT_EQ(s.ColumnInt64(0), row);
      EXPECT_EQ(s.ColumnRawText(1), row == 1 ? "one" : "two");
      EXPECT_EQ(s.ColumnRawBlob(2)[0], row);
      EXPECT_EQ(s.ColumnInt64(3), 0);   // past the last column
      if (run == 1 && row == 1) break;  // a Reset in the middle of the rows
    }
    if (run != 1) {
      ASSERT_FALSE(s.Step());
      EXPECT_EQ(s.ColumnType(0), Datatype::NULL_);
      EXPECT_EQ(s.ColumnInt64(0), 0);
      EXPECT_TRUE(s.ColumnRawText(1).empty());
    }
    ASSERT_FALSE(s.Reset());
    EXPECT_EQ(s.ColumnInt64(0), 0);
  }
  ASSERT_TRUE(s.Step());
  EXPECT_EQ(s.ColumnInt64(0), 1);
  ASSERT_FALSE(s.Close());
  EXPECT_EQ(s.ColumnInt64(0), 0);
  EXPECT_EQ(s.ColumnType(1), Datatype::NULL_);
  EXPECT_TRUE(s.ColumnRawBlob(2).empty());
}

}  // namespace
}  // namespace orvak
