// Growth rules and accessors of engine memory; the system calls are in
// mem_unix.cc.
#include "engine/mem.h"

#include <algorithm>
#include <string>

#include "base/fault.h"

namespace orvak::internal {

void NilFault() { Fault(kNilPointer); }

void RangeFault(uint64_t p, uint64_t n, uint64_t size) {
  Fault("sqlite3: engine memory range out of bounds: " + std::to_string(n) + " bytes at " +
        std::to_string(p) + " of " + std::to_string(size));
}

Memory::Memory(int64_t max_pages) : max_(max_pages) {}

Memory::~Memory() { (void)Close(); }

int64_t Memory::Grow(int64_t delta, int64_t max) {
  if (buf_.data == nullptr && Reserve(0)) return -1;
  const int64_t old = static_cast<int64_t>(buf_.size / kWasmPage);
  if (delta == 0) return old;
  const int64_t limit =
      std::min({max, max_, kMaxPages, static_cast<int64_t>(capacity_ / kWasmPage)});
  // Shrinking is not offered; the comparison cannot overflow.
  if (delta < 0 || delta > limit - old) return -1;
  if (!Resize(static_cast<uint64_t>(old + delta) * kWasmPage)) return -1;
  return old;
}

std::string_view Memory::StringView(Ptr_t p, int64_t maxlen) const {
  if (p == 0) NilFault();
  if (maxlen <= 0) return {};
  if (p > buf_.size) RangeFault(p, 0, buf_.size);
  const uint64_t window = std::min<uint64_t>(static_cast<uint64_t>(maxlen), buf_.size - p);
  const char* s = reinterpret_cast<const char*>(buf_.data + p);
  const void* nul = std::memchr(s, 0, window);
  if (nul == nullptr) Fault(kMissingNul);
  return {s, static_cast<size_t>(static_cast<const char*>(nul) - s)};
}

void Memory::WriteString(Ptr_t p, std::string_view text) {
  uint8_t* dst = At(p, text.size() + 1);
  // An empty view may have no data at all, which memcpy must not be given.
  if (!text.empty()) std::memcpy(dst, text.data(), text.size());
  dst[text.size()] = 0;
}

}  // namespace orvak::internal
