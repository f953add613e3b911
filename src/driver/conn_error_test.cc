// Engine errors as error values (conn_error.cc).
#include <memory>

#include <gtest/gtest.h>

#include "driver/conn_state.h"
#include "orvak/conn.h"
#include "orvak/error.h"
#include "orvak/stmt.h"

namespace orvak {
namespace {

// Errors as the engine reports them, through errorFor.
class ErrorForTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = Conn::Open(":memory:");
    ASSERT_TRUE(c) << c.error().Text();
    conn_ = std::move(*c);
    ASSERT_FALSE(conn_->Exec("CREATE TABLE t(x UNIQUE)"));
  }
  std::unique_ptr<Conn> conn_;
};

TEST_F(ErrorForTest, UniqueConstraintKeepsTheEngineMessage) {
  ASSERT_FALSE(conn_->Exec("INSERT INTO t VALUES (1)"));
  const Error err = conn_->Exec("INSERT INTO t VALUES (1)");
  EXPECT_EQ(err.kind(), Error::Kind::kRecord);
  EXPECT_EQ(err.Text(), "sqlite3: constraint failed: UNIQUE constraint failed: t.x");
  EXPECT_TRUE(err.Is(ErrorCode::CONSTRAINT));
  EXPECT_TRUE(err.Is(ExtendedErrorCode::CONSTRAINT_UNIQUE));
  EXPECT_FALSE(err.Is(ExtendedErrorCode::CONSTRAINT_CHECK));
}

TEST_F(ErrorForTest, CodeTextIsNotRepeatedAndNotAnErrorIsDropped) {
  Conn& c = *conn_;
  // The engine's message for a plain code is its own text: nothing remains.
  const Error bare = internal::errorFor(c, 0, 5);
  EXPECT_EQ(bare.kind(), Error::Kind::kExtendedCode);
  EXPECT_EQ(bare.Text(), "sqlite3: database is locked");
  // The connection's message is "not an error" after a success.
  ASSERT_FALSE(c.Exec("SELECT 1"));
  const Error dropped = internal::ErrorOf(c, 5);
  EXPECT_EQ(dropped.kind(), Error::Kind::kExtendedCode);
}

TEST_F(ErrorForTest, SyntaxErrorCarriesTheSqlTail) {
  const Error err = conn_->Exec("SELECT x FROM t WHERE x = 1 2");
  EXPECT_TRUE(err.Is(ErrorCode::ERROR));
  EXPECT_EQ(err.sql(), "2");
  EXPECT_EQ(err.Text(), "sqlite3: SQL logic error: near \"2\": syntax error");
}

TEST_F(ErrorForTest, ExecPlacesTheTailInTheStatementThatFailed) {
  const Error err = conn_->Exec("SELECT 1;\n  SELECT x FROM t WHERE x = 1 2; SELECT 3");
  EXPECT_EQ(err.sql(), "2; SELECT 3");
  EXPECT_EQ(err.Text(), "sqlite3: SQL logic error: near \"2\": syntax error");
  // Statements before the failing one ran; none after it did.
  const Error dup =
      conn_->Exec("INSERT INTO t VALUES (1); INSERT INTO t VALUES (1); INSERT INTO t VALUES (2)");
  EXPECT_TRUE(dup.Is(ExtendedErrorCode::CONSTRAINT_UNIQUE)) << dup.Text();
  // A failure while running has no place in the text: the error carries the
  // statement's text, from its start.
  EXPECT_EQ(dup.sql(), " INSERT INTO t VALUES (1); INSERT INTO t VALUES (2)");
  auto p = conn_->Prepare("SELECT count(*) FROM t");
  ASSERT_TRUE(p && p->stmt->Step());
  EXPECT_EQ(p->stmt->ColumnInt64(0), 1);
}

TEST_F(ErrorForTest, EngineOutOfMemoryIsAFault) {
  for (Res_t rc : {7, 3082}) {
    try {
      (void)internal::ErrorOf(*conn_, rc);
      FAIL() << rc;
    } catch (const InternalError& e) {
      EXPECT_STREQ(e.what(), "sqlite3: out of memory");
      EXPECT_NE(dynamic_cast<const OutOfMemoryError*>(&e), nullptr);
    }
  }
}

}  // namespace
}  // namespace orvak
