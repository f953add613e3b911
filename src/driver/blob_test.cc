/*
 * Drives incremental blob reads and writes against an in-memory table with one large and one tiny
 * value, made anew for each test. The large value forces transfers to be split into pieces, and
 * the tiny one makes the bounds easy to cross. Further tests follow a handle through its life:
 * moved to another row, expired by an update or a failed Reopen, closed by hand, or closed by the
 * connection's destructor.
 */
#include "orvak/blob.h"

#include <numeric>
#include <vector>

#include <gtest/gtest.h>

#include "orvak/conn.h"
#include "util/conn_testing.h"

namespace orvak {
namespace {

class BlobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    c_ = OpenMemory();
    ASSERT_TRUE(c_);
    // Row 1 holds 200000 zero bytes, more than three pieces of 64 KiB; row 2 holds the three bytes
    // "ABC".
    ASSERT_FALSE(
        c_->Exec("CREATE TABLE f(id INTEGER PRIMARY KEY, data BLOB);"
                 "INSERT INTO f VALUES (1, zeroblob(200000)), (2, x'414243')"));
  }
  std::unique_ptr<Conn> c_;
};

TEST_F(BlobTest, WritesAndReadsLargeValuesInPlace) {
  auto b = Blob::Open(*c_, "main", "f", "data", 1, true);
  ASSERT_TRUE(b) << b.error().Text();
  EXPECT_EQ((*b)->Size(), 200000);
  std::vector<uint8_t> data(150000);
  std::iota(data.begin(), data.end(), uint8_t{0});
  ASSERT_FALSE((*b)->Write(data, 40000));
  std::vector<uint8_t> back(150000);
  ASSERT_FALSE((*b)->Read(back, 40000));
  EXPECT_EQ(back, data);
  ASSERT_FALSE((*b)->Close());
  // substr counts from 1, so 40001 is byte offset 40000, where the written pattern starts with 0,
  // 1, 2. The length shows that the write did not resize the value.
  EXPECT_EQ(QueryText(*c_, "SELECT hex(substr(data, 40001, 3)), length(data) FROM f WHERE id = 1"),
            "000102|200000\n");
}

TEST_F(BlobTest, ReopenMovesToAnotherRowAndBoundsAreChecked) {
  auto b = Blob::Open(*c_, "main", "f", "data", 1, false);
  ASSERT_TRUE(b);
  ASSERT_FALSE((*b)->Reopen(2));
  EXPECT_EQ((*b)->Size(), 3);
  std::vector<uint8_t> out(3);
  ASSERT_FALSE((*b)->Read(out, 0));
  EXPECT_EQ(std::string(out.begin(), out.end()), "ABC");
  std::vector<uint8_t> big(4);
  EXPECT_TRUE((*b)->Read(big, 0).Is(ErrorCode::ERROR));
  EXPECT_TRUE((*b)->Read(out, -1).Is(ErrorCode::ERROR));
  // Three bytes at offset 0 fit, so the refusal comes from the blob having been opened read-only.
  EXPECT_TRUE((*b)->Write(out, 0).Is(ErrorCode::READONLY));
  EXPECT_TRUE((*b)->Reopen(99).Is(ErrorCode::ERROR));
}

TEST_F(BlobTest, OpenFailuresAndExpiry) {
  EXPECT_TRUE(Blob::Open(*c_, "main", "f", "data", 99, false).error().Is(ErrorCode::ERROR));
  EXPECT_TRUE(Blob::Open(*c_, "main", "nope", "data", 1, false).error().Is(ErrorCode::ERROR));
  auto b = Blob::Open(*c_, "main", "f", "data", 2, false);
  ASSERT_TRUE(b);
  // Changing the row by SQL expires the open handle, even though one byte would fit in both the
  // old and the new value.
  ASSERT_FALSE(c_->Exec("UPDATE f SET data = x'00' WHERE id = 2"));
  std::vector<uint8_t> out(1);
  EXPECT_TRUE((*b)->Read(out, 0).Is(ErrorCode::ABORT));
}

// A failed Reopen leaves the handle without a row: its reads and writes
// within the old value fail with ABORT, as blob.h and SQLite say; past its
// end with ERROR; its size is 0.
TEST_F(BlobTest, AFailedReopenExpiresTheHandle) {
  for (bool writable : {false, true}) {
    SCOPED_TRACE(writable ? "writable" : "read-only");
    auto b = Blob::Open(*c_, "main", "f", "data", 2, writable);
    ASSERT_TRUE(b);
    EXPECT_TRUE((*b)->Reopen(99).Is(ErrorCode::ERROR));
    EXPECT_EQ((*b)->Size(), 0);
    std::vector<uint8_t> out(2);
    // Size is 0 now, so this read fails the bounds check, and the engine's own answer tells the
    // lost row (ABORT) from a bad range (ERROR).
    EXPECT_TRUE((*b)->Read(out, 0).Is(ErrorCode::ABORT)) << (*b)->Read(out, 0).Text();
    EXPECT_TRUE((*b)->Write(out, 1).Is(ErrorCode::ABORT)) << (*b)->Write(out, 1).Text();
    EXPECT_TRUE((*b)->Read(out, 2).Is(ErrorCode::ERROR));
    EXPECT_TRUE((*b)->Read(out, -1).Is(ErrorCode::ERROR));
    // Row 1 exists, but an expired handle cannot be moved back onto a row; it can only be closed.
    EXPECT_TRUE((*b)->Reopen(1).Is(ErrorCode::ABORT));
    EXPECT_FALSE((*b)->Close());
  }
}

TEST_F(BlobTest, AnOpenBlobKeepsTheConnectionOpenUntilItCloses) {
  auto b = Blob::Open(*c_, "main", "f", "data", 2, false);
  ASSERT_TRUE(b);
  EXPECT_TRUE(c_->Close().Is(ErrorCode::BUSY));
  ASSERT_FALSE((*b)->Close());
  // The closed handle is tested before the length, so even an empty read is MISUSE.
  EXPECT_TRUE((*b)->Read(std::span<uint8_t>(), 0).Is(ErrorCode::MISUSE));
  ASSERT_FALSE(c_->Close());
}

TEST_F(BlobTest, DestroyingTheConnectionClosesItsBlobs) {
  auto b = Blob::Open(*c_, "main", "f", "data", 2, false);
  ASSERT_TRUE(b);
  // The destructor closes the blob and sets its handle to 0, so the calls below return without
  // using the destroyed connection.
  c_.reset();
  EXPECT_EQ((*b)->Size(), 0);
  EXPECT_TRUE((*b)->Reopen(1).Is(ErrorCode::MISUSE));
}

}  // namespace
}  // namespace orvak
