// vfsShm: the shared memory of a WAL database on the operating-system VFS,
// backed by the "-shm" file next to the database. Regions and their
// placement in engine memory are in shm.cc, the "-shm" file's locks in
// shm_ofd.cc.
#ifndef ORVAK_SRC_OSVFS_SHM_H_
#define ORVAK_SRC_OSVFS_SHM_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/mmap.h"
#include "vfs/file_internal.h"

namespace orvak::vfs::internal {

class vfsShm final : public sharedMemory, public blockingSharedMemory {
 public:
  // path is the database's name with "-shm" appended. page is the system's
  // page size, a parameter so that other page sizes can be tested.
  explicit vfsShm(std::string path, int64_t page);
  ~vfsShm() override;

  Result<Ptr_t> shmMap(Wrapper& w, int32_t region, int32_t size, bool extend) override;
  Error shmLock(int32_t offset, int32_t n, ShmFlag flags) override;
  void shmBarrier() override;
  void shmUnmap(bool del) override;
  // The engine asks for blocking locks only when built with
  // SQLITE_ENABLE_SETLK_TIMEOUT, which orvak's is not.
  void shmEnableBlocking(bool block) override { blocking_ = block; }
  // Closes the "-shm" descriptor, which ends this connection's locks on it.
  // The regions stay mapped until shmUnmap. The engine unmaps before it
  // closes its database, so this finds the descriptor closed.
  Error Close() override;

  // Opens the "-shm" file and joins its users (the DMS read lock), resetting
  // it when this connection is the first.
  Error shmOpen();

  bool readOnly() const { return read_only_; }
  bool fileLock() const { return file_lock_; }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;  // the "-shm" file, or -1
  const std::string path_;
  const int64_t page_;
  // The regions this connection mapped, in mapping order; owned by the
  // wrapper whose engine memory holds them.
  std::vector<orvak::internal::MappedRegion*> regions_;
  bool read_only_ = false;
  bool file_lock_ = false;  // open, with the read lock on the DMS byte
  bool blocking_ = false;
};

// The shared memory for a file opened with flags: a vfsShm for main
// databases, none for journals, temporary, in-memory and delete-on-close
// databases.
std::unique_ptr<sharedMemory> NewSharedMemory(std::string path, OpenFlag flags);

}  // namespace orvak::vfs::internal

#endif  // ORVAK_SRC_OSVFS_SHM_H_
