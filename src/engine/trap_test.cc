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

}  // namespace
}  // namespace orvak::internal
