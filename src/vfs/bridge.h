// The bridge from the engine's VFS, file and shared-memory callbacks to VFS
// objects. Each vfsXxx callback function takes the calling instance's Wrapper
// and the engine's arguments unchanged and returns the engine's result code.
//
// An open file lives in the connection's handle table as a vfsHandle, which
// owns the File and keeps the capability pointers found for it once, when it
// opened; the read and write paths never cast. Its handle is the 32-bit word
// after pMethods in the engine's file record (ORVAK_FILE_HANDLE of
// engine/glue/abi.h).
#ifndef ORVAK_SRC_VFS_BRIDGE_H_
#define ORVAK_SRC_VFS_BRIDGE_H_

#include <cstdint>
#include <memory>

#include "engine/guard.h"
#include "engine/handles.h"
#include "engine/wrap.h"
#include "orvak/vfs/vfs.h"
#include "vfs/file_internal.h"

namespace orvak::vfs::internal {

// The capabilities of one File, looked up with dynamic_cast; null where the
// file lacks one.
struct fileCaps {
  static fileCaps Of(File* file);

  File* file = nullptr;
  FileLockState* lock_state = nullptr;
  FileSizeHint* size_hint = nullptr;
  FileChunkSize* chunk_size = nullptr;
  FilePersistWAL* persist_wal = nullptr;
  FilePowersafeOverwrite* psow = nullptr;
  FileOverwrite* overwrite = nullptr;
  FilePragma* pragma = nullptr;
  FileBusyHandler* busy_handler = nullptr;
  FileHasMoved* has_moved = nullptr;
  FileSync* sync = nullptr;
  FileCommitPhaseTwo* commit_phase_two = nullptr;
  FileBatchAtomicWrite* batch_atomic = nullptr;
  FileCheckpoint* checkpoint = nullptr;
  FileSharedMemory* shared_memory = nullptr;
  FileControl* control = nullptr;
  filePDB* pdb = nullptr;
};

// Every operation of a VFS, a File or one of its capabilities is user code
// and runs inside vfsCall, so that an exception it throws becomes an error
// value with its text (GuardUser, engine/guard.h), which the bridge reports
// with the operation's default code like any other error that carries none.
// The internal faults that GuardUser does not turn into errors still end the
// process, and exhausted engine memory becomes NOMEM.
template <typename F>
Error vfsCall(F&& body) {
  return orvak::internal::GuardUser("VFS method", std::forward<F>(body));
}

// vfsCall for an operation with a value, which is stored into out; out is
// left alone when the operation throws.
template <typename T, typename F>
Error vfsCallInto(T& out, F&& body) {
  return vfsCall([&] { out = std::forward<F>(body)(); });
}

// An open File in the handle table: deleting the handle closes the file.
class vfsHandle final : public orvak::internal::HandleObject, public orvak::internal::Closer {
 public:
  explicit vfsHandle(std::unique_ptr<File> file)
      : file_(std::move(file)), caps_(fileCaps::Of(file_.get())) {}

  File& file() const { return *file_; }
  const fileCaps& caps() const { return caps_; }

  Error Close() override {
    return vfsCall([&] { return file_->Close(); });
  }

 private:
  std::unique_ptr<File> file_;
  fileCaps caps_;
};

// The one hook on the way in: every main-database file, of any VFS, passes
// through it before it is registered, and the bridge registers what it
// returns (never null). The room that attaches itself here defines it: the
// checksum wrapper (cksm.cc).
using fileHook = std::unique_ptr<File> (*)(std::unique_ptr<File> file);
extern const fileHook mainDatabaseHook;

// The VFS named by the engine's VFS record at pVfs (its name, the word at
// pVfs + 16; the default "os" for 0). A name the registry does not know is the
// internal fault "sqlite3: no such vfs: " and the name.
std::shared_ptr<VFS> vfsGet(Wrapper& w, Ptr_t pVfs);

// The open file of the engine's file record at pFile; a handle that names no
// open file is an internal fault.
vfsHandle& vfsFileGet(Wrapper& w, Ptr_t pFile);

// Registers file and stores its handle in the file record at pFile.
void vfsFileRegister(Wrapper& w, Ptr_t pFile, std::unique_ptr<File> file);

// Deletes the handle stored at pFile, which closes the file; returns Close's
// error.
Error vfsFileClose(Wrapper& w, Ptr_t pFile);

// The result code for the engine of an operation's error, with def as the
// code of an error that carries none. A failure records its system error in
// w's SysError, or clears the slot when it carries none; success leaves the
// slot as it was, so the cause of a failure survives the engine's clean-up
// calls until the connection reports the error.
int32_t vfsErrorCode(Wrapper& w, const Error& err, ErrorCode def);

int32_t vfsFind(Wrapper& w, Ptr_t zName);
int32_t vfsFullPathname(Wrapper& w, Ptr_t pVfs, Ptr_t zRelative, int32_t nFull, Ptr_t zFull);
int32_t vfsDelete(Wrapper& w, Ptr_t pVfs, Ptr_t zPath, int32_t syncDir);
int32_t vfsAccess(Wrapper& w, Ptr_t pVfs, Ptr_t zPath, uint32_t flags, Ptr_t pResOut);
int32_t vfsOpen(Wrapper& w, Ptr_t pVfs, Ptr_t zPath, Ptr_t pFile, uint32_t flags, Ptr_t pOutFlags,
                Ptr_t pOutVFS);
int32_t vfsClose(Wrapper& w, Ptr_t pFile);
int32_t vfsRead(Wrapper& w, Ptr_t pFile, Ptr_t zBuf, int32_t iAmt, int64_t iOfst);
int32_t vfsWrite(Wrapper& w, Ptr_t pFile, Ptr_t zBuf, int32_t iAmt, int64_t iOfst);
int32_t vfsTruncate(Wrapper& w, Ptr_t pFile, int64_t nByte);
int32_t vfsSync(Wrapper& w, Ptr_t pFile, uint32_t flags);
int32_t vfsFileSize(Wrapper& w, Ptr_t pFile, Ptr_t pSize);
int32_t vfsLock(Wrapper& w, Ptr_t pFile, uint32_t eLock);
int32_t vfsUnlock(Wrapper& w, Ptr_t pFile, uint32_t eLock);
int32_t vfsCheckReservedLock(Wrapper& w, Ptr_t pFile, Ptr_t pResOut);
int32_t vfsFileControl(Wrapper& w, Ptr_t pFile, uint32_t op, Ptr_t pArg);
int32_t vfsSectorSize(Wrapper& w, Ptr_t pFile);
uint32_t vfsDeviceCharacteristics(Wrapper& w, Ptr_t pFile);
int32_t vfsShmMap(Wrapper& w, Ptr_t pFile, int32_t iRegion, int32_t szRegion, int32_t bExtend,
                  Ptr_t pp);
int32_t vfsShmLock(Wrapper& w, Ptr_t pFile, int32_t offset, int32_t n, uint32_t flags);
void vfsShmBarrier(Wrapper& w, Ptr_t pFile);
int32_t vfsShmUnmap(Wrapper& w, Ptr_t pFile, int32_t bDelete);

}  // namespace orvak::vfs::internal

#endif  // ORVAK_SRC_VFS_BRIDGE_H_
