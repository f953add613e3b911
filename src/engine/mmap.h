// Files mapped into engine memory: the shared-memory regions of a WAL
// database's "-shm" file, placed inside the engine's reservation so that the
// engine reads and writes the file's pages at ordinary engine addresses.
//
// A region's block comes from the engine heap (aligned_alloc), so the engine
// never hands those addresses out for anything else; the block is never given
// back. Mapping replaces the block's pages with the file's shared pages
// (MAP_FIXED); unmapping puts private zero-filled pages back, and the block
// waits in the wrapper's list for the next mapping of the same length.
#ifndef ORVAK_SRC_ENGINE_MMAP_H_
#define ORVAK_SRC_ENGINE_MMAP_H_

#include <cstdint>
#include <expected>

#include "engine/mem.h"
#include "engine/wrap.h"
#include "orvak/error.h"

namespace orvak::internal {

struct MappedRegion {
  uint8_t* addr = nullptr;  // host address of the block, inside engine memory
  Ptr_t base = 0;           // engine address of the block, page aligned
  Ptr_t ptr = 0;            // engine address of the region asked for, in the block
  uint32_t size = 0;        // length of the block, a multiple of the page size
  bool used = false;        // the block maps a file now

  // Maps size bytes of fd from offset (a multiple of the page size) over the
  // block, read-only or read-write; used tells whether it worked.
  Error mmap(int fd, int64_t offset, bool read_only);
  // Puts private, zero-filled, read-only pages back over the block. Only a
  // region that was replaced this way is free for reuse.
  Error Unmap();
};

// Maps size bytes of fd from offset into w's engine memory and returns the
// region (owned by w; ptr is the engine address of offset). page is the
// system's page size, a parameter so that other page sizes can be tested.
// A failed mapping leaves the block free for reuse.
std::expected<MappedRegion*, Error> MapRegion(Wrapper& w, int fd, int64_t offset, uint32_t size,
                                              bool read_only, uint64_t page);

// A free region of exactly length bytes from w's list, or a new one taken
// from the engine heap at a page-aligned address. Exhausted engine memory is
// the internal fault "sqlite3: out of memory".
MappedRegion& newRegion(Wrapper& w, uint32_t length, uint64_t page);

}  // namespace orvak::internal

#endif  // ORVAK_SRC_ENGINE_MMAP_H_
