// The checksum of SQLite's cksumvfs extension (ext/misc/cksumvfs.c), written
// out as that file computes it and independently of orvak's, for tests to
// check orvak's against: two 32-bit running sums over the little-endian words
// of data, s1 += w[2i] + s2 and then s2 += w[2i+1] + s1, stored
// little-endian, s1 first.
#ifndef ORVAK_TESTS_UTIL_CKSUMVFS_REFERENCE_H_
#define ORVAK_TESTS_UTIL_CKSUMVFS_REFERENCE_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace orvak {

inline std::array<uint8_t, 8> CksumvfsChecksum(std::span<const uint8_t> data) {
  const auto word = [&](size_t at) {
    return uint32_t{data[at]} | uint32_t{data[at + 1]} << 8 | uint32_t{data[at + 2]} << 16 |
           uint32_t{data[at + 3]} << 24;
  };
  uint32_t s1 = 0, s2 = 0;
  for (size_t at = 0; at + 8 <= data.size(); at += 8) {
    s1 += word(at) + s2;
    s2 += word(at + 4) + s1;
  }
  std::array<uint8_t, 8> out;
  for (int i = 0; i < 4; ++i) {
    out[i] = static_cast<uint8_t>(s1 >> (8 * i));
    out[4 + i] = static_cast<uint8_t>(s2 >> (8 * i));
  }
  return out;
}

}  // namespace orvak

#endif  // ORVAK_TESTS_UTIL_CKSUMVFS_REFERENCE_H_
