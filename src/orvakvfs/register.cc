// Registration of block VFSes, and of the package's default instance.
//
// The default instance is not registered by a static initialiser: in a
// static library an object file that nothing references is never linked,
// so its initialiser would silently not run. RegisterDefault runs on the
// first Register instead, and the command calls it at start-up.
#include <mutex>

#include "orvak/orvakvfs/orvakvfs.h"
#include "orvakvfs/orvakvfs_internal.h"

namespace orvak::orvakvfs {

void RegisterDefault() {
  static std::once_flag once;
  std::call_once(once, [] { vfs::Register("orvak", internal::NewVFS(true)); });
}

void Register(std::string_view name, bool encrypt) {
  RegisterDefault();
  vfs::Register(name, internal::NewVFS(encrypt));
}

}  // namespace orvak::orvakvfs
