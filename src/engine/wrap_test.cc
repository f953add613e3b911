
/*
 * Checks the engine heap behind a Wrapper, the arena that carves small blocks out of one heap
 * block, and closing. The fixture gives each test a new wrapper, so heap use and arena offsets
 * start afresh. Heap figures are asked of the engine itself, and the bytes are reached through
 * memory().
 */
#include "engine/wrap.h"

#include <gtest/gtest.h>

#include "engine/instance.h"

namespace orvak::internal {
namespace {

class WrapperTest : public ::testing::Test {
 protected:
  std::unique_ptr<Wrapper> w_ = createWrapper(0);
};

TEST_F(WrapperTest, NewStringOfEmptyTextIsOneNul) {
  const Ptr_t p = w_->NewString("");
  ASSERT_NE(p, 0u);
  EXPECT_EQ(w_->memory().Read(p), 0);
  EXPECT_GE(ENGINE(sqlite3_msize)(w_->Module(), p), 1u);
  w_->Free(p);
  w_->Free(0);
  EXPECT_EQ(w_->New(0), 0u);
}

TEST_F(WrapperTest, ExhaustedEngineHeapIsAFault) {
  try {
    (void)w_->New(uint64_t{1} << 40);
    FAIL();
  } catch (const InternalError& e) {
    EXPECT_STREQ(e.what(), "sqlite3: out of memory");
  }
}

TEST_F(WrapperTest, ArenaAlignsAndFallsBackToTheHeap) {
  Arena a = w_->NewArena();
  {
    auto mark = a.Take();
    a.set_next(4);
    EXPECT_EQ(a.New(8), a.base() + 8);
    a.set_next(5);
    // For a 3-byte block, 5 is rounded up to 8, and the block then ends at 11.
    EXPECT_EQ(a.New(3), a.base() + 8);
    EXPECT_EQ(a.next(), 11);
    {
      auto inner = a.Take();
      // Too big for the space left in the arena, so the block comes from the engine heap.
      const Ptr_t big = a.New(5000);
      EXPECT_TRUE(big < a.base() || big >= a.base() + Arena::kSize);
      w_->memory().WriteString(a.String("xyz"), "abc");
    }
    EXPECT_EQ(a.next(), 11);  // the inner mark restored it
  }
  EXPECT_EQ(a.next(), 0);
}

TEST_F(WrapperTest, ArenaOverflowBlocksAreFreedByTheMark) {
  Arena a = w_->NewArena();
  const int64_t before = static_cast<int64_t>(ENGINE(sqlite3_memory_used)(w_->Module()));
  {
    auto mark = a.Take();
    for (int i = 0; i < 10; ++i) (void)a.New(100000);
    // Ten blocks of 100000 bytes make 1000000; the bound leaves some slack below that.
    EXPECT_GT(static_cast<int64_t>(ENGINE(sqlite3_memory_used)(w_->Module())), before + 900000);
  }
  EXPECT_EQ(static_cast<int64_t>(ENGINE(sqlite3_memory_used)(w_->Module())), before);
}

TEST_F(WrapperTest, CloseEmptiesTheWrapper) {
  EXPECT_FALSE(w_->Close());
  EXPECT_EQ(w_->Module(), nullptr);
  EXPECT_FALSE(w_->Close());
}

TEST(CreateWrapperTest, MemoryLimitBoundsTheEngine) {
  auto w = createWrapper(64);
  // 64 pages of 64 KiB are 4 MiB, so the 5 MiB request must fault while 1 MiB fits.
  EXPECT_EQ(w->memory().max(), 64);
  EXPECT_THROW((void)w->New(5 << 20), InternalError);  // more than 4 MiB can never fit
  const Ptr_t p = w->New(1 << 20);
  EXPECT_NE(p, 0u);
  w->Free(p);
}

}  // namespace
}  // namespace orvak::internal
