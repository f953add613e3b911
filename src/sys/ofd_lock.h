// Byte-range locks on the open file description of a descriptor (Linux OFD
// locks), compatible with classic POSIX record locks of other processes: the
// database and "-shm" locks of the OS VFS and the presence lock of the
// sealed VFS.
#ifndef ORVAK_SRC_SYS_OFD_LOCK_H_
#define ORVAK_SRC_SYS_OFD_LOCK_H_

#include <fcntl.h>

#include <chrono>
#include <cstdint>

#include "orvak/error.h"
#include "orvak/vfs/vfs.h"

namespace orvak::sys {

// type is F_RDLCK or F_WRLCK; length 0 means "to the end of the file and
// beyond". A negative timeout waits until the lock is granted; any other
// value does not wait. A conflict is AsError(BUSY); EPERM is SQLITE_PERM with
// the system error; anything else carries def.
using LockTimeout = std::chrono::milliseconds;
Error Lock(int fd, short type, int64_t start, int64_t length, LockTimeout timeout,
           vfs::ErrorCode def);
inline Error ReadLock(int fd, int64_t start, int64_t length, LockTimeout timeout,
                      vfs::ErrorCode def = vfs::ErrorCode::IOERR_RDLOCK) {
  return Lock(fd, F_RDLCK, start, length, timeout, def);
}
inline Error WriteLock(int fd, int64_t start, int64_t length, LockTimeout timeout,
                       vfs::ErrorCode def = vfs::ErrorCode::IOERR_LOCK) {
  return Lock(fd, F_WRLCK, start, length, timeout, def);
}
// Releases the range; IOERR_UNLOCK with the system error on failure.
Error Unlock(int fd, int64_t start, int64_t length);
// The type of a lock that would conflict with a write lock on the range
// (F_RDLCK or F_WRLCK), or F_UNLCK when there is none. The query sees every
// open file description's locks, this one's included, so callers only test
// bytes they do not hold themselves.
vfs::Result<short> TestLock(int fd, int64_t start, int64_t length, vfs::ErrorCode def);
// Classifies the errno of a failed lock request (0 is success).
Error LockError(int errnum, vfs::ErrorCode def);

}  // namespace orvak::sys

#endif  // ORVAK_SRC_SYS_OFD_LOCK_H_
