// Connection ids (see conn_state.h).
#include <mutex>
#include <vector>

#include "base/fault.h"
#include "driver/conn_state.h"

namespace orvak::internal {

std::atomic<ConnSlot*> connSlots[kConnSlotChunks];

namespace {

std::mutex slotsMu;
std::vector<uint32_t> freeSlots;  // guarded by slotsMu
uint32_t slotsMade = 0;           // guarded by slotsMu

// The next generation after g; 0 names no connection.
uint32_t NextGeneration(uint32_t g) { return g + 1 == 0 ? 1 : g + 1; }

}  // namespace

uint64_t AddConnSlot(ConnState* s) {
  std::lock_guard lock(slotsMu);
  uint32_t index;
  if (!freeSlots.empty()) {
    index = freeSlots.back();
    freeSlots.pop_back();
  } else {
    // Every connection reserves engine address space of its own, so the
    // address space runs out long before the table does.
    if (slotsMade == kConnSlotChunk * kConnSlotChunks) FaultOutOfMemory();
    index = slotsMade++;
    if (index % kConnSlotChunk == 0)
      connSlots[index / kConnSlotChunk].store(new ConnSlot[kConnSlotChunk],
                                              std::memory_order_release);
  }
  ConnSlot& slot =
      connSlots[index / kConnSlotChunk].load(std::memory_order_relaxed)[index % kConnSlotChunk];
  const uint32_t generation = NextGeneration(slot.generation.load(std::memory_order_relaxed));
  slot.state.store(s, std::memory_order_relaxed);
  slot.engine.store(s->wrp.get(), std::memory_order_relaxed);
  slot.generation.store(generation, std::memory_order_release);
  return uint64_t{index} << 32 | generation;
}

void DropConnSlot(uint64_t id) {
  std::lock_guard lock(slotsMu);
  const auto index = static_cast<uint32_t>(id >> 32);
  ConnSlot& slot =
      connSlots[index / kConnSlotChunk].load(std::memory_order_relaxed)[index % kConnSlotChunk];
  slot.state.store(nullptr, std::memory_order_relaxed);
  slot.engine.store(nullptr, std::memory_order_relaxed);
  slot.generation.store(NextGeneration(static_cast<uint32_t>(id)), std::memory_order_release);
  freeSlots.push_back(index);
}

}  // namespace orvak::internal
