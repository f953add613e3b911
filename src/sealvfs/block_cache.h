// blockCache: the plaintext of a sealed database's blocks as they last
// opened or were sealed, each kept with the entry it is the content of. An
// entry (a random nonce, the tag, the counter) names one ciphertext, so a
// block whose entry in the tree is still the one kept needs no read, no open
// and no check: a write by another process changes the entry first. Blocks
// the engine's page cache evicted and asks for again come from here. The
// least recently used block goes first; memory is taken as blocks come, up
// to the capacity, and wiped when it goes.
#ifndef ORVAK_SRC_SEALVFS_BLOCK_CACHE_H_
#define ORVAK_SRC_SEALVFS_BLOCK_CACHE_H_

#include <cstdint>
#include <memory>
#include <span>
#include <unordered_map>
#include <vector>

#include "sealvfs/format.h"

namespace orvak::sealvfs::internal {

class blockCache {
 public:
  explicit blockCache(size_t capacity) : capacity_(capacity) {}
  ~blockCache() { Clear(); }
  blockCache(const blockCache&) = delete;
  blockCache& operator=(const blockCache&) = delete;

  // Block n's plaintext (kBlockSize bytes) when kept under entry e, else
  // null; valid until the next Put or Clear.
  const uint8_t* Find(int64_t n, const blockEntry& e);
  // Keeps plain (kBlockSize bytes) as block n's content under e.
  void Put(int64_t n, const blockEntry& e, std::span<const uint8_t> plain);
  // Wipes and gives back everything.
  void Clear();

 private:
  static constexpr uint32_t kNone = UINT32_MAX;
  struct slot {
    int64_t block = -1;
    blockEntry entry;
    uint32_t newer = kNone, older = kNone;
    std::unique_ptr<uint8_t[]> plain;
  };
  void unlink(uint32_t i);
  void pushNewest(uint32_t i);

  const size_t capacity_;
  std::vector<slot> slots_;
  std::unordered_map<int64_t, uint32_t> where_;  // block -> slot
  uint32_t newest_ = kNone, oldest_ = kNone;
};

}  // namespace orvak::sealvfs::internal

#endif  // ORVAK_SRC_SEALVFS_BLOCK_CACHE_H_
