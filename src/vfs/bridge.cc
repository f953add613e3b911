// The engine's VFS and file callbacks, served by VFS objects.
//
// The engine knows VFSes only by name: its VFS records (made by the glue for
// names that host_vfs_find confirmed) all share one method table, and the
// bridge reads the record's name (zName) and looks it up in the registry. The
// answer is kept in the record (vfsLookup, below) together with the
// registry's version, so a re-registration still takes effect at the next
// VFS-level call.
//
// Files are known by handle. The engine's file record (engine/glue/abi.h, as
// every layout the bridge reads) holds, after the engine's pMethods, the
// handle of the vfsHandle that owns the File, then the File's FixedAnswers
// (ORVAK_FIXED_ bits), its sector size and device characteristics when the
// geometry is fixed; all 0 otherwise. host_open writes the handle after a
// successful open (the glue zeroes the record first, so a failed open leaves
// 0, which is never a handle); every later file callback reads it back: one
// table lookup, no casts. A main database is registered as mainDatabaseHook
// (bridge.h) returns it: wrapped by the checksum wrapper.
//
// Results. Every operation's error becomes the engine's result code in
// vfsErrorCode, which also records the error's system error for the
// connection (Wrapper::sys_error), from where the driver attaches it to an
// IOERR or CANTOPEN error. Every call into a VFS, a File or a capability
// runs inside vfsCall (bridge.h), so an exception it throws is an error like
// any other, with the operation's default code. Buffers are views of engine
// memory: page data goes straight between the file and the engine.
#include "vfs/bridge.h"

#include <atomic>
#include <cstring>
#include <string>
#include <typeinfo>

#include "base/fault.h"
#include "base/limits.h"
#include "engine/sqlite_abi.h"
#include "vfs/registry.h"

namespace orvak::vfs::internal {
namespace {

using orvak::internal::Check;
using orvak::internal::Fault;
using orvak::internal::Handle;

int32_t Code(ErrorCode code) { return static_cast<int32_t>(code); }

// A name the engine passes for an existing file (delete, access): derived
// from full names, so far below the limit, which only guards against a
// record without its NUL. Read in place: it stays put for the callback.
std::string_view EngineName(Wrapper& w, Ptr_t p) {
  return w.memory().StringView(p, orvak::internal::kMaxName);
}

sharedMemory& ShmOf(vfsHandle& h) {
  FileSharedMemory* fsm = h.caps().shared_memory;
  Check(fsm != nullptr);
  SharedMemory* shm = fsm->SharedMemory();
  Check(shm != nullptr);
  // Only sharedMemory can construct a SharedMemory.
  return static_cast<sharedMemory&>(*shm);
}

}  // namespace

fileCaps fileCaps::Of(File* f) {
  fileCaps c;
  c.file = f;
  c.lock_state = dynamic_cast<FileLockState*>(f);
  c.size_hint = dynamic_cast<FileSizeHint*>(f);
  c.chunk_size = dynamic_cast<FileChunkSize*>(f);
  c.persist_wal = dynamic_cast<FilePersistWAL*>(f);
  c.psow = dynamic_cast<FilePowersafeOverwrite*>(f);
  c.overwrite = dynamic_cast<FileOverwrite*>(f);
  c.pragma = dynamic_cast<FilePragma*>(f);
  c.busy_handler = dynamic_cast<FileBusyHandler*>(f);
  c.has_moved = dynamic_cast<FileHasMoved*>(f);
  c.sync = dynamic_cast<FileSync*>(f);
  c.commit_phase_two = dynamic_cast<FileCommitPhaseTwo*>(f);
  c.batch_atomic = dynamic_cast<FileBatchAtomicWrite*>(f);
  c.checkpoint = dynamic_cast<FileCheckpoint*>(f);
  c.shared_memory = dynamic_cast<FileSharedMemory*>(f);
  c.control = dynamic_cast<FileControl*>(f);
  c.pdb = dynamic_cast<filePDB*>(f);
  return c;
}

int32_t vfsErrorCode(Wrapper& w, const Error& err, ErrorCode def) {
  using Kind = Error::Kind;
  const Kind kind = err.kind();
  // Success leaves the slot alone: after a failure the engine goes on to
  // unlock, roll back and close, and those calls must not erase the cause
  // that the connection's error report is about to read.
  if (kind == Kind::kNone) return Code(ErrorCode::OK);
  if (kind == Kind::kVfsCode || kind == Kind::kCode || kind == Kind::kExtendedCode) {
    w.set_sys_error({});
    return err.code();
  }
  if (kind == Kind::kSysError) {
    w.set_sys_error(err.Unwrap());
    return err.code();
  }
  w.set_sys_error(err);
  return Code(def);
}

namespace {

// A lookup of an engine VFS record's name, kept in the connection's handle
// table under the handle that the record carries in its pAppData word. The
// engine asks for the VFS on every transaction (whether a hot journal
// exists), so reading the name and taking the registry lock each time would
// cost more than the question; the lookup is made again as soon as anything
// has been registered since, so a re-registration still takes effect at the
// next callback.
struct vfsLookup final : orvak::internal::HandleObject {
  std::shared_ptr<VFS> vfs;
  uint64_t version = 0;
};

}  // namespace

std::shared_ptr<VFS> vfsGet(Wrapper& w, Ptr_t pVfs) {
  const uint64_t version = RegistryVersion();
  vfsLookup* cached = nullptr;
  if (pVfs != 0) {
    orvak::internal::HandleObject* obj = w.GetHandle(w.memory().Read32(pVfs + ORVAK_VFS_APP_DATA));
    // vfsLookup is final, so comparing the dynamic type is the whole test.
    if (obj != nullptr && typeid(*obj) == typeid(vfsLookup)) cached = static_cast<vfsLookup*>(obj);
    if (cached != nullptr && cached->version == version) return cached->vfs;
  }
  std::string_view name;
  if (pVfs != 0) name = EngineName(w, w.memory().Read32(pVfs + ORVAK_VFS_NAME));
  std::shared_ptr<VFS> vfs = Find(name);
  if (!vfs) Fault("sqlite3: no such vfs: " + std::string(name));
  if (pVfs != 0) {
    if (cached == nullptr) {
      auto entry = std::make_unique<vfsLookup>();
      cached = entry.get();
      w.memory().Write32(pVfs + ORVAK_VFS_APP_DATA, w.AddHandle(std::move(entry)));
    }
    cached->vfs = vfs;
    cached->version = version;
  }
  return vfs;
}

vfsHandle& vfsFileGet(Wrapper& w, Ptr_t pFile) {
  if (pFile == 0) orvak::internal::NilFault();
  orvak::internal::HandleObject* obj = w.GetHandle(w.memory().Read32(pFile + ORVAK_FILE_HANDLE));
  // vfsHandle is final, so comparing the dynamic type is the whole test.
  Check(obj != nullptr && typeid(*obj) == typeid(vfsHandle));
  return static_cast<vfsHandle&>(*obj);
}

void vfsFileRegister(Wrapper& w, Ptr_t pFile, std::unique_ptr<File> file) {
  if (pFile == 0) orvak::internal::NilFault();
  Check(file != nullptr);
  const Handle h = w.AddHandle(std::make_unique<vfsHandle>(std::move(file)));
  w.memory().Write32(pFile + ORVAK_FILE_HANDLE, h);
}

Error vfsFileClose(Wrapper& w, Ptr_t pFile) {
  vfsFileGet(w, pFile);  // the handle must name an open file
  return w.DelHandle(w.memory().Read32(pFile + ORVAK_FILE_HANDLE));
}

int32_t vfsFind(Wrapper& w, Ptr_t zName) {
  return Find(w.memory().StringView(zName, orvak::internal::kMaxName)) ? 1 : 0;
}

int32_t vfsFullPathname(Wrapper& w, Ptr_t pVfs, Ptr_t zRelative, int32_t nFull, Ptr_t zFull) {
  std::shared_ptr<VFS> vfs = vfsGet(w, pVfs);
  // The engine passes the name the user gave, of any length; a name too long
  // for the buffer is refused below like any other full name that does not
  // fit, never as a fault.
  const std::string_view relative = EngineName(w, zRelative);
  Result<std::string> full;
  if (Error err = vfsCallInto(full, [&] { return vfs->FullPathname(relative); })) full = {{}, err};
  if (static_cast<int64_t>(full.value.size()) >= nFull) return Code(ErrorCode::CANTOPEN_FULLPATH);
  w.memory().WriteString(zFull, full.value);
  return vfsErrorCode(w, full.err, ErrorCode::CANTOPEN_FULLPATH);
}

int32_t vfsDelete(Wrapper& w, Ptr_t pVfs, Ptr_t zPath, int32_t syncDir) {
  std::shared_ptr<VFS> vfs = vfsGet(w, pVfs);
  const std::string_view name = EngineName(w, zPath);
  return vfsErrorCode(w, vfsCall([&] { return vfs->Delete(name, syncDir != 0); }),
                      ErrorCode::IOERR_DELETE);
}

int32_t vfsAccess(Wrapper& w, Ptr_t pVfs, Ptr_t zPath, uint32_t flags, Ptr_t pResOut) {
  std::shared_ptr<VFS> vfs = vfsGet(w, pVfs);
  const std::string_view name = EngineName(w, zPath);
  Result<bool> r;
  if (Error err = vfsCallInto(r, [&] { return vfs->Access(name, static_cast<AccessFlag>(flags)); }))
    r = {false, err};
  w.memory().WriteBool(pResOut, r.value);
  return vfsErrorCode(w, r.err, ErrorCode::IOERR_ACCESS);
}

namespace {

// What vfsOpen learns from a file it opened, before anything is written for
// the engine: every question is a call into the file, and one that throws
// fails the open.
struct openAnswers {
  std::unique_ptr<File> file;
  bool shm_capable = false;  // the file has the capability
  bool has_shm = false;      // and shared memory
  uint32_t fixed = 0;
  int32_t sector_size = 0;
  uint32_t device = 0;
};

Error AskOpened(openAnswers& a, const Filename& name, OpenFlag open_flags) {
  auto* psow = dynamic_cast<FilePowersafeOverwrite*>(a.file.get());
  const std::optional<bool> psow_on =
      psow != nullptr ? ParseBool(name.URIParameter("psow")) : std::nullopt;
  ORVAK_RETURN_IF_ERROR(vfsCall([&] {
    if (psow_on) psow->SetPowersafeOverwrite(*psow_on);
    if (auto* fsm = dynamic_cast<FileSharedMemory*>(a.file.get())) {
      a.shm_capable = true;
      a.has_shm = fsm->SharedMemory() != nullptr;
    }
  }));
  // Every main-database file, of any VFS, passes through this hook.
  if (Has(open_flags, OpenFlag::MAIN_DB)) {
    a.file = mainDatabaseHook(std::move(a.file));
    Check(a.file != nullptr);
  }
  return vfsCall([&] {
    auto* fa = dynamic_cast<FileFixedAnswers*>(a.file.get());
    if (fa == nullptr) return;
    const FixedAnswers f = fa->Fixed();
    a.fixed = (f.no_locking ? ORVAK_FIXED_NO_LOCKING : 0) |
              (f.no_leftover_files ? ORVAK_FIXED_NO_LEFTOVERS : 0) |
              (f.fixed_geometry ? ORVAK_FIXED_GEOMETRY : 0) |
              (f.sole_handle ? ORVAK_FIXED_SOLE_HANDLE : 0);
    if (f.fixed_geometry) {
      a.sector_size = a.file->SectorSize();
      a.device = static_cast<uint32_t>(a.file->DeviceCharacteristics());
    }
  });
}

}  // namespace

int32_t vfsOpen(Wrapper& w, Ptr_t pVfs, Ptr_t zPath, Ptr_t pFile, uint32_t flags, Ptr_t pOutFlags,
                Ptr_t pOutVFS) {
  std::shared_ptr<VFS> vfs = vfsGet(w, pVfs);
  const auto open_flags = static_cast<OpenFlag>(flags);
  const Filename name = NewFilename(&w, zPath, open_flags);

  std::expected<Opened, Error> opened = std::unexpected(Error());
  if (Error err = vfsCallInto(opened, [&] {
        if (auto* vf = dynamic_cast<VFSFilename*>(vfs.get()))
          return vf->OpenFilename(name, open_flags);
        return vfs->Open(name.String(), open_flags);
      })) {
    opened = std::unexpected(err);
  }
  if (!opened) return vfsErrorCode(w, opened.error(), ErrorCode::CANTOPEN);
  Check(opened->file != nullptr);

  openAnswers a{.file = std::move(opened->file)};
  if (Error err = AskOpened(a, name, open_flags)) {
    // The file is not the engine's yet: it goes here, and the open fails.
    (void)vfsCall([&] { return a.file->Close(); });
    return vfsErrorCode(w, err, ErrorCode::CANTOPEN);
  }
  // The glue gives the file the method table with the shared-memory methods
  // only when this word is 1; a file without the capability leaves the
  // engine's 0.
  if (a.shm_capable && pOutVFS != 0) w.memory().WriteBool(pOutVFS, a.has_shm);
  if (pOutFlags != 0) w.memory().Write32(pOutFlags, static_cast<uint32_t>(opened->flags));
  if (a.fixed != 0) {
    w.memory().Write32(pFile + ORVAK_FILE_FIXED, a.fixed);
    if ((a.fixed & ORVAK_FIXED_GEOMETRY) != 0) {
      w.memory().Write32(pFile + ORVAK_FILE_SECTOR_SIZE, static_cast<uint32_t>(a.sector_size));
      w.memory().Write32(pFile + ORVAK_FILE_DEVICE, a.device);
    }
  }
  vfsFileRegister(w, pFile, std::move(a.file));
  return Code(ErrorCode::OK);
}

int32_t vfsClose(Wrapper& w, Ptr_t pFile) {
  return vfsErrorCode(w, vfsFileClose(w, pFile), ErrorCode::IOERR_CLOSE);
}

int32_t vfsRead(Wrapper& w, Ptr_t pFile, Ptr_t zBuf, int32_t iAmt, int64_t iOfst) {
  vfsHandle& h = vfsFileGet(w, pFile);
  Check(iAmt >= 0);
  const std::span<uint8_t> buf = w.memory().Bytes(zBuf, static_cast<uint32_t>(iAmt));
  Result<size_t> r;
  if (Error err = vfsCallInto(r, [&] { return h.file().ReadAt(buf, iOfst); })) r = {0, err};
  if (r.value >= buf.size()) return Code(ErrorCode::OK);
  if (r.err.kind() == Error::Kind::kEndOfFile) {
    // The engine must never see stale bytes past the end of the file.
    std::memset(buf.data() + r.value, 0, buf.size() - r.value);
    return Code(ErrorCode::IOERR_SHORT_READ);
  }
  if (!r.err) {
    // A short count without an error breaks ReadAt's contract. Taking it for
    // success would hand the engine a hole of stale bytes.
    std::memset(buf.data() + r.value, 0, buf.size() - r.value);
    w.set_sys_error(Error::String("sqlite3: short read without an error"));
    w.set_read_failure(Code(ErrorCode::IOERR_READ));
    return Code(ErrorCode::IOERR_READ);
  }
  const int32_t rc = vfsErrorCode(w, r.err, ErrorCode::IOERR_READ);
  w.set_read_failure(rc);
  return rc;
}

int32_t vfsWrite(Wrapper& w, Ptr_t pFile, Ptr_t zBuf, int32_t iAmt, int64_t iOfst) {
  vfsHandle& h = vfsFileGet(w, pFile);
  Check(iAmt >= 0);
  const std::span<const uint8_t> buf = w.memory().Bytes(zBuf, static_cast<uint32_t>(iAmt));
  return vfsErrorCode(w, vfsCall([&] { return h.file().WriteAt(buf, iOfst); }),
                      ErrorCode::IOERR_WRITE);
}

int32_t vfsTruncate(Wrapper& w, Ptr_t pFile, int64_t nByte) {
  File& f = vfsFileGet(w, pFile).file();
  return vfsErrorCode(w, vfsCall([&] { return f.Truncate(nByte); }), ErrorCode::IOERR_TRUNCATE);
}

int32_t vfsSync(Wrapper& w, Ptr_t pFile, uint32_t flags) {
  File& f = vfsFileGet(w, pFile).file();
  return vfsErrorCode(w, vfsCall([&] { return f.Sync(static_cast<SyncFlag>(flags)); }),
                      ErrorCode::IOERR_FSYNC);
}

int32_t vfsFileSize(Wrapper& w, Ptr_t pFile, Ptr_t pSize) {
  File& f = vfsFileGet(w, pFile).file();
  Result<int64_t> r;
  if (Error err = vfsCallInto(r, [&] { return f.Size(); })) r = {0, err};
  w.memory().Write64(pSize, static_cast<uint64_t>(r.value));
  return vfsErrorCode(w, r.err, ErrorCode::IOERR_SEEK);
}

int32_t vfsLock(Wrapper& w, Ptr_t pFile, uint32_t eLock) {
  File& f = vfsFileGet(w, pFile).file();
  return vfsErrorCode(w, vfsCall([&] { return f.Lock(static_cast<LockLevel>(eLock)); }),
                      ErrorCode::IOERR_LOCK);
}

int32_t vfsUnlock(Wrapper& w, Ptr_t pFile, uint32_t eLock) {
  File& f = vfsFileGet(w, pFile).file();
  return vfsErrorCode(w, vfsCall([&] { return f.Unlock(static_cast<LockLevel>(eLock)); }),
                      ErrorCode::IOERR_UNLOCK);
}

int32_t vfsCheckReservedLock(Wrapper& w, Ptr_t pFile, Ptr_t pResOut) {
  File& f = vfsFileGet(w, pFile).file();
  Result<bool> r;
  if (Error err = vfsCallInto(r, [&] { return f.CheckReservedLock(); })) r = {false, err};
  w.memory().WriteBool(pResOut, r.value);
  return vfsErrorCode(w, r.err, ErrorCode::IOERR_CHECKRESERVEDLOCK);
}

// The two questions without an error channel: a file that throws gets the
// engine's own defaults, the sector size SQLite assumes (4096) and no
// device properties.
int32_t vfsSectorSize(Wrapper& w, Ptr_t pFile) {
  File& f = vfsFileGet(w, pFile).file();
  int size = ORVAK_DEFAULT_SECTOR_SIZE;
  if (vfsCallInto(size, [&] { return f.SectorSize(); })) return ORVAK_DEFAULT_SECTOR_SIZE;
  return static_cast<int32_t>(size);
}

uint32_t vfsDeviceCharacteristics(Wrapper& w, Ptr_t pFile) {
  File& f = vfsFileGet(w, pFile).file();
  DeviceCharacteristic dc{};
  if (vfsCallInto(dc, [&] { return f.DeviceCharacteristics(); })) return 0;
  return static_cast<uint32_t>(dc);
}

// Each shared-memory call asks the file for its shared memory (user code)
// before the layer's own implementation runs; both run inside vfsCall.
int32_t vfsShmMap(Wrapper& w, Ptr_t pFile, int32_t iRegion, int32_t szRegion, int32_t bExtend,
                  Ptr_t pp) {
  vfsHandle& h = vfsFileGet(w, pFile);
  Result<Ptr_t> r;
  if (Error err =
          vfsCallInto(r, [&] { return ShmOf(h).shmMap(w, iRegion, szRegion, bExtend != 0); })) {
    r = {0, err};
  }
  w.memory().Write32(pp, r.value);
  return vfsErrorCode(w, r.err, ErrorCode::IOERR_SHMMAP);
}

int32_t vfsShmLock(Wrapper& w, Ptr_t pFile, int32_t offset, int32_t n, uint32_t flags) {
  vfsHandle& h = vfsFileGet(w, pFile);
  return vfsErrorCode(
      w, vfsCall([&] { return ShmOf(h).shmLock(offset, n, static_cast<ShmFlag>(flags)); }),
      ErrorCode::IOERR_SHMLOCK);
}

void vfsShmBarrier(Wrapper& w, Ptr_t pFile) {
  vfsHandle& h = vfsFileGet(w, pFile);
  // A barrier cannot fail: when the file throws, it is still made here.
  if (vfsCall([&] { ShmOf(h).shmBarrier(); })) std::atomic_thread_fence(std::memory_order_seq_cst);
}

// Unmapping has no failure to report (the engine ignores the code): a file
// that throws leaves the regions as they are.
int32_t vfsShmUnmap(Wrapper& w, Ptr_t pFile, int32_t bDelete) {
  vfsHandle& h = vfsFileGet(w, pFile);
  (void)vfsCall([&] { ShmOf(h).shmUnmap(bDelete != 0); });
  return Code(ErrorCode::OK);
}

}  // namespace orvak::vfs::internal
