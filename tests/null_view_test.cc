// Empty texts given as views without data (std::string_view(), a view of
// an empty buffer's null data): found by the base64 fuzz harness under
// UBSan, which saw memcpy handed a null source when such a text was copied
// into engine memory. Each must behave as the empty text it is.
#include <string_view>

#include <gtest/gtest.h>

#include "orvak/conn.h"
#include "orvak/stmt.h"
#include "util/conn_testing.h"

namespace orvak {
namespace {

TEST(NullView, EmptyTextWithoutDataBindsTheEmptyText) {
  auto c = OpenMemory();
  ASSERT_NE(c, nullptr);
  auto p = c->Prepare("SELECT typeof(?1), length(?1), ?1 = ''");
  ASSERT_TRUE(p.has_value());
  ASSERT_TRUE(p->stmt->BindText(1, std::string_view()).ok());
  ASSERT_TRUE(p->stmt->Step());
  EXPECT_EQ(p->stmt->ColumnRawText(0), "text");
  EXPECT_EQ(p->stmt->ColumnInt(1), 0);
  EXPECT_EQ(p->stmt->ColumnInt(2), 1);
  ASSERT_TRUE(p->stmt->Close().ok());
}

TEST(NullView, EmptySQLWithoutDataIsNoStatement) {
  auto c = OpenMemory();
  ASSERT_NE(c, nullptr);
  EXPECT_TRUE(c->Exec(std::string_view()).ok());
  auto p = c->Prepare(std::string_view());
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->stmt, nullptr);
}

}  // namespace
}  // namespace orvak
