/*
 * Checks the message and code that errorCode yields for an empty error, a plain string, a bare
 * code, a record and a wrapped extended code.
 */
#include "driver/result_code.h"

#include <gtest/gtest.h>

namespace orvak {
namespace {

TEST(ErrorTest, ErrorCodeOfHostErrors) {
  using internal::errorCode;
  EXPECT_EQ(errorCode(Error(), ErrorCode::ERROR), (std::pair<std::string, Res_t>{"", 0}));
  EXPECT_EQ(errorCode(Error::String("boom"), ErrorCode::ERROR),
            (std::pair<std::string, Res_t>{"boom", 1}));
  EXPECT_EQ(errorCode(ErrorCode::BUSY, ErrorCode::ERROR), (std::pair<std::string, Res_t>{"", 5}));
  EXPECT_EQ(errorCode(Error::Record({}, "m", "", 2067), ErrorCode::ERROR),
            (std::pair<std::string, Res_t>{"m", 2067}));
  // 266 is IOERR (10) with 1 in the next byte: 10 + 256.
  EXPECT_EQ(errorCode(Error::Wrap("w", ExtendedErrorCode::IOERR_READ), ErrorCode::ERROR),
            (std::pair<std::string, Res_t>{"w", 266}));
}

}  // namespace
}  // namespace orvak
