// Byte-range locks on open file descriptions.
//
// Classic POSIX record locks (F_SETLK) belong to the process: a second
// descriptor of the same file in one process shares them, and closing any of
// the process's descriptors drops them all. That would let two connections
// of one process walk over each other, so SQLite's own VFS keeps a process
// table of inodes to work around it. Linux's open-file-description locks
// (F_OFD_SETLK, since 3.15) belong to the description that open() made: two
// connections that each opened the file exclude each other just as two
// processes do, and a close ends only its own locks. No table is needed.
//
// OFD locks and POSIX locks conflict with each other on the same bytes, so
// programs that lock a database the classic way (SQLite's shell, among
// them) and these locks see each other.
//
// The test for a conflicting lock uses the classic F_GETLK query. It reports
// conflicts with the locks of every description, including this one's own
// (it only exempts the calling process's classic locks, and we hold none), so
// callers test only bytes their file does not hold at that moment.
#include "sys/ofd_lock.h"

#include <cerrno>

#include "sys/file_io.h"

namespace orvak::sys {
namespace {

struct flock Record(short type, int64_t start, int64_t length) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = static_cast<off_t>(start);
  fl.l_len = static_cast<off_t>(length);
  fl.l_pid = 0;  // required to be 0 for OFD requests
  return fl;
}

}  // namespace

Error LockError(int errnum, vfs::ErrorCode def) {
  switch (errnum) {
    case 0:
      return {};
    // A lock held elsewhere, an interrupted wait or an exhausted lock table:
    // the engine's busy handler decides whether to try again.
    case EACCES:
    case EAGAIN:
    case EBUSY:
    case EINTR:
    case ENOLCK:
    case EDEADLK:
    case ETIMEDOUT:
      return vfs::AsError(vfs::ErrorCode::BUSY);
    // Not for a lock on a file of ours, but from a file system that refuses
    // locks (some network ones).
    case EPERM:
      return vfs::SysError(ErrnoError(errnum, "fcntl"), vfs::ErrorCode::PERM);
    // Never for a valid descriptor and range of ours (EBADF, EINVAL).
    default:
      return vfs::SysError(ErrnoError(errnum, "fcntl"), def);
  }
}

Error Lock(int fd, short type, int64_t start, int64_t length, LockTimeout timeout,
           vfs::ErrorCode def) {
  struct flock fl = Record(type, start, length);
  // Linux has no timed lock request: any timeout that is not "forever" is
  // served by the non-waiting call.
  const int cmd = timeout.count() < 0 ? F_OFD_SETLKW : F_OFD_SETLK;
  const int rc = fcntl(fd, cmd, &fl);
  return LockError(rc == 0 ? 0 : errno, def);
}

Error Unlock(int fd, int64_t start, int64_t length) {
  struct flock fl = Record(F_UNLCK, start, length);
  int rc;
  do {
    rc = fcntl(fd, F_OFD_SETLK, &fl);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return vfs::SysError(ErrnoError("fcntl"), vfs::ErrorCode::IOERR_UNLOCK);
  return {};
}

vfs::Result<short> TestLock(int fd, int64_t start, int64_t length, vfs::ErrorCode def) {
  struct flock fl = Record(F_WRLCK, start, length);
  int rc;
  do {
    rc = fcntl(fd, F_GETLK, &fl);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return {0, vfs::SysError(ErrnoError("fcntl"), def)};
  return {fl.l_type, {}};
}

}  // namespace orvak::sys
