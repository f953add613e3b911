// The C API's heap: sqlite3_malloc and its family, on the C library's
// allocator with SQLite's own layout (mem1.c): each block is preceded by its
// size, rounded up to 8 bytes, which sqlite3_msize answers. The bytes in use
// and their high-water mark are counted for sqlite3_memory_used and the
// status counters. SQLite's native code (native.c) allocates here too, so
// what it returns is freed by sqlite3_free.
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "capi/capi.h"

namespace orvak::capi {

namespace {

// Hands out heap blocks that carry their own size just in front of the pointer the caller sees.
// Malloc, Realloc and Free do the work, stepping back kHeader bytes to reach the real start of a
// block, and both the sqlite3_* functions and the method table for native code go through them, so
// a block from one side can be released by the other. They share four relaxed atomics: each is
// exact by itself, but values read together need not belong to the same moment.
constexpr uint64_t kHeader = 8;
// Sizes from here up are refused before rounding, so Round8 cannot wrap and the largest accepted
// size, 0x7ffffeff, rounds to 0x7fffff00, which still fits the int of MemSize.
constexpr uint64_t kLargest = 0x7fffff00;  // SQLite's largest allocation

// Sums the rounded sizes, without the headers.
std::atomic<int64_t> used{0};
std::atomic<int64_t> highwater{0};
std::atomic<int64_t> count{0};
std::atomic<int64_t> largest{0};

// 13 becomes 20 and then 16 once the low three bits are cleared; 16 stays 16.
inline uint64_t Round8(uint64_t n) { return (n + 7) & ~uint64_t{7}; }

// blocks is 1 for a new block, -1 for a freed one and 0 for a resize.
void Count(int64_t delta, int64_t blocks) {
  const int64_t now = used.fetch_add(delta, std::memory_order_relaxed) + delta;
  count.fetch_add(blocks, std::memory_order_relaxed);
  int64_t hi = highwater.load(std::memory_order_relaxed);
  // A failed exchange reloads hi, so the loop ends once another thread has stored a mark at least
  // as high.
  while (now > hi && !highwater.compare_exchange_weak(hi, now, std::memory_order_relaxed)) {
  }
}

void NoteSize(uint64_t n) {
  auto size = static_cast<int64_t>(n);
  int64_t hi = largest.load(std::memory_order_relaxed);
  while (size > hi && !largest.compare_exchange_weak(hi, size, std::memory_order_relaxed)) {
  }
}

// p must be a non-null pointer from this heap, as the 8 bytes before it are read as the size.
inline uint64_t SizeOf(const void* p) {
  uint64_t n;
  std::memcpy(&n, static_cast<const char*>(p) - kHeader, sizeof n);
  return n;
}

// When the size is refused or the allocator fails, the result is null and the old block stays
// valid and counted.
void* Realloc(void* p, uint64_t n) {
  if (p == nullptr) return Malloc(n);
  if (n == 0) {
    Free(p);
    return nullptr;
  }
  if (n >= kLargest) return nullptr;
  // Read before std::realloc, which may move the block and overwrites nothing of use later:
  // growing 16 bytes to 20 stores 24 and counts 8 more.
  const uint64_t old = SizeOf(p);
  n = Round8(n);
  auto* block = static_cast<char*>(std::realloc(static_cast<char*>(p) - kHeader, n + kHeader));
  if (block == nullptr) return nullptr;
  std::memcpy(block, &n, sizeof n);
  NoteSize(n);
  Count(static_cast<int64_t>(n) - static_cast<int64_t>(old), 0);
  return block + kHeader;
}

// The methods the native code calls (native.c), with int sizes.
void* MemMalloc(int n) { return n <= 0 ? nullptr : Malloc(static_cast<uint64_t>(n)); }
void MemFree(void* p) { Free(p); }
void* MemRealloc(void* p, int n) { return Realloc(p, n <= 0 ? 0 : static_cast<uint64_t>(n)); }
int MemSize(void* p) { return p == nullptr ? 0 : static_cast<int>(SizeOf(p)); }
int MemRoundup(int n) { return static_cast<int>(Round8(static_cast<uint64_t>(n))); }
int MemInit(void*) { return SQLITE_OK; }
void MemShutdown(void*) {}

}  // namespace

// A request for 13 bytes takes 24 from the C library, stores 16 in the first 8 and returns the
// address after them.
void* Malloc(uint64_t n) {
  if (n == 0 || n >= kLargest) return nullptr;
  n = Round8(n);
  auto* block = static_cast<char*>(std::malloc(n + kHeader));
  if (block == nullptr) return nullptr;
  std::memcpy(block, &n, sizeof n);
  NoteSize(n);
  Count(static_cast<int64_t>(n), 1);
  return block + kHeader;
}

void Free(void* p) {
  if (p == nullptr) return;
  // The size must be read while the block still exists.
  Count(-static_cast<int64_t>(SizeOf(p)), -1);
  std::free(static_cast<char*>(p) - kHeader);
}

// The copy ends in a zero byte and belongs to the caller, who releases it with Free; empty text
// gives a block holding just that zero.
char* MallocCopy(std::string_view text) {
  auto* p = static_cast<char*>(Malloc(text.size() + 1));
  if (p == nullptr) return nullptr;
  if (!text.empty()) std::memcpy(p, text.data(), text.size());
  p[text.size()] = 0;
  return p;
}

// The counters of the C API's heap, for sqlite3_status64 (lib.cc).
bool HeapStatus(int op, int64_t* cur, int64_t* hi, bool reset) {
  switch (op) {
    case SQLITE_STATUS_MEMORY_USED:
      *cur = used.load(std::memory_order_relaxed);
      *hi = highwater.load(std::memory_order_relaxed);
      // The mark falls to the current use, not to zero, and the caller still gets the mark from
      // before.
      if (reset) highwater.store(*cur, std::memory_order_relaxed);
      return true;
    case SQLITE_STATUS_MALLOC_COUNT:
      *cur = count.load(std::memory_order_relaxed);
      *hi = *cur;
      return true;
    case SQLITE_STATUS_MALLOC_SIZE:
      *cur = 0;
      *hi = largest.load(std::memory_order_relaxed);
      if (reset) largest.store(0, std::memory_order_relaxed);
      return true;
    default:
      // Lets sqlite3_status64 decide between a counter reported as zero and misuse.
      return false;
  }
}

}  // namespace orvak::capi

extern "C" {

// A const object in C++ is local to its file unless first declared extern; without this line
// native.c could not link to the table.
extern const sqlite3_mem_methods orvak_capi_memory;
const sqlite3_mem_methods orvak_capi_memory = {
    orvak::capi::MemMalloc,  orvak::capi::MemFree, orvak::capi::MemRealloc,  orvak::capi::MemSize,
    orvak::capi::MemRoundup, orvak::capi::MemInit, orvak::capi::MemShutdown, nullptr};

void* sqlite3_malloc(int n) {
  return n <= 0 ? nullptr : orvak::capi::Malloc(static_cast<uint64_t>(n));
}
void* sqlite3_malloc64(sqlite3_uint64 n) { return orvak::capi::Malloc(n); }
// A negative size counts as zero, so it frees p.
void* sqlite3_realloc(void* p, int n) {
  return orvak::capi::Realloc(p, n <= 0 ? 0 : static_cast<uint64_t>(n));
}
void* sqlite3_realloc64(void* p, sqlite3_uint64 n) { return orvak::capi::Realloc(p, n); }
void sqlite3_free(void* p) { orvak::capi::Free(p); }
// Answers the rounded size: 16 for a block asked for with 13.
sqlite3_uint64 sqlite3_msize(void* p) { return p == nullptr ? 0 : orvak::capi::SizeOf(p); }

sqlite3_int64 sqlite3_memory_used(void) {
  return orvak::capi::used.load(std::memory_order_relaxed);
}

sqlite3_int64 sqlite3_memory_highwater(int resetFlag) {
  const int64_t hi = orvak::capi::highwater.load(std::memory_order_relaxed);
  if (resetFlag) {
    orvak::capi::highwater.store(orvak::capi::used.load(std::memory_order_relaxed),
                                 std::memory_order_relaxed);
  }
  return hi;
}

}  // extern "C"
