// The operating-system routines under the OS VFS, one place each: file I/O
// (os_linux.cc), names, access and modes (os_unix.cc, which also makes the
// VFS itself, vfsOS), byte-range locks on
// open file descriptions (os_ofd.cc) and F2FS batch-atomic writes
// (os_f2fs_linux.cc). vfsFile (file.h), its locking (lock.cc) and the WAL
// shared memory (shm.h) are built from them.
//
// Every routine takes a plain descriptor and reports failure as an Error:
// either the system error itself (the bridge then applies the operation's
// default code) or SysError(system error, code) where the code is fixed.
#ifndef ORVAK_SRC_OSVFS_OS_H_
#define ORVAK_SRC_OSVFS_OS_H_

#include <fcntl.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "orvak/vfs/vfs.h"

namespace orvak::vfs::internal {

// The system error of errno after op failed.
Error osError(std::string_view op);
Error osError(int errnum, std::string_view op);

// The system's page size in bytes.
int64_t osPageSize();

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

// pread until buf is full; EndOfFile with the count when the file ends first.
Result<size_t> osReadAt(int fd, std::span<uint8_t> buf, int64_t offset);
// pwrite until all of buf is written.
Error osWriteAt(int fd, std::span<const uint8_t> buf, int64_t offset);
// fdatasync, repeated after interruption.
Error osSync(int fd);
// Opens the directory holding path and syncs it. A directory that cannot be
// opened is not an error; a failing sync is IOERR_DIR_FSYNC.
Error osSyncDirectory(const std::string& path);
// Makes the file at least size bytes long (fallocate, else ftruncate).
Error osAllocate(int fd, int64_t size);
// The file's size, by seeking to its end.
Result<int64_t> osSize(int fd);
// Copies the permission bits, then owner and group, of the file named by
// modeof onto fd. IOERR_FSTAT when modeof cannot be examined.
Error osSetMode(int fd, const std::string& modeof);

// Whether the file system under fd offers F2FS atomic writes, and the three
// requests that use them.
bool osBatchAtomic(int fd);
Error osBeginAtomicWrite(int fd);
Error osCommitAtomicWrite(int fd);
Error osRollbackAtomicWrite(int fd);

// Byte-range locks on the open file description of fd (Linux OFD locks),
// compatible with classic POSIX record locks of other processes.
//
// type is F_RDLCK or F_WRLCK; length 0 means "to the end of the file and
// beyond". A negative timeout waits until the lock is granted; any other
// value does not wait. A conflict is AsError(BUSY); EPERM is SQLITE_PERM with
// the system error; anything else carries def.
using LockTimeout = std::chrono::milliseconds;
Error osLock(int fd, short type, int64_t start, int64_t length, LockTimeout timeout, ErrorCode def);
inline Error osReadLock(int fd, int64_t start, int64_t length, LockTimeout timeout) {
  return osLock(fd, F_RDLCK, start, length, timeout, ErrorCode::IOERR_RDLOCK);
}
inline Error osWriteLock(int fd, int64_t start, int64_t length, LockTimeout timeout) {
  return osLock(fd, F_WRLCK, start, length, timeout, ErrorCode::IOERR_LOCK);
}
// Releases the range; IOERR_UNLOCK with the system error on failure.
Error osUnlock(int fd, int64_t start, int64_t length);
// The type of a lock that would conflict with a write lock on the range
// (F_RDLCK or F_WRLCK), or F_UNLCK when there is none. The query sees every
// open file description's locks, this one's included, so callers only test
// bytes they do not hold themselves.
Result<short> osTestLock(int fd, int64_t start, int64_t length, ErrorCode def);
// Classifies the errno of a failed lock request (0 is success).
Error osLockErrorCode(int errnum, ErrorCode def);

// The process's one operating-system VFS, made, and installed in the
// registry, on first use (vfs::OS() answers it to the layers above).
const std::shared_ptr<VFS>& vfsOS();

}  // namespace orvak::vfs::internal

#endif  // ORVAK_SRC_OSVFS_OS_H_
