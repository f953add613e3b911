// The linear memory of one engine instance.
//
// The engine addresses its memory with 32-bit offsets (Ptr_t). A Memory
// reserves its address space once, at its maximum size, and only ever commits
// more of it in place: the base never moves, so host pointers into engine
// memory (views, mapped "-shm" regions) stay valid for the memory's life.
//
// Behind the capacity lies an inaccessible guard region that covers every
// address the engine can form (a 32-bit address plus a 32-bit offset), so an
// engine access outside its memory faults in hardware instead of reaching host
// memory; the fault handler stops the process with a message (wasm_rt.cc).
// The guard region is not capacity.
//
// The accessible part is exactly the current size, as WebAssembly requires:
// every engine access at or past the size traps. Pages beyond it that a
// reused reservation still holds stay inaccessible until a growth reaches
// them.
//
// Every accessor rejects the null address and any range outside the current
// size with an InternalError.
#ifndef ORVAK_SRC_ENGINE_MEM_H_
#define ORVAK_SRC_ENGINE_MEM_H_

#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orvak/error.h"
#include "wasm-rt.h"

namespace orvak::internal {

using Ptr_t = uint32_t;  // engine address; 0 is null
inline constexpr uint32_t PtrLen = 4;
inline constexpr uint32_t IntLen = 4;
inline constexpr int64_t kWasmPage = 65536;
// The largest memory the engine can address: the runtime keeps the size in
// bytes in 32 bits and the engine computes its heap's end as a 32-bit
// address, so 65536 pages (4 GiB) cannot be described; one page less can.
inline constexpr int64_t kMaxPages = 65535;
inline constexpr int64_t kDefaultMaxPages = kMaxPages;

[[noreturn]] void NilFault();
[[noreturn]] void RangeFault(uint64_t p, uint64_t n, uint64_t size);

class Memory;

// How many memories map an image's file at once (see MemoryImage); those
// started from an image beyond them hold its bytes themselves.
int MaxMappedImages();

// The contents a memory starts with, taken once from a memory that holds
// them: its size, and its bytes by system page, with the pages that hold only
// zeros marked. A memory started from an image reads exactly as a new memory
// of that size into which the bytes had been written.
//
// Where the system allows, the bytes are also kept in a sealed in-memory
// file, which new reservations map privately: their pages are the file's,
// shared by every memory, until the engine writes one (mem_unix.cc).
class MemoryImage {
 public:
  // Takes from's contents (from may have started from another image); from
  // then counts as started from this one.
  explicit MemoryImage(Memory& from);
  ~MemoryImage();
  MemoryImage(const MemoryImage&) = delete;
  MemoryImage& operator=(const MemoryImage&) = delete;

  uint64_t size() const { return size_; }
  // The system pages that hold anything but zeros, in ascending order, and
  // the bytes of the k-th of them.
  const std::vector<uint32_t>& Filled() const { return filled_; }
  const uint8_t* FilledPage(size_t k) const { return bytes_.data() + k * page_; }
  // Writes the pages that hold anything but zeros to base, whose pages
  // [0, size) are all zeros.
  void WriteTo(uint8_t* base) const;
  // The file holding the bytes, or -1.
  int fd() const { return fd_; }

  // The system pages, by index and ascending, that an engine started from
  // the image writes as it opens its first database, learnt once before the
  // image is shared (instance.cc): a new memory started from the image
  // brings them in with a system call for each run of them (Memory::Reserve),
  // cheaper than the page fault for each page that writing them would take.
  const std::vector<uint32_t>& warm() const { return warm_; }
  void set_warm(std::vector<uint32_t> pages) { warm_ = std::move(pages); }

 private:
  uint64_t size_;
  uint64_t page_;                 // the system page size
  std::vector<uint32_t> filled_;  // the pages not all zeros
  std::vector<uint8_t> bytes_;    // theirs, one page each, in that order
  int fd_ = -1;                   // the file holding the bytes, or -1
  std::vector<uint32_t> warm_;
};

class Memory {
 public:
  explicit Memory(int64_t max_pages = kDefaultMaxPages);
  ~Memory();
  Memory(const Memory&) = delete;
  Memory& operator=(const Memory&) = delete;

  // Makes the reservation, if there is none, holding a memory of pages_now
  // pages: an error value (NOMEM, with the system's error when the address
  // space ran out) when the reservation or its first pages cannot be had.
  Error Reserve(int64_t pages_now = 0);
  // Reserve for a memory that starts from image: its size and its bytes, and
  // the image's warm pages brought in where the reservation is new. The
  // image must outlive every memory started from it. Where the image covers
  // the deep part of an engine's stack and fills nothing there, that part
  // may start closed, as CloseDeepStack leaves it.
  Error Reserve(const MemoryImage& image);

  // Grows by delta pages, within max, Max and the reservation; returns the old
  // page count, or -1 leaving the memory unchanged, also when the system
  // refuses the reservation or the access. The first call makes the
  // reservation.
  int64_t Grow(int64_t delta, int64_t max);

  // The engine's view of the memory: it keeps this reference and reads the
  // length from it after every growth.
  wasm_rt_memory_t& Slice() { return buf_; }
  static Memory& FromSlice(wasm_rt_memory_t* slice) { return *reinterpret_cast<Memory*>(slice); }

  // The deep part of an engine's stack (all of its shadow stack but the top
  // 256 KiB, stack_limits.h), which only statements nested deeply reach,
  // is kept inaccessible until the engine's stack checks find it reaching
  // for it (stack_guard.cc): a memory released without having opened it
  // need not clear it. CloseDeepStack is for engine memories, once they hold
  // what they start with; OpenDeepStack is for the stack guard, on the
  // engine's thread, and leaves the part closed if the system refuses (an
  // engine access there then traps).
  void CloseDeepStack();
  void OpenDeepStack();

  // The accessible pages, by index and ascending, that this memory holds of
  // its own (has written since it started), the deep part of the stack left
  // out.
  std::vector<uint32_t> Written() const;

  // Releases the reservation. A memory that holds few pages of its own and no
  // file mapped into it (reusable) is kept for the next Memory instead, which
  // saves new connections the system calls and page faults of a fresh
  // reservation, and takes the pages with it: only so many are kept. It is
  // brought back to the state a new owner must see first: all zeros, or the
  // image it started from, so that the next memory started from the same
  // image need not write it again.
  Error Close(bool reusable = false);

  uint8_t Read(Ptr_t p) const { return *At(p, 1); }
  void Write(Ptr_t p, uint8_t v) { *At(p, 1) = v; }
  uint32_t Read32(Ptr_t p) const { return Load<uint32_t>(p); }
  void Write32(Ptr_t p, uint32_t v) { Store(p, v); }
  uint64_t Read64(Ptr_t p) const { return Load<uint64_t>(p); }
  void Write64(Ptr_t p, uint64_t v) { Store(p, v); }
  double ReadFloat64(Ptr_t p) const { return std::bit_cast<double>(Load<uint64_t>(p)); }
  void WriteFloat64(Ptr_t p, double v) { Store(p, std::bit_cast<uint64_t>(v)); }
  bool ReadBool(Ptr_t p) const { return Load<uint32_t>(p) != 0; }
  void WriteBool(Ptr_t p, bool v) { Store<uint32_t>(p, v ? 1 : 0); }

  // A view of n bytes at p; nothing is copied.
  std::span<uint8_t> Bytes(Ptr_t p, uint64_t n) const { return {At(p, n), n}; }

  // The text before the first NUL in the window [p, p + min(maxlen, size - p)),
  // copied; no NUL in the window is the "missing NUL terminator" fault. The
  // view form returns the same text without copying it.
  std::string ReadString(Ptr_t p, int64_t maxlen) const {
    return std::string(StringView(p, maxlen));
  }
  std::string_view StringView(Ptr_t p, int64_t maxlen) const;

  // Writes the text's bytes and one NUL after them.
  void WriteString(Ptr_t p, std::string_view text);

  uint8_t* base() const { return buf_.data; }
  uint64_t size() const { return buf_.size; }
  uint64_t capacity() const { return capacity_; }
  // Bytes from the base whose pages the memory holds: the accessible size,
  // and beyond it the inaccessible, zeroed pages of a reused reservation.
  uint64_t committed() const { return com_; }
  int64_t max() const { return max_; }
  // Sets Max. Once the reservation exists, a larger Max also widens the
  // capacity, up to the largest memory the engine can address (kMaxPages).
  void set_max(int64_t pages);

 private:
  uint8_t* At(Ptr_t p, uint64_t n) const {
    if (p == 0) [[unlikely]]
      NilFault();
    if (p + n > buf_.size) [[unlikely]]
      RangeFault(p, n, buf_.size);
    return buf_.data + p;
  }
  template <typename T>
  T Load(Ptr_t p) const {
    T v;
    std::memcpy(&v, At(p, sizeof v), sizeof v);
    return v;  // the engine's memory is little-endian, as is every host we build for
  }
  template <typename T>
  void Store(Ptr_t p, T v) {
    std::memcpy(At(p, sizeof v), &v, sizeof v);
  }
  // The first size of a new reservation.
  Error Start(int64_t pages);
  // Takes a spare reservation that holds image (zeros where it is null),
  // setting reused, or makes a new one: NOMEM when neither can be had.
  Error Take(const MemoryImage* image, bool* reused);
  // Maps the image's file over [0, image size), or over the part of it above
  // the deep part of the stack where the image fills nothing below, where the
  // memory is new or holds exactly the image; false where that cannot be
  // done, the pages there then reading as zeros, as accessible as they were.
  bool MapImage(const MemoryImage& image);
  // Makes exactly [0, bytes) accessible; false when the system refuses.
  bool Resize(uint64_t bytes);
  // Brings in the pages listed as the engine writing them would, each a page
  // of the memory's own, but with one system call a run. Pages outside the
  // accessible part are left alone.
  void Prefault(const std::vector<uint32_t>& pages);

  friend class MemoryImage;

  wasm_rt_memory_t buf_{};  // first: FromSlice relies on it
  uint64_t capacity_ = 0;   // Max pages at reservation time, in bytes
  uint64_t reserved_ = 0;   // capacity plus the guard region
  uint64_t com_ = 0;        // bytes from base whose pages this memory holds
  uint64_t rw_ = 0;         // bytes from base that are readable and writable
  int64_t max_;
  int guard_slot_ = -1;                 // of the reservation's guarded range (trap.h)
  const MemoryImage* image_ = nullptr;  // what it started from, if anything
  bool mapped_ = false;                 // [0, image size) maps the image's file
  // The deep part of the stack is inaccessible, and holds what the memory
  // started with (zeros) since it was cleared last.
  bool deep_closed_ = false;
  bool stack_guarded_ = false;  // an engine memory: CloseDeepStack was called
  // Of a reused reservation: which pages it held of its own when it was
  // kept, one byte a page. Those past rw_ are so still (nothing reaches
  // them), so its release need not look at them again.
  std::vector<uint8_t> held_pages_;
};

static_assert(std::endian::native == std::endian::little, "the engine memory is little-endian");

}  // namespace orvak::internal

#endif  // ORVAK_SRC_ENGINE_MEM_H_
