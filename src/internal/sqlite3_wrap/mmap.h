// Files mapped into engine memory: the shared-memory regions of a WAL
// database's "-shm" file, placed inside the engine's reservation so the engine
// reads and writes them as its own memory.
#ifndef ORVAK_INTERNAL_SQLITE3_WRAP_MMAP_H_
#define ORVAK_INTERNAL_SQLITE3_WRAP_MMAP_H_

#include <cstdint>

#include "internal/sqlite3_wrap/mem.h"

namespace orvak::internal {

struct MappedRegion {
  Ptr_t addr = 0;    // engine address of the region
  uint64_t size = 0;
  bool used = false;  // mapped now; an unused region may be reused
};

}  // namespace orvak::internal

#endif  // ORVAK_INTERNAL_SQLITE3_WRAP_MMAP_H_
