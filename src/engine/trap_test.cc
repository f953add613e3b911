// An engine access outside its own memory must stop the process with a
// message: the guard region turns it into a hardware fault, and the handler
// reports it. AddressSanitizer cannot see these accesses, so they are tested
// here.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/instance.h"

namespace orvak::internal {
namespace {

TEST(TrapDeathTest, EngineAccessBeyondItsMemoryStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto w = createWrapper(0);
  // A value address near the top of the 32-bit space: the engine reads its
  // fields there, far beyond the memory's current size.
  EXPECT_DEATH((void)ENGINE(sqlite3_value_type)(w->Module(), 0xFFFFFF00u),
               "orvak: engine trap: out-of-bounds memory access");
}

TEST(TrapDeathTest, HostFaultsOutsideEngineMemoryAreNotReportedAsTraps) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto w = createWrapper(0);  // installs the handler
  // Not engine memory: whatever handled the fault before (the system's
  // default action, or a sanitizer's report) still does.
  EXPECT_EXIT(
      {
        volatile int* p = nullptr;
        *p = 1;
      },
      [](int) { return true; }, ::testing::Not(::testing::HasSubstr("engine trap")));
}

// An engine memory as the engine sees it, by how it came to its size.
enum class MemoryKind { kFresh, kGrown, kReused };

std::unique_ptr<Wrapper> EngineWith(MemoryKind kind) {
  if (kind == MemoryKind::kReused) {
    // A memory grown by 1 MiB released for reuse, then taken by a new
    // engine of the initial size: the pages in between stay with the
    // reservation.
    uint8_t* before = nullptr;
    {
      auto w = createWrapper(0);
      const Ptr_t p = w->New(1 << 20);
      w->Free(p);
      EXPECT_GE(w->memory().size(), 20u * 65536);
      before = w->memory().base();
      EXPECT_FALSE(w->Close());
    }
    auto w = createWrapper(0);
    EXPECT_EQ(w->memory().base(), before);  // the spare was taken
    EXPECT_GT(w->memory().committed(), w->memory().size() + 65536);
    return w;
  }
  auto w = createWrapper(0);
  if (kind == MemoryKind::kGrown) {
    const uint64_t size = w->memory().size();
    w->Free(w->New(1 << 20));  // the engine's heap grows the memory
    EXPECT_GT(w->memory().size(), size);
  }
  return w;
}

class EngineMemoryEdgeDeathTest : public ::testing::TestWithParam<MemoryKind> {};

// Every engine access at or past the memory's size traps, as WebAssembly
// requires, whatever the reservation holds beyond it: a store through the
// engine's sqlite3_randomness and a one-byte load through its
// sqlite3_stricmp (against an empty text, so it reads one byte).
TEST_P(EngineMemoryEdgeDeathTest, AccessesAtOrPastTheSizeTrap) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto w = EngineWith(GetParam());
  Z_engine_instance_t* m = w->Module();
  const Ptr_t size = static_cast<Ptr_t>(w->memory().size());
  const Ptr_t empty = w->NewString("");
  auto store = [&](Ptr_t p) { ENGINE(sqlite3_randomness)(m, 1, p); };
  auto load = [&](Ptr_t p) { return ENGINE(sqlite3_stricmp)(m, p, empty); };

  store(size - 1);
  w->memory().Write(size - 1, 'a');
  EXPECT_NE(load(size - 1), 0u);  // 'a' against ""
  for (const Ptr_t p : {size, size + 65536}) {
    EXPECT_DEATH(store(p), "orvak: engine trap: out-of-bounds memory access") << p;
    EXPECT_DEATH((void)load(p), "orvak: engine trap: out-of-bounds memory access") << p;
  }
}

INSTANTIATE_TEST_SUITE_P(Memories, EngineMemoryEdgeDeathTest,
                         ::testing::Values(MemoryKind::kFresh, MemoryKind::kGrown,
                                           MemoryKind::kReused),
                         [](const ::testing::TestParamInfo<MemoryKind>& p) {
                           switch (p.param) {
                             case MemoryKind::kFresh:
                               return "Fresh";
                             case MemoryKind::kGrown:
                               return "Grown";
                             case MemoryKind::kReused:
                               return "Reused";
                           }
                           return "Unknown";
                         });

}  // namespace
}  // namespace orvak::internal
