// The checksum wrapper of main-database files.
#ifndef ORVAK_SRC_VFS_CKSM_H_
#define ORVAK_SRC_VFS_CKSM_H_

#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "orvak/vfs/vfs.h"

namespace orvak::vfs::internal {

// The 8-byte checksum of data, whose length must be a multiple of 8 (an
// internal fault otherwise): two 32-bit running sums over the little-endian
// words of each 8-byte group, stored little-endian one after the other.
std::array<uint8_t, 8> cksmCompute(std::span<const uint8_t> data);

// Whether n is a database page size: a power of two from 512 to 65536.
bool ValidPageSize(int64_t n);

// A new checksum wrapper around file, passive until a database header with
// 8 reserved bytes per page goes through it. The bridge wraps every main
// database this way (mainDatabaseHook in bridge.h).
std::unique_ptr<File> NewCksmFile(std::unique_ptr<File> file);

}  // namespace orvak::vfs::internal

#endif  // ORVAK_SRC_VFS_CKSM_H_
