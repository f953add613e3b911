// The block VFS's pieces for the rest of the package and its tests.
#ifndef ORVAK_SRC_ORVAKVFS_ORVAKVFS_INTERNAL_H_
#define ORVAK_SRC_ORVAKVFS_ORVAKVFS_INTERNAL_H_

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "orvak/vfs/vfs.h"

namespace orvak::orvakvfs::internal {

inline constexpr int64_t kBlockSize = 4096;
// A sealed record: 12-byte nonce, the ciphertext of a whole block, 16-byte tag.
inline constexpr size_t kRecordSize = 12 + kBlockSize + 16;

// A new block VFS (an encVFS) whose files are sealed when aead is set.
std::shared_ptr<vfs::VFS> NewVFS(bool aead);

// A new file of a block VFS, empty and private to the caller, as the VFS's
// Open makes them. Its operations may be called from several threads: each
// takes the file's own mutex.
std::expected<std::unique_ptr<vfs::File>, Error> NewBlockFile(bool aead);

// Views into a file of a block VFS, for tests; each is a fault for any other
// File.
//
// Whether block n is among the plain blocks.
bool HasBlockForTesting(vfs::File& f, int64_t n);
// The sealed record of block n, if there is one.
std::optional<std::vector<uint8_t>> SealedRecordForTesting(vfs::File& f, int64_t n);
// Replaces the sealed record of block n and drops the plain block, so that
// the next touch loads block n from record.
void ReplaceSealedRecordForTesting(vfs::File& f, int64_t n, const std::vector<uint8_t>& record);

}  // namespace orvak::orvakvfs::internal

#endif  // ORVAK_SRC_ORVAKVFS_ORVAKVFS_INTERNAL_H_
