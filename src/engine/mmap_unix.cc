// Placement of file mappings inside engine memory.
//
// The engine's memory is one host mapping reserved at its largest size, so
// its base never moves (mem_unix.cc). A region takes a page-aligned block of
// the engine heap, inside the committed part, and mmap with MAP_FIXED swaps
// exactly that block's pages for the file's shared pages. The rest of the
// reservation is untouched, and growing the memory later (mprotect beyond the
// committed part) never reaches the block. Unmapping swaps anonymous private
// pages back in, so the address range stays mapped: the engine heap keeps
// believing it owns the block, and the wrapper keeps it for the next region
// of the same length. When the memory is released, its single munmap takes
// every region with it.
//
// Block metadata of the engine's allocator lies outside [base, base + size):
// the block starts on a page boundary and its length is whole pages, so the
// file pages never cover anything but the block itself.
#include <sys/mman.h>

#include "base/fault.h"
#include "engine/mmap.h"

namespace orvak::internal {

Error MappedRegion::mmap(int fd, int64_t offset, bool read_only) {
  const int prot = read_only ? PROT_READ : PROT_READ | PROT_WRITE;
  void* p = ::mmap(addr, size, prot, MAP_SHARED | MAP_FIXED, fd, static_cast<off_t>(offset));
  used = p != MAP_FAILED;
  if (!used) return Error::System(errno, "mmap");
  return {};
}

Error MappedRegion::Unmap() {
  void* p = ::mmap(addr, size, PROT_READ, MAP_PRIVATE | MAP_FIXED | MAP_ANONYMOUS, -1, 0);
  used = p == MAP_FAILED;
  if (used) return Error::System(errno, "mmap");
  return {};
}

MappedRegion& newRegion(Wrapper& w, uint32_t length, uint64_t page) {
  for (const std::unique_ptr<MappedRegion>& r : w.regions()) {
    if (!r->used && r->size == length) return *r;
  }
  const Ptr_t base = ENGINE(aligned_alloc)(w.Module(), static_cast<uint32_t>(page), length);
  if (base == 0) FaultOutOfMemory();
  Memory& mem = w.memory();
  // The block must lie in committed engine memory, where MAP_FIXED replaces
  // pages the engine owns and nothing else.
  Check(base % page == 0 && uint64_t{base} + length <= mem.size() &&
        uint64_t{base} + length <= mem.committed());
  auto r = std::make_unique<MappedRegion>();
  r->addr = mem.base() + base;
  r->base = base;
  r->ptr = base;
  r->size = length;
  w.regions().push_back(std::move(r));
  return *w.regions().back();
}

std::expected<MappedRegion*, Error> MapRegion(Wrapper& w, int fd, int64_t offset, uint32_t size,
                                              bool read_only, uint64_t page) {
  const auto a = static_cast<uint64_t>(offset) % page;
  const uint64_t length = (size + a + page - 1) / page * page;
  Check(length <= UINT32_MAX);
  MappedRegion& r = newRegion(w, static_cast<uint32_t>(length), page);
  if (Error err = r.mmap(fd, offset - static_cast<int64_t>(a), read_only)) {
    return std::unexpected(err);
  }
  r.ptr = r.base + static_cast<Ptr_t>(a);
  return &r;
}

}  // namespace orvak::internal
