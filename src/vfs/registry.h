// The operating-system VFS behind the reserved names "os" and "".
#ifndef ORVAK_SRC_VFS_REGISTRY_H_
#define ORVAK_SRC_VFS_REGISTRY_H_

#include <memory>

#include "orvak/vfs/vfs.h"

namespace orvak::vfs::internal {

// The process's one operating-system VFS, made on first use. Find answers it
// for "os" and "" without taking the registry lock; it is never in the map.
// Declared here and defined by the operating-system VFS (osvfs/os_unix.cc),
// so that the VFS layer never includes the room above it; the two meet only
// at link time, inside the library.
const std::shared_ptr<VFS>& vfsOS();

// Grows with every registration; a lookup made at one version is still the
// answer while the version is unchanged.
uint64_t RegistryVersion();

}  // namespace orvak::vfs::internal

#endif  // ORVAK_SRC_VFS_REGISTRY_H_
