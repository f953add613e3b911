/*
 * Keeps three structures in step: slots_ owns the buffers, where_ finds a block's slot, and the
 * newer and older indexes chain slots by use. Find and Put move a slot to the front with unlink,
 * then pushNewest. Links are indexes because slots_ may move its elements as it grows.
 */
#include "sealvfs/block_cache.h"

#include <cstring>

namespace orvak::sealvfs::internal {

const uint8_t* blockCache::Find(int64_t n, const blockEntry& e) {
  auto it = where_.find(n);
  if (it == where_.end()) return nullptr;
  slot& s = slots_[it->second];
  // A stale slot stays where it is; the next Put of n overwrites it.
  if (s.entry != e) return nullptr;
  if (newest_ != it->second) {
    unlink(it->second);
    pushNewest(it->second);
  }
  return s.plain.get();
}

void blockCache::Put(int64_t n, const blockEntry& e, std::span<const uint8_t> plain) {
  if (capacity_ == 0) return;
  uint32_t i;
  if (auto it = where_.find(n); it != where_.end()) {
    i = it->second;
    unlink(i);
  } else if (slots_.size() < capacity_) {
    i = static_cast<uint32_t>(slots_.size());
    slots_.emplace_back();
    slots_.back().plain = std::make_unique_for_overwrite<uint8_t[]>(kBlockSize);
    where_.emplace(n, i);
  } else {
    i = oldest_;
    unlink(i);
    // Must run before s.block is overwritten, or the evicted block would still map to this slot.
    where_.erase(slots_[i].block);
    where_.emplace(n, i);
  }
  slot& s = slots_[i];
  s.block = n;
  s.entry = e;
  std::memcpy(s.plain.get(), plain.data(), kBlockSize);
  pushNewest(i);
}

void blockCache::Clear() {
  // Wiping comes first, since clearing slots_ frees the buffers.
  for (slot& s : slots_) Wipe(std::span(s.plain.get(), kBlockSize));
  slots_.clear();
  where_.clear();
  newest_ = oldest_ = kNone;
}

void blockCache::unlink(uint32_t i) {
  slot& s = slots_[i];
  if (s.newer != kNone) slots_[s.newer].older = s.older;
  if (s.older != kNone) slots_[s.older].newer = s.newer;
  if (newest_ == i) newest_ = s.older;
  if (oldest_ == i) oldest_ = s.newer;
  s.newer = s.older = kNone;
}

// Slot i must be out of the chain. The first one pushed becomes both newest and oldest.
void blockCache::pushNewest(uint32_t i) {
  slot& s = slots_[i];
  s.older = newest_;
  s.newer = kNone;
  if (newest_ != kNone) slots_[newest_].newer = i;
  newest_ = i;
  if (oldest_ == kNone) oldest_ = i;
}

}  // namespace orvak::sealvfs::internal
