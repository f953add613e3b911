// Reservation and commit of engine memory with mmap and mprotect.
//
// Layout of one reservation, from its base:
//   [0, size)                readable and writable: exactly the memory's size
//   [size, capacity)         no access; made accessible as the memory grows
//   [capacity, reserved)     guard region, never accessible
// Each growth makes exactly the new pages accessible, so an engine access at
// or past the size traps, as WebAssembly requires. A reused reservation keeps
// the zeroed pages of its last owner (up to com); those past its new size are
// made inaccessible as it takes its first size, and stay so until a growth
// reaches them.
//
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
constexpr uint64_t kLargestMemory = uint64_t{kMaxPages} * kWasmPage;

uint64_t SystemPageSize() {
  static const uint64_t size = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  return size;
}

uint64_t RoundUp(uint64_t n, uint64_t to) { return (n + to - 1) / to * to; }

// Released reservations kept for reuse. Each entry is a whole reservation
// whose first `committed` bytes still hold zeroed pages, of which the first
// `accessible` are readable and writable, and which has no file mapped into
// it: once sized, a new owner sees exactly what a fresh mapping would show it,
// without the page faults and, when it takes the size its last owner had,
// without a system call.
struct Spare {
  uint8_t* base;
  uint64_t accessible;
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

// Keeps a released reservation whose first `accessible` bytes are readable
// and writable; its pages from there to `committed` are zero already.
bool KeepSpare(uint8_t* base, uint64_t accessible, uint64_t committed) {
  if (committed > kMaxSpareCommit) return false;
  {
    std::lock_guard lock(spares_mu);
    if (spares.size() >= kMaxSpares) return false;
  }
  std::memset(base, 0, accessible);
  std::lock_guard lock(spares_mu);
  if (spares.size() >= kMaxSpares) return false;
  spares.push_back({base, accessible, committed});
  return true;
}

}  // namespace

Error Memory::Reserve(int64_t pages_now) {
  if (buf_.data != nullptr) return {};
  const uint64_t pages = static_cast<uint64_t>(std::clamp<int64_t>(max_, 0, kMaxPages));
  capacity_ = std::min(RoundUp(pages * kWasmPage, SystemPageSize()), kLargestMemory);
  reserved_ = kGuardedBytes;
  buf_.size = 0;
  buf_.pages = 0;
  buf_.max_pages = 65536;
  if (Spare spare; TakeSpare(&spare)) {
    buf_.data = spare.base;
    com_ = std::min(spare.committed, capacity_);
    rw_ = spare.accessible;
    return Start(pages_now);
  }
  void* base = mmap(nullptr, reserved_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                    -1, 0);
  if (base == MAP_FAILED) {
    // Address space runs out with thousands of connections open, or below a
    // small RLIMIT_AS: the open that asked for it fails, nothing else.
    const int errnum = errno;
    capacity_ = 0;
    reserved_ = 0;
    return Error::Record(Error::System(errnum, "mmap"), "no address space for engine memory", "",
                         static_cast<Res_t>(ErrorCode::NOMEM));
  }
  buf_.data = static_cast<uint8_t*>(base);
  com_ = 0;
  rw_ = 0;
  RegisterGuardedRange(buf_.data, reserved_);
  return Start(pages_now);
}

Error Memory::Start(int64_t pages) {
  const int64_t limit = std::min({max_, kMaxPages, static_cast<int64_t>(capacity_ / kWasmPage)});
  const bool fits = pages >= 0 && pages <= limit;
  // A size that does not fit leaves an empty memory, with nothing accessible.
  if (!Resize(fits ? static_cast<uint64_t>(pages) * kWasmPage : 0) || !fits)
    return ErrorCode::NOMEM;
  return {};
}

void Memory::set_max(int64_t pages) {
  max_ = pages;
  if (buf_.data != nullptr && pages > 0) {
    const uint64_t bytes = static_cast<uint64_t>(std::min(pages, kMaxPages)) * kWasmPage;
    capacity_ = std::max(capacity_, std::min(RoundUp(bytes, SystemPageSize()), kLargestMemory));
  }
}

bool Memory::Resize(uint64_t bytes) {
  Check(bytes <= capacity_);  // Grow never passes the reservation
  const uint64_t to = RoundUp(bytes, SystemPageSize());
  // Commit on demand is the system's: an accessible anonymous page takes
  // memory only once it is touched. Access is taken back only from the pages
  // of a reused reservation beyond its first size.
  if (to > rw_ && mprotect(buf_.data + rw_, to - rw_, PROT_READ | PROT_WRITE) != 0) return false;
  if (to < rw_ && mprotect(buf_.data + to, rw_ - to, PROT_NONE) != 0) return false;
  rw_ = to;
  com_ = std::max(com_, to);
  buf_.size = static_cast<uint32_t>(bytes);
  buf_.pages = static_cast<uint32_t>(bytes / kWasmPage);
  return true;
}

Error Memory::Close(bool reusable) {
  if (buf_.data == nullptr) return {};
  Error err;
  if (reusable && KeepSpare(buf_.data, rw_, com_)) {
    // Still a guarded range: it stays registered while it waits.
  } else {
    UnregisterGuardedRange(buf_.data);
    if (munmap(buf_.data, reserved_) != 0) err = Error::System(errno, "munmap");
  }
  buf_ = {};
  com_ = 0;
  rw_ = 0;
  capacity_ = 0;
  reserved_ = 0;
  return err;
}

}  // namespace orvak::internal
