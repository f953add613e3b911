// The test helpers that run other programs (util/child.h): they fail a test
// instead of ending it, and never wait without a limit.
#include "util/child.h"

#include <signal.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

namespace orvak::testing {
namespace {

using namespace std::chrono_literals;

// Far more than a pipe holds, so that writing it blocks until it is read.
const std::string kLarge(4 << 20, 'x');

TEST(ChildTest, AProgramThatExitsBeforeReadingItsInputIsNoFault) {
  RunResult r = RunProgram({"sh", "-c", "echo early"}, kLarge);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.output, "early\n");
  // The same with the child killed while the input is still being written.
  Child c = Child::Exec({"sleep", "60"}, kLarge);
  c.Kill(SIGKILL);
  EXPECT_EQ(c.Wait(), 128 + SIGKILL);
}

TEST(ChildTest, InputAndOutputLargerThanAPipeFlowAtOnce) {
  RunResult r = RunProgram({"cat"}, kLarge);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.output.size(), kLarge.size());
  EXPECT_EQ(r.output, kLarge);
}

TEST(ChildTest, AWaitEndsAtItsLimit) {
  Child c = Child::Exec({"sleep", "60"});
  EXPECT_EQ(c.Wait(100ms), Child::kTimedOut);
  Child f = Child::Fork([] {
    pause();
    return 0;
  });
  EXPECT_EQ(f.Wait(100ms), Child::kTimedOut);
  EXPECT_EQ(RunProgram({"sleep", "60"}, "", 100ms).status, Child::kTimedOut);
}

}  // namespace
}  // namespace orvak::testing
