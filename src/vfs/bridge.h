// The bridge from the engine's VFS, file and shared-memory callbacks to VFS
// objects. Each function takes the calling instance's Wrapper and the
// engine's arguments unchanged and returns the engine's result code.
#ifndef ORVAK_SRC_VFS_BRIDGE_H_
#define ORVAK_SRC_VFS_BRIDGE_H_

#include <cstdint>

#include "internal/sqlite3_wrap/wrap.h"

namespace orvak::vfs::internal {

using orvak::internal::Ptr_t;
using orvak::internal::Wrapper;

int32_t vfsFind(Wrapper& w, Ptr_t zName);
int32_t vfsFullPathname(Wrapper& w, Ptr_t pVfs, Ptr_t zRelative, int32_t nFull, Ptr_t zFull);
int32_t vfsDelete(Wrapper& w, Ptr_t pVfs, Ptr_t zPath, int32_t syncDir);
int32_t vfsAccess(Wrapper& w, Ptr_t pVfs, Ptr_t zPath, uint32_t flags, Ptr_t pResOut);
int32_t vfsOpen(Wrapper& w, Ptr_t pVfs, Ptr_t zPath, Ptr_t pFile, uint32_t flags, Ptr_t pOutFlags,
                Ptr_t pOutVFS);
int32_t vfsClose(Wrapper& w, Ptr_t pFile);
int32_t vfsRead(Wrapper& w, Ptr_t pFile, Ptr_t zBuf, int32_t iAmt, int64_t iOfst);
int32_t vfsWrite(Wrapper& w, Ptr_t pFile, Ptr_t zBuf, int32_t iAmt, int64_t iOfst);
int32_t vfsTruncate(Wrapper& w, Ptr_t pFile, int64_t nByte);
int32_t vfsSync(Wrapper& w, Ptr_t pFile, uint32_t flags);
int32_t vfsFileSize(Wrapper& w, Ptr_t pFile, Ptr_t pSize);
int32_t vfsLock(Wrapper& w, Ptr_t pFile, uint32_t eLock);
int32_t vfsUnlock(Wrapper& w, Ptr_t pFile, uint32_t eLock);
int32_t vfsCheckReservedLock(Wrapper& w, Ptr_t pFile, Ptr_t pResOut);
int32_t vfsFileControl(Wrapper& w, Ptr_t pFile, uint32_t op, Ptr_t pArg);
int32_t vfsSectorSize(Wrapper& w, Ptr_t pFile);
uint32_t vfsDeviceCharacteristics(Wrapper& w, Ptr_t pFile);
int32_t vfsShmMap(Wrapper& w, Ptr_t pFile, int32_t iRegion, int32_t szRegion, int32_t bExtend,
                  Ptr_t pp);
int32_t vfsShmLock(Wrapper& w, Ptr_t pFile, int32_t offset, int32_t n, uint32_t flags);
void vfsShmBarrier(Wrapper& w, Ptr_t pFile);
int32_t vfsShmUnmap(Wrapper& w, Ptr_t pFile, int32_t bDelete);

}  // namespace orvak::vfs::internal

#endif  // ORVAK_SRC_VFS_BRIDGE_H_
