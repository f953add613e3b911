// The parts of the VFS contract private to the VFS layer: the shared-memory
// operations, which work on engine memory, the file capabilities that see
// the engine's wrapper (file control for wrappers, the interrupt of the
// connection that opened the file), and the one maker of Filenames.
#ifndef ORVAK_SRC_VFS_FILE_INTERNAL_H_
#define ORVAK_SRC_VFS_FILE_INTERNAL_H_

#include <cstdint>
#include <functional>

#include "engine/wrap.h"
#include "orvak/vfs/vfs.h"

namespace orvak::vfs::internal {

using orvak::internal::Ptr_t;
using orvak::internal::Wrapper;

// Every SharedMemory is one of these: the only class that may derive from
// SharedMemory. The engine calls these through the bridge only for a file
// whose open reported shared memory, on that connection's thread.
class sharedMemory : public SharedMemory {
 public:
  // Makes region number region, of size bytes, visible in w's engine memory
  // and returns its engine address. A region that does not exist yet with
  // extend false: 0 and no error. An address with AsError(READONLY): the
  // region may only be read. The engine is given value even when err is set.
  virtual Result<Ptr_t> shmMap(Wrapper& w, int32_t region, int32_t size, bool extend) = 0;

  // Takes or releases the SHARED or EXCLUSIVE lock on slots offset to
  // offset + n - 1 of the 8 lock slots; AsError(BUSY) on conflict.
  virtual Error shmLock(int32_t offset, int32_t n, ShmFlag flags) = 0;

  // A full memory barrier.
  virtual void shmBarrier() = 0;

  // Releases every region mapped for this file; with del, also removes the
  // backing store.
  virtual void shmUnmap(bool del) = 0;

 protected:
  sharedMemory() = default;
};

// Shared memory whose lock requests can wait for a conflicting holder
// instead of failing at once (file control LOCK_TIMEOUT).
class blockingSharedMemory {
 public:
  virtual void shmEnableBlocking(bool block) = 0;

 protected:
  ~blockingSharedMemory() = default;
};

// A file that answers every file-control request itself, such as a wrapper
// that forwards most of them to the file it wraps through vfsFileControlImpl
// (file_control.h). Returns the engine's result code.
class FileControl {
 public:
  virtual ErrorCode fileControl(Wrapper& w, FcntlOpcode op, Ptr_t arg) = 0;

 protected:
  ~FileControl() = default;
};

// The one maker of Filenames: the engine pointer a Filename keeps, opaque in
// the public header, is the Wrapper of the instance that holds the name.
struct filenameAccess {
  static Filename Make(Wrapper* w, Ptr_t zPath, OpenFlag flags) {
    return Filename(reinterpret_cast<Filename::Engine*>(w), zPath, flags);
  }
  static Wrapper* WrapperOf(const Filename& name) {
    return reinterpret_cast<Wrapper*>(name.engine_);
  }
  // The engine address of the name record; 0 for a null Filename.
  static Ptr_t PathOf(const Filename& name) { return name.path_; }
};

// The engine's name record at zPath in w's memory, as a Filename; a zPath of
// 0 makes a null Filename.
inline Filename NewFilename(Wrapper* w, Ptr_t zPath, OpenFlag flags) {
  return filenameAccess::Make(w, zPath, flags);
}

// A file that waits (for a lock) and stops waiting once the interrupt
// context of the connection that opened it has ended: file control PDB,
// which the engine sends as it opens a database file, hands it interrupted,
// which asks that connection's engine instance and may be called for as long
// as the file is open.
class filePDB {
 public:
  virtual void SetInterrupt(std::function<bool()> interrupted) = 0;

 protected:
  ~filePDB() = default;
};

}  // namespace orvak::vfs::internal

#endif  // ORVAK_SRC_VFS_FILE_INTERNAL_H_
