// vfsFile's I/O and capabilities. Locking is in lock.cc.
//
// flags_ keeps the open flags the file was opened with in its low bits and
// four state bits on top (file.h): F2FS batch-atomic support found at open,
// persistent WAL, powersafe overwrite (on by default, as in SQLite's own VFS)
// and "the directory still has to be synced". A journal or WAL that was just
// created exists durably only once its directory entry is synced, so its
// first Sync also syncs the directory, once.
#include "osvfs/file.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include <sys/stat.h>

#include "osvfs/os.h"
#include "sys/file_io.h"

namespace orvak::vfs::internal {

vfsFile::vfsFile(int fd, std::string path, uint32_t flags, std::unique_ptr<sharedMemory> shm)
    : fd_(fd), path_(std::move(path)), shm_(std::move(shm)), flags_(flags) {}

vfsFile::~vfsFile() {
  if (fd_ >= 0) (void)Close();
}

Error vfsFile::Close() {
  if (fd_ < 0) return {};
  if (shm_ != nullptr) (void)shm_->Close();
  (void)Unlock(LockLevel::NONE);
  const int fd = fd_;
  fd_ = -1;
  return sys::Close(fd);
}

Result<size_t> vfsFile::ReadAt(std::span<uint8_t> buf, int64_t offset) {
  return sys::ReadAt(fd_, buf, offset);
}

Error vfsFile::WriteAt(std::span<const uint8_t> buf, int64_t offset) {
  return sys::WriteAt(fd_, buf, offset);
}

Error vfsFile::Truncate(int64_t size) { return sys::Truncate(fd_, size); }

// The engine's sync flags make no difference: fdatasync also writes the
// metadata needed to read the data back, the size included.
Error vfsFile::Sync(SyncFlag) {
  ORVAK_RETURN_IF_ERROR(sys::DataSync(fd_));
  if ((flags_ & kSyncDir) != 0) {
    // Cleared first: whatever the outcome, the directory is synced at most
    // once per open.
    flags_ &= ~kSyncDir;
    return sys::SyncDirectory(path_);
  }
  return {};
}

Result<int64_t> vfsFile::Size() {
  Result<int64_t> r = sys::Size(fd_);
  // SQLite's own VFS reports a 1-byte file as empty (it once wrote that byte
  // into new files to work around a file-system bug). Answering the same
  // makes both see one database: with a 1-byte main file the engine then
  // discards a WAL beside it instead of replaying it.
  if (r.err.ok() && r.value == 1) r.value = 0;
  return r;
}

DeviceCharacteristic vfsFile::DeviceCharacteristics() {
  DeviceCharacteristic dc = DeviceCharacteristic::SUBPAGE_READ;
  if ((flags_ & kBatchAtomic) != 0) dc |= DeviceCharacteristic::BATCH_ATOMIC;
  if ((flags_ & kPowersafe) != 0) dc |= DeviceCharacteristic::POWERSAFE_OVERWRITE;
  return dc;
}

// A hint is only an optimisation, and it comes from the engine's idea of the
// database's size, which a damaged file can make absurd (terabytes): so a
// hint never preallocates more than twice the file's size plus 1 MiB.
// SQLite's own VFS goes further and ignores hints unless a chunk size is set.
Error vfsFile::SizeHint(int64_t size) {
  const Result<int64_t> now = sys::Size(fd_);
  if (!now.err.ok()) return now.err;
  constexpr int64_t kSlack = int64_t{1} << 20;
  const int64_t limit = now.value > (INT64_MAX - kSlack) / 2 ? INT64_MAX : 2 * now.value + kSlack;
  return sys::Allocate(fd_, std::min(size, limit));
}

Result<bool> vfsFile::HasMoved() {
  struct stat open_st {};
  if (fstat(fd_, &open_st) != 0) return {false, sys::ErrnoError("fstat")};
  struct stat path_st {};
  if (stat(path_.c_str(), &path_st) != 0) {
    if (errno == ENOENT) return {true, {}};
    return {false, sys::ErrnoError("stat")};
  }
  return {open_st.st_dev != path_st.st_dev || open_st.st_ino != path_st.st_ino, {}};
}

// Atomic writes exist on F2FS only (osBatchAtomic); no test runs on one.
Error vfsFile::BeginAtomicWrite() { return osBeginAtomicWrite(fd_); }
Error vfsFile::CommitAtomicWrite() { return osCommitAtomicWrite(fd_); }
Error vfsFile::RollbackAtomicWrite() { return osRollbackAtomicWrite(fd_); }

}  // namespace orvak::vfs::internal
