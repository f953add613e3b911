/*
 * Checks that two 64-byte fills from SecureRandom succeed and differ from each other and from all
 * zeros.
 */
#include "base/secure_random.h"

#include <vector>

#include <gtest/gtest.h>

namespace orvak::internal {
namespace {

TEST(SecureRandom, FillsTheBuffer) {
  std::vector<uint8_t> a(64), b(64);
  ASSERT_TRUE(SecureRandom(a).ok());
  ASSERT_TRUE(SecureRandom(b).ok());
  EXPECT_NE(a, b);
  EXPECT_NE(a, std::vector<uint8_t>(64));
}

}  // namespace
}  // namespace orvak::internal
