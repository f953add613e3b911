/* Page-aligned blocks of the engine heap for the host: the WAL shared-memory
 * regions that the host maps over them (mmap_unix.cc). The block must come
 * from the engine's own allocator so that nothing else in the engine is ever
 * placed there. */
#include <stdlib.h>

#include "glue.h"

HOST_EXPORT(aligned_alloc) void* aligned_alloc_host(size_t alignment, size_t size) {
  return aligned_alloc(alignment, size);
}
