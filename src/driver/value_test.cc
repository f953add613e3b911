#include "orvak/value.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "driver/conn_state.h"
#include "orvak/conn.h"
#include "orvak/context.h"
#include "orvak/func.h"
#include "orvak/stmt.h"

namespace orvak {
namespace {

using internal::ConnAccess;

std::string AsString(std::span<const uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

class ValueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = Conn::Open(":memory:");
    ASSERT_TRUE(c) << c.error().Text();
    c_ = std::move(*c);
  }
  std::unique_ptr<Stmt> Prepare(std::string_view sql) {
    auto p = c_->Prepare(sql);
    EXPECT_TRUE(p) << p.error().Text();
    return p ? std::move(p->stmt) : nullptr;
  }
  internal::Wrapper& wrapper() { return *ConnAccess::State(*c_).wrp; }
  std::unique_ptr<Conn> c_;
};

TEST_F(ValueTest, AccessorsOverEveryType) {
  struct Case {
    const char* sql;
    Datatype type;
    int64_t i64;
    double f64;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"NULL", Datatype::NULL_, 0, 0, ""},
      {"-3", Datatype::INTEGER, -3, -3, "-3"},
      {"0.5", Datatype::FLOAT, 0, 0.5, "0.5"},
      {"'12abc'", Datatype::TEXT, 12, 12, "12abc"},
      {"''", Datatype::TEXT, 0, 0, ""},
      {"x'00ff'", Datatype::BLOB, 0, 0, std::string("\x00\xff", 2)},
      {"x''", Datatype::BLOB, 0, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    auto s = Prepare(std::string("SELECT ") + c.sql);
    ASSERT_TRUE(s->Step());
    const Value v = s->ColumnValue(0);
    EXPECT_FALSE(v.owned());
    EXPECT_EQ(v.Type(), c.type);
    EXPECT_EQ(v.Int64(), c.i64);
    EXPECT_EQ(v.Double(), c.f64);
    EXPECT_EQ(AsString(v.RawBlob()), c.text);
    EXPECT_EQ(v.RawText(), c.text);
    if (!c.text.empty()) {
      // The text view ends at SQLite's NUL, which lies in engine memory.
      EXPECT_EQ(v.RawText().data()[c.text.size()], '\0');
    }
  }
}

// A Value reads from the engine's record of the value what SQLite would
// read there without changing the value, and asks the engine for the rest
// (a text or blob read may convert the value in place). Whatever the order
// of the reads, of a function argument or a column, each answer must be the
// engine's own at that moment.
TEST_F(ValueTest, ReadsAgreeWithTheEngineInEveryOrder) {
  ASSERT_FALSE(
      c_->Exec("CREATE TABLE t(i INTEGER, r REAL, s TEXT, b BLOB);"
               "INSERT INTO t VALUES (7, 2.0, '42x', x'3031')"));
  Z_engine_instance_t* m = wrapper().Module();
  const uint8_t* base = wrapper().memory().base();
  std::vector<std::string> diffs;
  auto numbers = [&](const Value& v, const std::string& at) {
    const uint32_t h = v.handle();
    if (static_cast<uint32_t>(v.Type()) != ENGINE(sqlite3_value_type)(m, h))
      diffs.push_back(at + " type");
    if (v.Int64() != static_cast<int64_t>(ENGINE(sqlite3_value_int64)(m, h)))
      diffs.push_back(at + " int64");
    if (v.Double() != ENGINE(sqlite3_value_double)(m, h)) diffs.push_back(at + " double");
  };
  // The view, then the engine's answer to the same read.
  auto bytes = [&](const Value& v, bool text, const std::string& at) {
    const uint32_t h = v.handle();
    const std::span<const uint8_t> view =
        text ? std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(v.RawText().data()),
                                        v.RawText().size())
             : v.RawBlob();
    const uint32_t p = text ? ENGINE(sqlite3_value_text)(m, h) : ENGINE(sqlite3_value_blob)(m, h);
    const uint32_t n = p == 0 ? 0 : ENGINE(sqlite3_value_bytes)(m, h);
    if ((p == 0 ? !view.empty() : view.data() != base + p) || view.size() != n)
      diffs.push_back(at + (text ? " text" : " blob"));
  };
  auto reads = [&](const Value& v, const std::string& at, bool text_first) {
    numbers(v, at);
    bytes(v, text_first, at);
    numbers(v, at + " after 1st");
    bytes(v, !text_first, at);
    numbers(v, at + " after 2nd");
  };
  const char* exprs[] = {"i",
                         "r",
                         "s",
                         "b",
                         "zeroblob(2)",
                         "NULL",
                         "2.5",
                         "'3.5'",
                         "''",
                         "x''",
                         "CAST(s AS BLOB)",
                         "CAST(b AS TEXT)",
                         "CAST(r AS TEXT)",
                         "s || 'y'",
                         "9223372036854775807",
                         "-1e300",
                         "i + 0.5"};
  for (const bool text_first : {true, false}) {
    ASSERT_FALSE(c_->CreateFunction(
        "probe", 1, FUNCTION_NONE,
        [&](Context&, std::span<const Value> args) { reads(args[0], "argument", text_first); }));
    for (const char* e : exprs) {
      SCOPED_TRACE(std::string(e) + (text_first ? ", text first" : ", blob first"));
      auto s = Prepare(std::string("SELECT probe(") + e + "), " + e + " FROM t");
      ASSERT_TRUE(s->Step()) << s->Err().Text();
      reads(s->ColumnValue(1), "column", text_first);
      EXPECT_TRUE(diffs.empty()) << ::testing::PrintToString(diffs);
      diffs.clear();
    }
  }
}

TEST_F(ValueTest, EmptyValueRefersToNothing) {
  Value v;
  EXPECT_EQ(v.Type(), Datatype::NULL_);
  EXPECT_EQ(v.Int64(), 0);
  EXPECT_TRUE(v.RawText().empty());
  EXPECT_TRUE(v.RawBlob().empty());
  EXPECT_EQ(v.Dup().handle(), 0u);
  v.Close();
}

TEST_F(ValueTest, DupOutlivesTheRowAndCopiesOnlyBorrow) {
  auto s = Prepare("SELECT 'first' UNION ALL SELECT 'second'");
  ASSERT_TRUE(s->Step());
  Value dup = s->ColumnValue(0).Dup();
  ASSERT_TRUE(dup.owned());
  const Value copy = dup;  // borrows the same engine copy
  EXPECT_FALSE(copy.owned());
  EXPECT_EQ(copy.handle(), dup.handle());
  ASSERT_TRUE(s->Step());
  EXPECT_EQ(s->ColumnValue(0).RawText(), "second");
  EXPECT_EQ(dup.RawText(), "first");
  Value moved = std::move(dup);
  EXPECT_TRUE(moved.owned());
  EXPECT_EQ(dup.handle(), 0u);  // NOLINT(bugprone-use-after-move): moved-from is empty
  EXPECT_EQ(moved.RawText(), "first");
  moved.Close();
  EXPECT_EQ(moved.handle(), 0u);
  moved.Close();
}

// Closing a borrowed value must leave the engine's value alone: the
// statement's row, here text the engine allocated, is still readable.
TEST_F(ValueTest, CloseOfABorrowedValueFreesNothing) {
  auto s = Prepare("SELECT upper(?1), 2");
  ASSERT_FALSE(s->BindText(1, std::string(300, 'k')));
  ASSERT_TRUE(s->Step());
  Value v = s->ColumnValue(0);
  v.Close();
  EXPECT_EQ(v.handle(), 0u);
  EXPECT_EQ(s->ColumnRawText(0), std::string(300, 'K'));
  EXPECT_EQ(s->ColumnInt64(1), 2);
  EXPECT_FALSE(s->Step());
  EXPECT_FALSE(s->Err());
}

TEST_F(ValueTest, OwnedCopyAfterItsConnectionClosedIsDropped) {
  auto s = Prepare("SELECT 'x'");
  ASSERT_TRUE(s->Step());
  Value dup = s->ColumnValue(0).Dup();
  ASSERT_FALSE(s->Close());
  ASSERT_FALSE(c_->Close());
  dup.Close();
}

// A Value knows its connection by id: once the Conn is destroyed, and even
// when a new connection takes its place, it reads as the empty value and
// frees nothing.
TEST_F(ValueTest, ValuesThatOutliveTheirConnAreEmpty) {
  auto s = Prepare("SELECT 'kept', 42");
  ASSERT_TRUE(s->Step());
  Value owned = s->ColumnValue(0).Dup();
  const Value borrowed = s->ColumnValue(1);
  const Value copy = owned;
  c_.reset();
  auto other = Conn::Open(":memory:");  // may take the same memory
  ASSERT_TRUE(other);
  for (const Value* v : {static_cast<const Value*>(&owned), &borrowed, &copy}) {
    EXPECT_EQ(v->Type(), Datatype::NULL_);
    EXPECT_EQ(v->Int64(), 0);
    EXPECT_EQ(v->Double(), 0);
    EXPECT_TRUE(v->RawText().empty());
    EXPECT_TRUE(v->RawBlob().empty());
    EXPECT_EQ(v->Dup().handle(), 0u);
  }
  owned.Close();
  EXPECT_EQ(owned.handle(), 0u);
  s.reset();  // closed with the connection
}

// Engine memory grows in place: a view taken before the heap grows still
// reads the same bytes at the same address afterwards.
TEST_F(ValueTest, ViewsStayCorrectWhileEngineMemoryGrows) {
  const std::string text(100000, 'q');
  auto s = Prepare("SELECT ?1, CAST(?1 AS BLOB)");
  ASSERT_FALSE(s->BindText(1, text));
  ASSERT_TRUE(s->Step());
  const std::string_view column_text = s->ColumnRawText(0);
  const std::span<const uint8_t> column_blob = s->ColumnRawBlob(1);
  const Value v = s->ColumnValue(0);
  const std::string_view value_text = v.RawText();
  const uint8_t* base = wrapper().memory().base();
  const uint64_t size = wrapper().memory().size();

  const internal::Ptr_t big = wrapper().New(64 << 20);
  ASSERT_GT(wrapper().memory().size(), size);
  EXPECT_EQ(wrapper().memory().base(), base);
  std::memset(wrapper().memory().Bytes(big, 64 << 20).data(), 'z', 64 << 20);

  EXPECT_EQ(column_text, text);
  EXPECT_EQ(AsString(column_blob), text);
  EXPECT_EQ(value_text, text);
  EXPECT_EQ(s->ColumnRawText(0).data(), column_text.data());
  wrapper().Free(big);
}

// Assignment lets go of what the target held first: a copy assigned borrows
// the source's value, a move takes it over, ownership and all.
TEST_F(ValueTest, AssignmentReplacesWhatTheTargetHeld) {
  auto s = Prepare("SELECT 'a', 'b'");
  ASSERT_TRUE(s->Step());
  Value owner = s->ColumnValue(0).Dup();
  Value target = s->ColumnValue(1).Dup();
  target = owner;
  EXPECT_FALSE(target.owned());
  EXPECT_EQ(target.RawText(), "a");
  target = target;  // NOLINT(misc-redundant-expression): self-assignment changes nothing
  EXPECT_EQ(target.RawText(), "a");
  Value other = s->ColumnValue(1).Dup();
  other = std::move(owner);
  EXPECT_TRUE(other.owned());
  EXPECT_EQ(other.RawText(), "a");
  EXPECT_EQ(owner.handle(), 0u);  // NOLINT(bugprone-use-after-move): moved-from is empty
  Value& same = other;
  other = std::move(same);
  EXPECT_EQ(other.RawText(), "a");
  EXPECT_TRUE(other.owned());
}

}  // namespace
}  // namespace orvak
