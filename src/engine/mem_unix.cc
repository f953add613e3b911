// Reservation and commit of engine memory with mmap and mprotect.
//
// Layout of one reservation, from its base:
//   [0, com)                 readable and writable
//   [com, capacity)          reserved, no access; committed as the memory grows
//   [capacity, reserved)     guard region, never accessible
// reserved is 8 GiB plus 64 KiB: the translated engine forms an address as a
// 32-bit base plus a 32-bit offset and accesses at most 8 bytes there, so no
// engine access can land beyond the reservation.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <vector>

#include "base/fault.h"
#include "engine/mem.h"
#include "engine/trap.h"

namespace orvak::internal {
namespace {

constexpr uint64_t kGuardedBytes = (uint64_t{1} << 33) + 65536;
constexpr uint64_t kLargestMemory = uint64_t{65535} * kWasmPage;

uint64_t SystemPageSize() {
  static const uint64_t size = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  return size;
}

uint64_t RoundUp(uint64_t n, uint64_t to) { return (n + to - 1) / to * to; }

[[noreturn]] void SystemFault(const char* op) {
  Fault(std::string("sqlite3: ") + Error::System(errno, op).Text());
}

// Released reservations kept for reuse. Each entry is a whole reservation
// whose first `committed` bytes are readable, writable and all zero, and which
// has no file mapped into it: a new owner sees exactly what a fresh mapping
// would show it.
struct Spare {
  uint8_t* base;
  uint64_t committed;
};
constexpr size_t kMaxSpares = 16;
constexpr uint64_t kMaxSpareCommit = 2 << 20;  // zeroing more costs more than it saves
std::mutex spares_mu;
std::vector<Spare> spares;  // guarded by spares_mu

bool TakeSpare(Spare* out) {
  std::lock_guard lock(spares_mu);
  if (spares.empty()) return false;
  *out = spares.back();
  spares.pop_back();
  return true;
}

bool KeepSpare(uint8_t* base, uint64_t committed) {
  if (committed > kMaxSpareCommit) return false;
  {
    std::lock_guard lock(spares_mu);
    if (spares.size() >= kMaxSpares) return false;
  }
  std::memset(base, 0, committed);
  std::lock_guard lock(spares_mu);
  if (spares.size() >= kMaxSpares) return false;
  spares.push_back({base, committed});
  return true;
}

}  // namespace

void Memory::Reserve() {
  const uint64_t pages = static_cast<uint64_t>(std::max<int64_t>(max_, 0));
  capacity_ = std::min(RoundUp(pages * kWasmPage, SystemPageSize()), kLargestMemory);
  reserved_ = kGuardedBytes;
  buf_.size = 0;
  buf_.pages = 0;
  buf_.max_pages = 65536;
  if (Spare spare; TakeSpare(&spare)) {
    buf_.data = spare.base;
    com_ = std::min(spare.committed, capacity_);
    // A smaller capacity than the spare's committed part: take back access
    // beyond it, so the memory never reaches past its own capacity.
    if (spare.committed > com_ &&
        mprotect(buf_.data + com_, spare.committed - com_, PROT_NONE) != 0)
      SystemFault("mprotect");
    return;
  }
  void* base = mmap(nullptr, reserved_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                    -1, 0);
  if (base == MAP_FAILED) SystemFault("mmap");
  buf_.data = static_cast<uint8_t*>(base);
  com_ = 0;
  RegisterGuardedRange(buf_.data, reserved_);
}

void Memory::set_max(int64_t pages) {
  max_ = pages;
  if (buf_.data != nullptr && pages > 0)
    capacity_ = std::max(capacity_, std::min(RoundUp(static_cast<uint64_t>(pages) * kWasmPage,
                                                     SystemPageSize()),
                                             kLargestMemory));
}

void Memory::Resize(uint64_t bytes) {
  if (bytes > com_ && bytes <= capacity_) {
    uint64_t target = std::min(std::max(bytes, com_ + com_ / 8), capacity_);
    target = RoundUp(target, SystemPageSize());
    if (mprotect(buf_.data + com_, target - com_, PROT_READ | PROT_WRITE) != 0)
      SystemFault("mprotect");
    com_ = target;
  }
  Check(bytes <= com_);  // growth never passes the capacity
  buf_.size = static_cast<uint32_t>(bytes);
  buf_.pages = static_cast<uint32_t>(bytes / kWasmPage);
}

Error Memory::Close(bool reusable) {
  if (buf_.data == nullptr) return {};
  Error err;
  if (reusable && KeepSpare(buf_.data, com_)) {
    // Still a guarded range: it stays registered while it waits.
  } else {
    UnregisterGuardedRange(buf_.data);
    if (munmap(buf_.data, reserved_) != 0) err = Error::System(errno, "munmap");
  }
  buf_ = {};
  com_ = 0;
  capacity_ = 0;
  reserved_ = 0;
  return err;
}

}  // namespace orvak::internal
