// The operating-system routines that only the OS VFS needs: names, access
// and modes (os_unix.cc, which also makes the VFS itself, vfsOS) and F2FS
// batch-atomic writes (os_f2fs_linux.cc). The routines it shares with the
// sealed VFS (file I/O, syncs, byte-range locks) are in src/sys. vfsFile
// (file.h), its locking (lock.cc) and the WAL shared memory (shm.h) are built
// from both.
//
// Every routine takes a plain descriptor and reports failure as an Error:
// either the system error itself (the bridge then applies the operation's
// default code) or SysError(system error, code) where the code is fixed.
#ifndef ORVAK_SRC_OSVFS_OS_H_
#define ORVAK_SRC_OSVFS_OS_H_

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "orvak/vfs/vfs.h"

namespace orvak::vfs::internal {

// faccessat relative to the working directory, following links (see
// VFS::Access for which failures answer false without error).
Result<bool> osAccess(const std::string& path, AccessFlag flag);

// The cleaned join of path's resolved directory part and its last element,
// the first half of FullPathname, and whether a symbolic link was followed on
// the way. Fails when a directory on the way does not exist or a link cannot
// be resolved.
struct resolvedPath {
  std::string path;
  bool linked = false;
};
std::expected<resolvedPath, Error> evalSymlinks(std::string_view path);

// Copies the permission bits, then owner and group, of the file named by
// modeof onto fd. IOERR_FSTAT when modeof cannot be examined.
Error osSetMode(int fd, const std::string& modeof);

// Whether the file system under fd offers F2FS atomic writes, and the three
// requests that use them.
bool osBatchAtomic(int fd);
Error osBeginAtomicWrite(int fd);
Error osCommitAtomicWrite(int fd);
Error osRollbackAtomicWrite(int fd);

// The process's one operating-system VFS, made, and installed in the
// registry, on first use (vfs::OS() answers it to the layers above).
const std::shared_ptr<VFS>& vfsOS();
}  // namespace orvak::vfs::internal

#endif  // ORVAK_SRC_OSVFS_OS_H_
