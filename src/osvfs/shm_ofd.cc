// Locks on the "-shm" file, at the offsets of SQLite's WAL index.
//
// The index reserves bytes 120 to 128 of the file for locking; their content
// is never used as data:
//
//   bytes 120..127  the engine's eight lock slots (slot i is byte 120 + i):
//                   the write lock, the checkpointer lock, the recovery lock
//                   and the five reader marks of the WAL protocol. A SHARED
//                   request read-locks one slot, an EXCLUSIVE request
//                   write-locks one or more consecutive slots.
//   byte 128        the DMS ("dead man switch") byte. Every connection that
//                   uses the file holds a read lock on it for as long as it
//                   has the file open. A connection that finds no lock at all
//                   there is the only user: whatever the file holds may be
//                   left from a crash, so it write-locks the byte, truncates
//                   the file to zero (the engine then rebuilds the index from
//                   the WAL) and turns its lock into a read lock. A write
//                   lock seen there means such a reset is under way.
//
// SQLite's own VFS locks exactly these bytes the same way, with classic POSIX
// locks; ours are open-file-description locks (sys/ofd_lock.cc), which
// conflict with those, so both can share a WAL database.
#include <fcntl.h>

#include "base/fault.h"
#include "osvfs/shm.h"
#include "sys/file_io.h"
#include "sys/ofd_lock.h"

namespace orvak::vfs::internal {
namespace {

using orvak::internal::Check;

constexpr int64_t kLockBase = 120;
constexpr int32_t kLockSlots = 8;
constexpr int64_t kDmsByte = kLockBase + kLockSlots;
constexpr sys::LockTimeout kNoWait{0};
constexpr sys::LockTimeout kOneMillisecond{1};

}  // namespace

Error vfsShm::shmOpen() {
  if (file_lock_) return {};
  if (fd_ < 0) {
    std::expected<int, Error> opened =
        sys::Open(path_, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (!opened) {
      read_only_ = true;
      opened = sys::Open(path_, O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
      if (!opened) return SysError(opened.error(), ErrorCode::CANTOPEN);
    }
    fd_ = *opened;
    file_lock_ = false;
  }

  Result<short> dms = sys::TestLock(fd_, kDmsByte, 1, ErrorCode::IOERR_LOCK);
  if (!dms.err.ok()) return dms.err;
  if (dms.value == F_WRLCK) return AsError(ErrorCode::BUSY);
  if (dms.value == F_UNLCK) {
    // The only user: a read-only file cannot be reset, and the index it
    // holds cannot be trusted.
    if (read_only_) return AsError(ErrorCode::READONLY_CANTINIT);
    ORVAK_RETURN_IF_ERROR(sys::WriteLock(fd_, kDmsByte, 1, kNoWait));
    if (Error err = sys::Truncate(fd_, 0)) return SysError(err, ErrorCode::IOERR_SHMOPEN);
  }
  // Turns a first user's write lock into the read lock every user holds.
  Error err = sys::ReadLock(fd_, kDmsByte, 1, kOneMillisecond);
  file_lock_ = err.ok();
  return err;
}

Error vfsShm::shmLock(int32_t offset, int32_t n, ShmFlag flags) {
  const bool exclusive = Has(flags, ShmFlag::EXCLUSIVE);
  Check(n > 0 && offset >= 0 && offset + n <= kLockSlots);
  Check(n == 1 || exclusive);
  Check(flags == (ShmFlag::UNLOCK | ShmFlag::SHARED) ||
        flags == (ShmFlag::LOCK | ShmFlag::SHARED) ||
        flags == (ShmFlag::UNLOCK | ShmFlag::EXCLUSIVE) ||
        flags == (ShmFlag::LOCK | ShmFlag::EXCLUSIVE));
  if (fd_ < 0) return AsError(ErrorCode::IOERR_SHMLOCK);

  const int64_t start = kLockBase + offset;
  if (Has(flags, ShmFlag::UNLOCK)) return sys::Unlock(fd_, start, n);
  // Neither timeout waits on Linux, so blocking mode changes nothing here;
  // the engine's busy handler does the waiting.
  const sys::LockTimeout timeout = blocking_ ? kOneMillisecond : kNoWait;
  if (exclusive) return sys::WriteLock(fd_, start, n, timeout);
  return sys::ReadLock(fd_, start, n, timeout);
}

}  // namespace orvak::vfs::internal
