// What the VFS layer's registry offers the layers above it.
#ifndef ORVAK_SRC_VFS_REGISTRY_H_
#define ORVAK_SRC_VFS_REGISTRY_H_

#include <memory>

#include "orvak/vfs/vfs.h"

namespace orvak::vfs::internal {

// Installs the operating-system VFS behind the reserved names "os" and "";
// the layer that owns it does, as it is made. Find answers it without taking
// the registry lock; it is never in the map. The first installation stays.
void InstallOS(std::shared_ptr<VFS> os);

// Grows with every registration; a lookup made at one version is still the
// answer while the version is unchanged.
uint64_t RegistryVersion();

}  // namespace orvak::vfs::internal

#endif  // ORVAK_SRC_VFS_REGISTRY_H_
