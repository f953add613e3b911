// vfsFile: an open file of the operating-system VFS. Its I/O is in file.cc,
// its database locks in lock.cc; main databases carry a vfsShm (shm.h) for
// write-ahead logging.
#ifndef ORVAK_SRC_OSVFS_FILE_H_
#define ORVAK_SRC_OSVFS_FILE_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "orvak/vfs/vfs.h"
#include "vfs/file_internal.h"

namespace orvak::vfs::internal {

class vfsFile final : public File,
                      public FileLockState,
                      public FilePersistWAL,
                      public FilePowersafeOverwrite,
                      public FileSizeHint,
                      public FileHasMoved,
                      public FileBatchAtomicWrite,
                      public FileSharedMemory,
                      public FileBusyHandler,
                      public filePDB {
 public:
  // State bits kept above the open flags in flags().
  static constexpr uint32_t kBatchAtomic = 0x10000000;  // F2FS atomic writes
  static constexpr uint32_t kPersistWAL = 0x20000000;
  static constexpr uint32_t kPowersafe = 0x40000000;
  static constexpr uint32_t kSyncDir = 0x80000000;  // directory not yet synced

  // Takes ownership of fd, opened on path with the open flags in flags' low
  // bits. shm may be null.
  vfsFile(int fd, std::string path, uint32_t flags, std::unique_ptr<sharedMemory> shm);
  ~vfsFile() override;

  Error Close() override;
  Result<size_t> ReadAt(std::span<uint8_t> buf, int64_t offset) override;
  Error WriteAt(std::span<const uint8_t> buf, int64_t offset) override;
  Error Truncate(int64_t size) override;
  Error Sync(SyncFlag flags) override;
  Result<int64_t> Size() override;
  Error Lock(LockLevel level) override;
  Error Unlock(LockLevel level) override;
  Result<bool> CheckReservedLock() override;
  int SectorSize() override { return 4096; }
  DeviceCharacteristic DeviceCharacteristics() override;

  LockLevel LockState() override { return lock_; }
  bool PersistWAL() override { return (flags_ & kPersistWAL) != 0; }
  void SetPersistWAL(bool keep) override { SetBit(kPersistWAL, keep); }
  // Asked only by a file control, which orvak's API does not send.
  bool PowersafeOverwrite() override { return (flags_ & kPowersafe) != 0; }
  void SetPowersafeOverwrite(bool psow) override { SetBit(kPowersafe, psow); }
  Error SizeHint(int64_t size) override;
  Result<bool> HasMoved() override;
  Error BeginAtomicWrite() override;
  Error CommitAtomicWrite() override;
  Error RollbackAtomicWrite() override;
  vfs::SharedMemory* SharedMemory() override { return shm_.get(); }
  // The connection's busy handler and its interrupt bound the wait for
  // PENDING (lock.cc): its busy timeout or handler, and its interrupt.
  void BusyHandler(std::function<bool()> callback) override { busy_ = std::move(callback); }
  void SetInterrupt(std::function<bool()> interrupted) override {
    interrupted_ = std::move(interrupted);
  }

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  uint32_t flags() const { return flags_; }

 private:
  void SetBit(uint32_t bit, bool on) { flags_ = on ? flags_ | bit : flags_ & ~bit; }

  // Level steps of lock.cc; each takes the current level and may change it.
  Error GetSharedLock();
  Error GetPendingLock();
  Error GetExclusiveLock();
  Error DowngradeLock();
  Error ReleaseLock();

  int fd_;  // -1 once closed
  const std::string path_;
  std::unique_ptr<sharedMemory> shm_;
  std::function<bool()> busy_;         // the engine's busy handler; empty: none yet
  std::function<bool()> interrupted_;  // the opener's interrupt context has ended
  LockLevel lock_ = LockLevel::NONE;
  uint32_t flags_;
};

}  // namespace orvak::vfs::internal

#endif  // ORVAK_SRC_OSVFS_FILE_H_
