#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include <gtest/gtest.h>

#include "engine/instance.h"
#include "engine/mmap.h"
#include "util/temp_dir.h"

namespace orvak::internal {
namespace {

class MapRegionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fd_ = open(dir_.File("f").c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(fd_, 0);
    ASSERT_EQ(ftruncate(fd_, 1 << 20), 0);
    ASSERT_EQ(pwrite(fd_, "abc", 3, 98304 + 5), 3);
  }
  void TearDown() override { close(fd_); }

  testing::TempDir dir_;
  std::unique_ptr<Wrapper> w_ = createWrapper(0);
  int fd_ = -1;
};

TEST_F(MapRegionTest, PlacesTheFileInsideCommittedEngineMemory) {
  auto r = MapRegion(*w_, fd_, 98304, 32768, false, 4096);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  MappedRegion& m = **r;
  EXPECT_TRUE(m.used);
  EXPECT_EQ(m.ptr, m.base);
  EXPECT_EQ(m.size, 32768u);
  EXPECT_EQ(m.addr, w_->memory().base() + m.base);
  EXPECT_LE(uint64_t{m.base} + m.size, w_->memory().committed());
  // The engine sees the file's bytes at the region's address, and its
  // writes reach the file.
  EXPECT_EQ(std::memcmp(w_->memory().Bytes(m.ptr + 5, 3).data(), "abc", 3), 0);
  w_->memory().Write(m.ptr, 'z');
  char c = 0;
  ASSERT_EQ(pread(fd_, &c, 1, 98304), 1);
  EXPECT_EQ(c, 'z');

  // The engine heap keeps working around the block, and the memory can grow.
  const Ptr_t big = w_->New(64 << 20);
  EXPECT_EQ(w_->memory().Read(m.ptr), 'z');
  w_->Free(big);

  ASSERT_TRUE(m.Unmap().ok());
  EXPECT_FALSE(m.used);
  EXPECT_EQ(w_->memory().Read(m.ptr), 0);
}

TEST_F(MapRegionTest, OddOffsetsAndFailuresKeepBlocksReusable) {
  // A region that starts inside a page maps from the page's start.
  auto r = MapRegion(*w_, fd_, 98304 + 4096 / 2, 1000, true, 4096);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ((*r)->ptr, (*r)->base + 2048);
  EXPECT_EQ((*r)->size, 4096u);
  ASSERT_TRUE((*r)->Unmap().ok());

  // A failing mapping leaves its block free, and the next mapping of that
  // length takes it.
  const size_t n = w_->regions().size();
  auto bad = MapRegion(*w_, -1, 0, 32768, false, 4096);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().errnum(), EBADF);
  EXPECT_EQ(w_->regions().size(), n + 1);
  EXPECT_FALSE(w_->regions().back()->used);
  auto good = MapRegion(*w_, fd_, 0, 32768, false, 4096);
  ASSERT_TRUE(good.has_value());
  EXPECT_EQ(w_->regions().size(), n + 1);
  ASSERT_TRUE((*good)->Unmap().ok());
}

TEST_F(MapRegionTest, ExhaustedEngineHeapIsAFault) {
  try {
    (void)newRegion(*w_, 0xFFFF0000u, 4096);
    FAIL();
  } catch (const InternalError& e) {
    EXPECT_STREQ(e.what(), "sqlite3: out of memory");
    EXPECT_NE(dynamic_cast<const OutOfMemoryError*>(&e), nullptr);
  }
}

}  // namespace
}  // namespace orvak::internal
