// The system's cryptographic random source, for keys, nonces and salts.
#ifndef ORVAK_SRC_BASE_SECURE_RANDOM_H_
#define ORVAK_SRC_BASE_SECURE_RANDOM_H_

#include <cstdint>
#include <span>

#include "orvak/error.h"

namespace orvak::internal {

// Fills buf from getrandom, or returns the system error.
Error SecureRandom(std::span<uint8_t> buf);

}  // namespace orvak::internal

#endif  // ORVAK_SRC_BASE_SECURE_RANDOM_H_
