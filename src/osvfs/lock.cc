// The five lock levels of a database file, on SQLite's lock bytes.
//
// SQLite reserves one page of every database file for locking: the page that
// holds byte 0x40000000 (1 GiB), which the engine never uses for data. Three
// ranges on it carry the levels, and every program that shares a database
// with SQLite (its own shell included) must lock exactly these bytes:
//
//   PENDING_BYTE   0x40000000, 1 byte
//   RESERVED_BYTE  0x40000001, 1 byte
//   shared range   0x40000002, 510 bytes
//
// What a file holds at each level (R read lock, W write lock):
//
//   level                          PENDING  RESERVED  shared range
//   NONE                              -        -          -
//   SHARED                            -        -          R
//   RESERVED                          -        W          R
//   PENDING                           W        W          R
//   EXCLUSIVE (from RESERVED)         W        W          W
//   EXCLUSIVE (directly from SHARED)  -        -          W
//
// A reader takes SHARED by read-locking the whole shared range, but only
// while nobody write-locks PENDING_BYTE: a writer that waits for the readers
// to leave sets PENDING so that no new reader starts and the writer is not
// starved. Only one connection can write-lock RESERVED_BYTE, which makes it
// the one writer. EXCLUSIVE is the write lock on the whole shared range,
// which no reader can then hold.
//
// SQLite's own VFS takes SHARED slightly differently (a read lock on
// PENDING_BYTE for the moment it locks the range); the two schemes exclude
// each other on every byte that matters. The locks are open-file-description
// locks (sys/ofd_lock.cc), so two connections of one process are as separate
// as two processes.
//
// Only the PENDING step waits, and only as long as the connection would wait
// for any other lock: a reader's hold on PENDING_BYTE lasts for the moment it
// takes its own lock, but a peer may also hold it for long (SQLite's own VFS
// while it rolls back a hot journal, or a stalled process). The wait tries
// the lock without blocking and asks the connection's busy handler (the busy
// timeout, or the user's handler) between tries; it ends with BUSY when the
// handler gives up, and with INTERRUPT once the connection's interrupt has
// ended. Linux has no timed lock request, so this polls, and the busy
// handler's pauses pace it. Every other refused lock answers BUSY at once and
// the engine's busy handler decides whether to try again.
#include "base/fault.h"
#include "osvfs/file.h"
#include "sys/ofd_lock.h"

namespace orvak::vfs::internal {
namespace {

using orvak::internal::Check;

constexpr sys::LockTimeout kNoWait{0};
// Linux has no timed lock; one millisecond is served without waiting.
constexpr sys::LockTimeout kOneMillisecond{1};

}  // namespace

Error vfsFile::Lock(LockLevel level) {
  Check(level == LockLevel::SHARED || level == LockLevel::RESERVED ||
        level == LockLevel::EXCLUSIVE);
  Check(lock_ <= LockLevel::EXCLUSIVE);
  Check(lock_ != LockLevel::NONE || level == LockLevel::SHARED);
  Check(level != LockLevel::RESERVED || lock_ >= LockLevel::SHARED);
  if (level <= lock_) return {};
  Check(level != LockLevel::RESERVED || lock_ == LockLevel::SHARED);

  if (level >= LockLevel::RESERVED && (flags_ & static_cast<uint32_t>(OpenFlag::READONLY)) != 0) {
    return AsError(ErrorCode::IOERR_LOCK);
  }
  if (level == LockLevel::SHARED) {
    ORVAK_RETURN_IF_ERROR(GetSharedLock());
    lock_ = LockLevel::SHARED;
    return {};
  }
  if (level == LockLevel::RESERVED) {
    ORVAK_RETURN_IF_ERROR(sys::WriteLock(fd_, kReservedByte, 1, kNoWait));
    lock_ = LockLevel::RESERVED;
    return {};
  }
  ORVAK_RETURN_IF_ERROR(GetExclusiveLock());
  lock_ = LockLevel::EXCLUSIVE;
  return {};
}

Error vfsFile::GetSharedLock() {
  // A failing test is ignored: the read lock below still excludes writers.
  Result<short> pending = sys::TestLock(fd_, kPendingByte, 1, ErrorCode::IOERR);
  if (pending.err.ok() && pending.value == F_WRLCK) return AsError(ErrorCode::BUSY);
  return sys::ReadLock(fd_, kSharedFirst, kSharedSize, kNoWait);
}

Error vfsFile::GetPendingLock() {
  const auto interrupted = [this] { return interrupted_ && interrupted_(); };
  for (;;) {
    Error err = sys::WriteLock(fd_, kPendingByte, 1, kNoWait);
    if (err.code() != static_cast<int32_t>(ErrorCode::BUSY)) return err;
    if (interrupted()) return orvak::ErrorCode::INTERRUPT;
    // The handler keeps its count across the engine's own retries: once it
    // has given up here, the engine's retry of this lock gives up at once.
    if (!busy_ || !busy_()) {
      if (interrupted()) return orvak::ErrorCode::INTERRUPT;
      return err;
    }
  }
}

Error vfsFile::GetExclusiveLock() {
  if (lock_ == LockLevel::RESERVED) {
    ORVAK_RETURN_IF_ERROR(GetPendingLock());
    lock_ = LockLevel::PENDING;
  }
  // Turns this file's read lock on the range into a write lock, which fails
  // while any other reader remains; the level then stays PENDING.
  return sys::WriteLock(fd_, kSharedFirst, kSharedSize, kOneMillisecond);
}

Error vfsFile::Unlock(LockLevel level) {
  Check(level == LockLevel::NONE || level == LockLevel::SHARED);
  Check(lock_ <= LockLevel::EXCLUSIVE);
  if (level >= lock_) return {};
  // The level recorded is the one requested even when the call fails: the
  // engine treats a failed unlock as done.
  if (level == LockLevel::SHARED) {
    Error err = DowngradeLock();
    lock_ = LockLevel::SHARED;
    return err;
  }
  Error err = ReleaseLock();
  lock_ = LockLevel::NONE;
  return err;
}

Error vfsFile::DowngradeLock() {
  // Never refused: the EXCLUSIVE lock held is on the same range.
  if (lock_ == LockLevel::EXCLUSIVE &&
      !sys::ReadLock(fd_, kSharedFirst, kSharedSize, kNoWait).ok()) {
    return AsError(ErrorCode::IOERR_RDLOCK);
  }
  return sys::Unlock(fd_, kPendingByte, 2);
}

Error vfsFile::ReleaseLock() { return sys::Unlock(fd_, 0, 0); }

Result<bool> vfsFile::CheckReservedLock() {
  Check(lock_ <= LockLevel::EXCLUSIVE);
  if (lock_ >= LockLevel::RESERVED) return {true, {}};
  Result<short> r = sys::TestLock(fd_, kReservedByte, 1, ErrorCode::IOERR_CHECKRESERVEDLOCK);
  if (!r.err.ok()) return {false, r.err};
  return {r.value == F_WRLCK, {}};
}

}  // namespace orvak::vfs::internal
