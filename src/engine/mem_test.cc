#include "engine/mem.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/wait.h>

namespace orvak::internal {
namespace {

// Whether the page holding p is readable and writable, as the kernel's map
// of this process says.
bool Accessible(const uint8_t* p) {
  std::ifstream maps("/proc/self/maps");
  const auto a = reinterpret_cast<uintptr_t>(p);
  for (std::string line; std::getline(maps, line);) {
    unsigned long lo = 0, hi = 0;
    char perms[5] = {};
    if (std::sscanf(line.c_str(), "%lx-%lx %4s", &lo, &hi, perms) == 3 && a >= lo && a < hi)
      return perms[0] == 'r' && perms[1] == 'w';
  }
  return false;
}

// Whether the page holding p is a mapped file's, as the kernel's map of this
// process says.
bool ShowsAFile(const uint8_t* p) {
  std::ifstream maps("/proc/self/maps");
  const auto a = reinterpret_cast<uintptr_t>(p);
  for (std::string line; std::getline(maps, line);) {
    unsigned long lo = 0, hi = 0, inode = 0;
    if (std::sscanf(line.c_str(), "%lx-%lx %*s %*s %*s %lu", &lo, &hi, &inode) == 3 && a >= lo &&
        a < hi)
      return inode != 0;
  }
  return false;
}

TEST(MemoryTest, FirstGrowthReservesMaxAndCommitsWhatIsAskedFor) {
  Memory m;
  EXPECT_EQ(m.Grow(5, 65536), 0);
  EXPECT_EQ(m.size(), 327680u);
  // By default, the largest memory the engine can address.
  EXPECT_EQ(m.capacity(), 65535u * 65536);
  EXPECT_GE(m.committed(), m.size());
  EXPECT_EQ(m.Grow(0, 65536), 5);  // reports, changes nothing
  EXPECT_EQ(m.size(), 327680u);
  Memory limited(4096);
  EXPECT_EQ(limited.Grow(5, 65536), 0);
  EXPECT_EQ(limited.capacity(), 268435456u);
}

TEST(MemoryTest, DefaultGrowsToTheLargestAddressableSizeAndNoFurther) {
  Memory m;
  ASSERT_EQ(m.Grow(5, 65536), 0);
  // 4 GiB would not fit the runtime's 32-bit size: the engine's own ceiling
  // of 65536 pages is one page too many.
  EXPECT_EQ(m.Grow(65536 - 5, 65536), -1);
  EXPECT_EQ(m.Grow(65535 - 5, 65536), 5);
  EXPECT_EQ(m.size(), 65535u * 65536);
  EXPECT_EQ(m.Slice().pages, 65535u);
  m.Write(static_cast<Ptr_t>(m.size() - 1), 7);  // the last byte is there
  EXPECT_EQ(m.Read(static_cast<Ptr_t>(m.size() - 1)), 7);
  EXPECT_EQ(m.Grow(1, 65536), -1);
}

TEST(MemoryTest, LimitsBeyondTheAddressableSizeNeitherWrapNorPassTheReservation) {
  // 2^48 pages overflow a byte count: the capacity stays the largest memory.
  Memory m(int64_t{1} << 48);
  ASSERT_EQ(m.Grow(5, 65536), 0);
  EXPECT_EQ(m.capacity(), 65535u * 65536);
  Memory small(16);
  ASSERT_EQ(small.Grow(5, 65536), 0);
  small.set_max(int64_t{1} << 48);
  EXPECT_EQ(small.capacity(), 65535u * 65536);
  EXPECT_EQ(small.Grow(100, 65536), 5);
  EXPECT_EQ(small.Grow(int64_t{1} << 62, 65536), -1);  // no overflow, no growth
  EXPECT_EQ(small.Grow(INT64_MAX, INT64_MAX), -1);
  EXPECT_EQ(small.size(), 105u * 65536);
}

TEST(MemoryTest, GrowZeroMakesTheReservation) {
  Memory m;
  EXPECT_EQ(m.Grow(0, 65536), 0);
  EXPECT_NE(m.base(), nullptr);
  EXPECT_EQ(m.size(), 0u);
}

TEST(MemoryTest, GrowthStopsExactlyAtMax) {
  Memory m(8);
  EXPECT_EQ(m.Grow(8, 65536), 0);
  EXPECT_EQ(m.Grow(1, 65536), -1);
  EXPECT_EQ(m.size(), 8u * 65536);
  EXPECT_EQ(m.Grow(-1, 65536), -1);  // shrinking is not offered
  Memory capped(100);
  EXPECT_EQ(capped.Grow(10, 5), -1);  // the caller's own ceiling holds too
}

TEST(MemoryTest, GrowthMakesExactlyTheNewSizeAccessible) {
  // Accessible slack past the size would let an engine access there go
  // unnoticed (trap_test.cc makes the accesses themselves).
  Memory m;
  ASSERT_EQ(m.Grow(64, 65536), 0);
  EXPECT_TRUE(Accessible(m.base() + m.size() - 1));
  EXPECT_FALSE(Accessible(m.base() + m.size()));
  ASSERT_EQ(m.Grow(1, 65536), 64);
  EXPECT_TRUE(Accessible(m.base() + m.size() - 1));
  EXPECT_FALSE(Accessible(m.base() + m.size()));
  EXPECT_FALSE(Accessible(m.base() + m.size() + 8 * 65536));
}

TEST(MemoryTest, GrowthNeverMovesTheBase) {
  Memory m;
  ASSERT_EQ(m.Grow(5, 65536), 0);
  uint8_t* base = m.base();
  m.Write32(1000, 0xdeadbeef);
  ASSERT_GE(m.Grow(1000, 65536), 0);
  EXPECT_EQ(m.base(), base);
  EXPECT_EQ(m.Read32(1000), 0xdeadbeefu);
}

TEST(MemoryTest, AccessorsRoundTripLittleEndian) {
  Memory m;
  ASSERT_EQ(m.Grow(1, 65536), 0);
  m.Write64(8, 0x0102030405060708ull);
  EXPECT_EQ(m.Read(8), 0x08);
  EXPECT_EQ(m.Read32(8), 0x05060708u);
  EXPECT_EQ(m.Read64(8), 0x0102030405060708ull);
  m.WriteFloat64(16, -2.5);
  EXPECT_EQ(m.ReadFloat64(16), -2.5);
  m.WriteBool(24, true);
  EXPECT_EQ(m.Read32(24), 1u);
  m.Write32(24, 7);
  EXPECT_TRUE(m.ReadBool(24));
  EXPECT_EQ(m.Bytes(8, 8).data(), m.base() + 8);
}

TEST(MemoryTest, BadAddressesAreInternalFaults) {
  Memory m;
  ASSERT_EQ(m.Grow(1, 65536), 0);
  try {
    (void)m.Read32(0);
    FAIL();
  } catch (const InternalError& e) {
    EXPECT_STREQ(e.what(), "sqlite3: invalid memory address or null pointer dereference");
  }
  EXPECT_THROW((void)m.Read32(65533), InternalError);  // straddles the end
  EXPECT_THROW((void)m.Bytes(65000, 1000), InternalError);
  EXPECT_NO_THROW((void)m.Bytes(65000, 536));
}

TEST(MemoryTest, ReadStringLimits) {
  Memory m;
  ASSERT_EQ(m.Grow(1, 65536), 0);
  m.WriteString(100, "abcd");               // NUL at offset 4
  EXPECT_EQ(m.ReadString(100, 5), "abcd");  // NUL at maxlen - 1
  try {
    (void)m.ReadString(100, 4);  // NUL at maxlen
    FAIL();
  } catch (const InternalError& e) {
    EXPECT_STREQ(e.what(), "sqlite3: missing NUL terminator");
  }
  EXPECT_EQ(m.ReadString(100, 0), "");
  EXPECT_EQ(m.ReadString(100, -1), "");
  EXPECT_THROW((void)m.ReadString(0, 10), InternalError);
  for (uint32_t p = 65530; p < 65536; ++p) m.Write(p, 'x');  // no NUL before the end
  EXPECT_THROW((void)m.ReadString(65530, 1000), InternalError);
}

TEST(MemoryTest, CloseReleasesAndCanRepeat) {
  Memory m;
  ASSERT_EQ(m.Grow(5, 65536), 0);
  EXPECT_FALSE(m.Close());
  EXPECT_EQ(m.base(), nullptr);
  EXPECT_EQ(m.size(), 0u);
  EXPECT_FALSE(m.Close());
}

}  // namespace
}  // namespace orvak::internal

namespace orvak::internal {
namespace {

TEST(MemoryTest, AReusedReservationStartsAllZero) {
  uint8_t* first = nullptr;
  {
    Memory m;
    ASSERT_EQ(m.Grow(5, 65536), 0);
    first = m.base();
    for (uint32_t p = 8; p < m.size(); p += 4096) m.Write32(p, 0xffffffff);
    EXPECT_FALSE(m.Close(/*reusable=*/true));
  }
  Memory m;
  ASSERT_EQ(m.Grow(5, 65536), 0);
  EXPECT_EQ(m.base(), first);  // the spare was taken
  for (uint32_t p = 8; p < m.size(); p += 4096) ASSERT_EQ(m.Read32(p), 0u) << p;
  EXPECT_FALSE(Accessible(m.base() + m.size()));
  Memory small(2);  // a spare larger than the capacity is cut down to it
  EXPECT_FALSE(m.Close(true));
  ASSERT_EQ(small.Grow(2, 65536), 0);
  EXPECT_EQ(small.Grow(1, 65536), -1);
  EXPECT_LE(small.committed(), small.capacity());
  EXPECT_FALSE(Accessible(small.base() + small.size()));
}

TEST(MemoryTest, AReusedReservationIsAccessibleOnlyUpToItsNewSize) {
  uint8_t* first = nullptr;
  {
    Memory m;
    ASSERT_EQ(m.Grow(20, 65536), 0);  // 1.25 MiB for the next owner to keep
    first = m.base();
    EXPECT_FALSE(m.Close(/*reusable=*/true));
  }
  Memory m;
  ASSERT_EQ(m.Grow(5, 65536), 0);
  ASSERT_EQ(m.base(), first);
  EXPECT_GE(m.committed(), 20u * 65536);  // the pages are kept
  EXPECT_TRUE(Accessible(m.base() + m.size() - 1));
  EXPECT_FALSE(Accessible(m.base() + m.size()));
  EXPECT_FALSE(Accessible(m.base() + 19 * 65536));
  ASSERT_EQ(m.Grow(10, 65536), 5);  // growing into them makes them accessible, still zero
  EXPECT_EQ(m.Read32(14 * 65536), 0u);
  EXPECT_FALSE(Accessible(m.base() + m.size()));
}

// What decides whether a released reservation is kept is the pages it holds
// of its own, not its size: one grown to 40 MiB that wrote 40 pages is kept
// and comes back as zeros; one that wrote 12 MiB is given back to the system.
TEST(MemoryTest, AReservationIsKeptForThePagesItHoldsNotForItsSize) {
  // Every spare is taken first: a memory's reservation is then new, with
  // nothing committed, unless the one released last was kept.
  std::vector<std::unique_ptr<Memory>> taken(70);
  for (auto& t : taken) {
    t = std::make_unique<Memory>();
    ASSERT_EQ(t->Grow(1, 65536), 0);
  }
  constexpr int64_t kPages = (40 << 20) / kWasmPage;
  {
    Memory m;
    ASSERT_EQ(m.Grow(kPages, 65536), 0);
    for (uint32_t p = 8; p < m.size(); p += 1 << 20) m.Write32(p, 0xffffffff);
    EXPECT_FALSE(m.Close(/*reusable=*/true));
  }
  {
    Memory m;
    ASSERT_EQ(m.Grow(0, 65536), 0);
    EXPECT_GE(m.committed(), uint64_t{kPages} * kWasmPage) << "the reservation was not kept";
    ASSERT_EQ(m.Grow(kPages, 65536), 0);
    for (uint32_t p = 8; p < m.size(); p += 1 << 20) ASSERT_EQ(m.Read32(p), 0u) << p;
    // Past the part kept for an engine's deep stack, which is given back to
    // the system rather than cleared.
    std::memset(m.base() + (8 << 20), 0xff, 12 << 20);
    EXPECT_FALSE(m.Close(true));
  }
  Memory m;
  ASSERT_EQ(m.Grow(0, 65536), 0);
  EXPECT_EQ(m.committed(), 0u) << "a reservation holding 12 MiB of its own was kept";
}

}  // namespace
}  // namespace orvak::internal

namespace orvak::internal {
namespace {

// A memory started from an image reads exactly as the image, whether its
// reservation is new or one whose last owner wrote over all of it and grew
// it; the pages beyond the image read as zeros. A reservation that comes back
// holding an image is never handed to a memory that is to start from zeros.
// A forked child learns which pages its memories wrote from its own page
// map, not from the one its parent opened: the parent has none of the
// child's new reservations, so its map would call every page unwritten.
TEST(MemoryTest, AForkedChildReusesOnlyCleanReservations) {
  {
    Memory m;  // the parent has looked at its page map
    ASSERT_EQ(m.Grow(5, 65536), 0);
    m.Write32(8, 1);
    EXPECT_FALSE(m.Close(/*reusable=*/true));
  }
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    constexpr int kHeld = 12;  // more than the spares the parent left
    bool ok = true;
    {
      std::vector<std::unique_ptr<Memory>> held(kHeld);
      for (auto& m : held) {
        m = std::make_unique<Memory>();
        ok = ok && m->Grow(5, 65536) == 0;
        if (ok) std::memset(m->base(), 0xff, m->size());
      }
      for (auto& m : held) ok = ok && !m->Close(true);
    }
    for (int i = 0; ok && i < kHeld; ++i) {
      Memory m;
      ok = m.Grow(5, 65536) == 0;
      for (uint32_t p = 8; ok && p < m.size(); p += 8) ok = m.Read64(p) == 0;
    }
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "a reused memory kept bytes in the child";
}

TEST(MemoryImageTest, AMemoryStartedFromAnImageReadsExactlyAsIt) {
  std::vector<uint8_t> want;
  static const MemoryImage* image = nullptr;  // kept for the process: spares refer to it
  uint8_t* first = nullptr;
  {
    Memory m;
    ASSERT_EQ(m.Grow(2, 65536), 0);
    m.Write32(8, 0x01020304);
    m.Write32(static_cast<Ptr_t>(m.size() - 4), 0xa5a5a5a5);
    want.assign(m.base(), m.base() + m.size());
    image = new MemoryImage(m);
    ASSERT_EQ(m.Grow(2, 65536), 2);
    std::memset(m.base(), 0x5a, m.size());
    first = m.base();
    EXPECT_FALSE(m.Close(/*reusable=*/true));
  }
  auto starts_as_the_image = [&](Memory& m) {
    ASSERT_EQ(m.size(), want.size());
    EXPECT_EQ(std::memcmp(m.base(), want.data(), want.size()), 0);
    EXPECT_FALSE(Accessible(m.base() + m.size()));
    ASSERT_EQ(m.Grow(2, 65536), 2);
    for (uint64_t p = want.size(); p < m.size(); p += 8)
      ASSERT_EQ(m.Read64(static_cast<Ptr_t>(p)), 0u) << p;
  };
  Memory reused, fresh;
  ASSERT_FALSE(reused.Reserve(*image));
  EXPECT_EQ(reused.base(), first);
  ASSERT_FALSE(fresh.Reserve(*image));
  EXPECT_NE(fresh.base(), first);
  starts_as_the_image(reused);
  starts_as_the_image(fresh);

  std::memset(reused.base(), 0x5a, reused.size());
  EXPECT_FALSE(reused.Close(true));
  Memory zeros;
  ASSERT_EQ(zeros.Grow(4, 65536), 0);
  EXPECT_NE(zeros.base(), first);
  for (uint32_t p = 8; p < zeros.size(); p += 8) ASSERT_EQ(zeros.Read64(p), 0u) << p;
  Memory again;
  ASSERT_FALSE(again.Reserve(*image));
  EXPECT_EQ(again.base(), first);
  starts_as_the_image(again);

  // Ten thousand memories at once share the image's file (where the
  // system's map entries allow as many); more than map it hold the bytes
  // themselves, and come back as the image too.
  constexpr size_t kShared = 10000;
  const auto mapped = static_cast<size_t>(MaxMappedImages());
  std::vector<std::unique_ptr<Memory>> many(std::max(mapped + 8, kShared + 1));
  for (size_t i = 0; i < many.size(); ++i) {
    auto& m = many[i];
    m = std::make_unique<Memory>();
    ASSERT_FALSE(m->Reserve(*image));
    ASSERT_EQ(std::memcmp(m->base(), want.data(), want.size()), 0);
    if (i == kShared && mapped > kShared) {
      EXPECT_TRUE(ShowsAFile(m->base())) << "memory " << i << " copied the image";
    }
  }
  EXPECT_FALSE(ShowsAFile(many.back()->base()));
  std::memset(many.back()->base(), 0x5a, want.size());
  uint8_t* last = many.back()->base();
  EXPECT_FALSE(many.back()->Close(true));
  Memory after;
  ASSERT_FALSE(after.Reserve(*image));
  EXPECT_EQ(after.base(), last);
  starts_as_the_image(after);
}

// A memory asked to start larger than its limit is refused with NOMEM and
// left empty, nothing of it accessible, rather than started at the limit; it
// still grows up to the limit afterwards.
TEST(MemoryTest, AStartPastTheLimitIsRefusedAndLeavesTheMemoryEmpty) {
  Memory m(2);
  EXPECT_TRUE(m.Reserve(3).Is(ErrorCode::NOMEM));
  EXPECT_EQ(m.size(), 0u);
  ASSERT_NE(m.base(), nullptr);
  EXPECT_FALSE(Accessible(m.base()));
  EXPECT_EQ(m.Grow(2, 65536), 0);
  EXPECT_EQ(m.size(), 2u * 65536);
  EXPECT_EQ(m.Grow(1, 65536), -1);
}

}  // namespace
}  // namespace orvak::internal
