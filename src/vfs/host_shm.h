// Shared memory whose regions live in host memory that code outside the VFS
// layer hands out (a VFS written in C, whose xShmMap returns a pointer),
// made into the layer's SharedMemory so that the engine can use it.
#ifndef ORVAK_SRC_VFS_HOST_SHM_H_
#define ORVAK_SRC_VFS_HOST_SHM_H_

#include <cstdint>
#include <memory>

#include "vfs/file_internal.h"

namespace orvak::vfs::internal {

// The operations of the code that owns the regions, called on the thread of
// the engine call that needs them.
class hostShmSource {
 public:
  // The host address of region number region, of size bytes, for the
  // engine of w; null with no error when it does not exist and extend is
  // false. AsError(READONLY) with an address: the region may only be read.
  virtual Result<void*> hostMap(Wrapper& w, int32_t region, int32_t size, bool extend) = 0;
  virtual Error hostLock(int32_t offset, int32_t n, ShmFlag flags) = 0;
  virtual void hostBarrier() = 0;
  virtual Error hostUnmap(bool del) = 0;

 protected:
  ~hostShmSource() = default;
};

// The shared memory over source, which must outlive it. A region that lies
// inside the engine's own memory (one that an orvak VFS mapped there for
// this engine and the host code passed on) is handed to the engine as it
// is; any other is copied into engine memory and kept in step with the host
// at every lock, unlock and barrier.
std::unique_ptr<SharedMemory> NewHostSharedMemory(hostShmSource* source);

}  // namespace orvak::vfs::internal

#endif  // ORVAK_SRC_VFS_HOST_SHM_H_
