// A file system with no files: the engine's file callbacks answer as one
// would. ":memory:" databases need no file at all; every open is refused.
#include "vfs/bridge.h"

#include <string_view>

#include "internal/errutil/error.h"

namespace orvak::vfs::internal {
namespace {

constexpr int32_t kOK = 0, kCantOpen = 14, kCantOpenFullPath = 782, kDeleteNoEnt = 5898;

[[noreturn]] void NoSuchFile() { orvak::internal::Fault(orvak::internal::AssertErr()); }

}  // namespace

int32_t vfsFind(Wrapper& w, Ptr_t zName) {
  const std::string_view name = w.memory().StringView(zName, 1000000);
  return name.empty() || name == "os" ? 1 : 0;
}

int32_t vfsFullPathname(Wrapper& w, Ptr_t, Ptr_t zRelative, int32_t nFull, Ptr_t zFull) {
  const std::string path = w.memory().ReadString(zRelative, 1024);
  if (static_cast<int64_t>(path.size()) >= nFull) return kCantOpenFullPath;
  w.memory().WriteString(zFull, path);
  return kOK;
}

int32_t vfsDelete(Wrapper&, Ptr_t, Ptr_t, int32_t) { return kDeleteNoEnt; }

int32_t vfsAccess(Wrapper& w, Ptr_t, Ptr_t, uint32_t, Ptr_t pResOut) {
  w.memory().WriteBool(pResOut, false);
  return kOK;
}

int32_t vfsOpen(Wrapper&, Ptr_t, Ptr_t, Ptr_t, uint32_t, Ptr_t, Ptr_t) { return kCantOpen; }

int32_t vfsClose(Wrapper&, Ptr_t) { NoSuchFile(); }
int32_t vfsRead(Wrapper&, Ptr_t, Ptr_t, int32_t, int64_t) { NoSuchFile(); }
int32_t vfsWrite(Wrapper&, Ptr_t, Ptr_t, int32_t, int64_t) { NoSuchFile(); }
int32_t vfsTruncate(Wrapper&, Ptr_t, int64_t) { NoSuchFile(); }
int32_t vfsSync(Wrapper&, Ptr_t, uint32_t) { NoSuchFile(); }
int32_t vfsFileSize(Wrapper&, Ptr_t, Ptr_t) { NoSuchFile(); }
int32_t vfsLock(Wrapper&, Ptr_t, uint32_t) { NoSuchFile(); }
int32_t vfsUnlock(Wrapper&, Ptr_t, uint32_t) { NoSuchFile(); }
int32_t vfsCheckReservedLock(Wrapper&, Ptr_t, Ptr_t) { NoSuchFile(); }
int32_t vfsFileControl(Wrapper&, Ptr_t, uint32_t, Ptr_t) { NoSuchFile(); }
int32_t vfsSectorSize(Wrapper&, Ptr_t) { NoSuchFile(); }
uint32_t vfsDeviceCharacteristics(Wrapper&, Ptr_t) { NoSuchFile(); }
int32_t vfsShmMap(Wrapper&, Ptr_t, int32_t, int32_t, int32_t, Ptr_t) { NoSuchFile(); }
int32_t vfsShmLock(Wrapper&, Ptr_t, int32_t, int32_t, uint32_t) { NoSuchFile(); }
void vfsShmBarrier(Wrapper&, Ptr_t) { NoSuchFile(); }
int32_t vfsShmUnmap(Wrapper&, Ptr_t, int32_t) { NoSuchFile(); }

}  // namespace orvak::vfs::internal
