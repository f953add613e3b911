/*
 * Checks how the handle table numbers, reuses and closes its entries, with one plain kind of
 * object and one that counts its closes. Each test builds its own table, so handles start again at
 * 0xFFFFFFFF. An Error is true only when it holds one: EXPECT_FALSE on Del means success.
 */
#include "engine/handles.h"

#include <gtest/gtest.h>

namespace orvak::internal {
namespace {

struct Plain : HandleObject {};

// The count lives in the test, so it can be read after the table has destroyed the object.
struct Closing : HandleObject, Closer {
  explicit Closing(int* closed, Error result = {}) : closed_(closed), result_(std::move(result)) {}
  Error Close() override {
    ++*closed_;
    return result_;
  }
  int* closed_;
  Error result_;
};

TEST(HandleTableTest, HandlesAreTheComplementOfTheIndex) {
  HandleTable t;
  EXPECT_EQ(t.Add(std::make_unique<Plain>()), 0xFFFFFFFFu);
  EXPECT_EQ(t.Add(std::make_unique<Plain>()), 0xFFFFFFFEu);
  EXPECT_EQ(t.Get(0), nullptr);
  EXPECT_FALSE(t.Del(0));
  EXPECT_EQ(t.size(), 2u);
  // ~0xFFFFFFF0 is index 15, past the two entries.
  EXPECT_THROW((void)t.Get(0xFFFFFFF0u), InternalError);
  EXPECT_THROW((void)t.Add(nullptr), InternalError);
}

TEST(HandleTableTest, DeletingTheLastEntryShortensTheTable) {
  HandleTable t;
  (void)t.Add(std::make_unique<Plain>());
  const Handle h = t.Add(std::make_unique<Plain>());
  EXPECT_FALSE(t.Del(h));
  EXPECT_EQ(t.size(), 1u);
  // The last entry is dropped rather than counted as free, so the next append gets index 1 again.
  EXPECT_EQ(t.deleted(), 0u);
  EXPECT_EQ(t.Add(std::make_unique<Plain>()), h);
}

TEST(HandleTableTest, InnerEntriesAreReusedOnlyWhenFreedOutnumberSpareRoom) {
  HandleTable t;
  std::vector<Handle> hs;
  for (int i = 0; i < 3; ++i) hs.push_back(t.Add(std::make_unique<Plain>()));
  EXPECT_FALSE(t.Del(hs[0]));
  EXPECT_EQ(t.deleted(), 1u);
  // Capacity 4 with 3 entries leaves room for one append: that comes first.
  const Handle appended = t.Add(std::make_unique<Plain>());
  EXPECT_EQ(appended, ~Handle{3});
  // Now the table is full and one entry is free: it is reused.
  EXPECT_EQ(t.Add(std::make_unique<Plain>()), hs[0]);
  EXPECT_EQ(t.deleted(), 0u);
}

TEST(HandleTableTest, CloseableObjectsAreClosedOnDeleteAndOnCloseAll) {
  HandleTable t;
  int closed = 0;
  const Handle h = t.Add(std::make_unique<Closing>(&closed, ErrorCode::IOERR));
  (void)t.Add(std::make_unique<Plain>());
  (void)t.Add(std::make_unique<Closing>(&closed, ErrorCode::BUSY));
  (void)t.Add(std::make_unique<Closing>(&closed, ErrorCode::FULL));
  EXPECT_TRUE(t.Del(h).Is(ErrorCode::IOERR));
  EXPECT_EQ(closed, 1);
  EXPECT_TRUE(t.CloseAll().Is(ErrorCode::BUSY));  // the first error, in index order
  // BUSY does not end the walk: the FULL object is closed too, and the deleted one not again, so 1
  // + 2 = 3.
  EXPECT_EQ(closed, 3);
  EXPECT_EQ(t.size(), 0u);
}

}  // namespace
}  // namespace orvak::internal
