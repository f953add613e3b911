// orvak's VFSes as sqlite3_vfs records, for C code that wraps them: the
// classic shim takes sqlite3_vfs_find(0), copies the record, overrides a few
// methods and registers the copy, whose files then hold one of these files
// after their own part.
//
// A record is made once per name and never freed, as SQLite's are static.
// Its pAppData is the record's own entry, so a shim's copy that keeps it
// still reaches the same VFS; a copy that puts something else there (the
// original record, as shims often do) is recognised too, and anything else
// falls back to the operating-system VFS. Files are orvakFile blocks: the
// orvak File and its capabilities, found once at open.
//
// Shared memory is the orvak VFS's own, which maps each region into an
// engine's memory: the engine whose VFS call is running the C code
// (CurrentEngine). The region's host address is then inside that engine's
// memory, and the adapter of the C VFS hands it to the engine as it is, so
// a shim over "os" costs no copy. Outside an engine call there is no memory
// to map into, and xShmMap fails with IOERR_SHMMAP. Memory-mapped reads are
// not offered: xFetch answers no page.
#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "capi/vfs_internal.h"
#include "vfs/bridge.h"

namespace orvak::capi {

namespace vi = vfs::internal;
using vfs::ErrorCode;

namespace {

constexpr int kMaxPathname = 1000;  // the engine's own VFS records'

struct orvakRecord {
  sqlite3_vfs vfs{};
  std::string name;
};

std::mutex& recordsMtx() {
  static std::mutex mtx;
  return mtx;
}
// Guarded by recordsMtx; never shrinks, so records stay put.
std::deque<orvakRecord>& records() {
  static std::deque<orvakRecord> list;
  return list;
}

orvakRecord* EntryOf(const void* p) {
  std::lock_guard lock(recordsMtx());
  for (orvakRecord& r : records()) {
    if (&r == p || &r.vfs == p) return &r;
  }
  return nullptr;
}

// The orvak VFS behind a record or a shim's copy of one, looked up by name
// at each call, as the bridge does, so that a re-registration takes effect.
std::shared_ptr<vfs::VFS> VfsOf(sqlite3_vfs* p) {
  orvakRecord* r = EntryOf(p);
  if (r == nullptr) r = EntryOf(p->pAppData);
  std::shared_ptr<vfs::VFS> v = r != nullptr ? vfs::Find(r->name) : nullptr;
  return v != nullptr ? v : vfs::OS();
}

struct orvakFile {
  sqlite3_file base;
  vfs::File* file;
  vi::fileCaps caps;
};

orvakFile& FileOf(sqlite3_file* f) { return *reinterpret_cast<orvakFile*>(f); }

// Runs an operation of the orvak file, whose exceptions become errors, and
// gives its error's code (def for one without), noting the error for the
// current engine's report as the bridge does.
int Rc(const Error& err, int def) {
  const int rc = VfsCode(err, def);
  if (rc != SQLITE_OK) {
    if (Wrapper* w = CurrentEngine()) {
      if (err.kind() == Error::Kind::kSysError) {
        w->set_sys_error(err.Unwrap());
      } else if (rc == def && err.kind() != Error::Kind::kVfsCode) {
        w->set_sys_error(err);
      }
    }
  }
  return rc;
}

template <typename T, typename F>
int Into(T& out, int def, F&& body) {
  Error err;
  const Error thrown = vi::vfsCall([&] {
    auto r = body();
    out = r.value;
    err = r.err;
  });
  return Rc(thrown ? thrown : err, def);
}

int xClose(sqlite3_file* f) {
  orvakFile& o = FileOf(f);
  if (o.file == nullptr) return SQLITE_OK;
  const Error err = vi::vfsCall([&] { return o.file->Close(); });
  delete o.file;
  o.file = nullptr;
  return Rc(err, SQLITE_IOERR_CLOSE);
}

int xRead(sqlite3_file* f, void* buf, int n, sqlite3_int64 off) {
  if (n < 0) return SQLITE_IOERR_READ;
  const std::span<uint8_t> span(static_cast<uint8_t*>(buf), static_cast<size_t>(n));
  vfs::Result<size_t> r;
  if (Error err = vi::vfsCallInto(r, [&] { return FileOf(f).file->ReadAt(span, off); }))
    r = {0, err};
  if (r.value >= span.size()) return SQLITE_OK;
  std::memset(span.data() + r.value, 0, span.size() - r.value);
  if (r.err.kind() == Error::Kind::kEndOfFile) return SQLITE_IOERR_SHORT_READ;
  return r.err ? Rc(r.err, SQLITE_IOERR_READ) : SQLITE_IOERR_READ;
}

int xWrite(sqlite3_file* f, const void* buf, int n, sqlite3_int64 off) {
  if (n < 0) return SQLITE_IOERR_WRITE;
  const std::span<const uint8_t> span(static_cast<const uint8_t*>(buf), static_cast<size_t>(n));
  return Rc(vi::vfsCall([&] { return FileOf(f).file->WriteAt(span, off); }), SQLITE_IOERR_WRITE);
}

int xTruncate(sqlite3_file* f, sqlite3_int64 size) {
  return Rc(vi::vfsCall([&] { return FileOf(f).file->Truncate(size); }), SQLITE_IOERR_TRUNCATE);
}

int xSync(sqlite3_file* f, int flags) {
  return Rc(vi::vfsCall([&] { return FileOf(f).file->Sync(static_cast<vfs::SyncFlag>(flags)); }),
            SQLITE_IOERR_FSYNC);
}

int xFileSize(sqlite3_file* f, sqlite3_int64* out) {
  int64_t size = 0;
  const int rc = Into(size, SQLITE_IOERR_FSTAT, [&] { return FileOf(f).file->Size(); });
  *out = size;
  return rc;
}

int xLock(sqlite3_file* f, int level) {
  return Rc(vi::vfsCall([&] { return FileOf(f).file->Lock(static_cast<vfs::LockLevel>(level)); }),
            SQLITE_IOERR_LOCK);
}

int xUnlock(sqlite3_file* f, int level) {
  return Rc(vi::vfsCall([&] { return FileOf(f).file->Unlock(static_cast<vfs::LockLevel>(level)); }),
            SQLITE_IOERR_UNLOCK);
}

int xCheckReservedLock(sqlite3_file* f, int* out) {
  bool held = false;
  const int rc = Into(held, SQLITE_IOERR_CHECKRESERVEDLOCK,
                      [&] { return FileOf(f).file->CheckReservedLock(); });
  *out = held ? 1 : 0;
  return rc;
}

int xSectorSize(sqlite3_file* f) {
  int size = 4096;
  if (vi::vfsCallInto(size, [&] { return FileOf(f).file->SectorSize(); })) return 4096;
  return size;
}

int xDeviceCharacteristics(sqlite3_file* f) {
  vfs::DeviceCharacteristic dc{};
  if (vi::vfsCallInto(dc, [&] { return FileOf(f).file->DeviceCharacteristics(); })) return 0;
  return static_cast<int>(dc);
}

// The PERSIST_WAL convention: a negative value asks, any other sets.
template <typename Get, typename Set>
int QueryOrSet(void* arg, Get get, Set set) {
  int* v = static_cast<int*>(arg);
  if (*v >= 0) return Rc(vi::vfsCall([&] { set(*v != 0); }), SQLITE_IOERR);
  bool on = false;
  if (Error err = vi::vfsCallInto(on, get)) return Rc(err, SQLITE_IOERR);
  *v = on ? 1 : 0;
  return SQLITE_OK;
}

int Pragma(vfs::FilePragma& file, char** a) {
  std::string name = a[1] != nullptr ? a[1] : "";
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  const std::string value = a[2] != nullptr ? a[2] : "";
  vfs::Result<std::string> r;
  if (Error err = vi::vfsCallInto(r, [&] { return file.Pragma(name, value); })) r = {{}, err};
  const int rc = Rc(r.err, SQLITE_ERROR);
  const std::string text = rc == SQLITE_ERROR ? r.err.Text() : r.value;
  if (!text.empty()) a[0] = MallocCopy(text);
  return rc;
}

// File controls with host arguments, each served by the capability that
// the bridge would use for it; NOTFOUND for the rest.
int xFileControl(sqlite3_file* f, int op_in, void* arg) {
  const vi::fileCaps& c = FileOf(f).caps;
  using Op = vfs::FcntlOpcode;
  const auto op = static_cast<Op>(op_in);
  constexpr int kNotFound = SQLITE_NOTFOUND;
  if (op == Op::LOCKSTATE && c.lock_state != nullptr) {
    vfs::LockLevel level{};
    if (Error err = vi::vfsCallInto(level, [&] { return c.lock_state->LockState(); }))
      return Rc(err, SQLITE_IOERR);
    if (level > vfs::LockLevel::EXCLUSIVE) return kNotFound;
    *static_cast<int*>(arg) = static_cast<int>(level);
    return SQLITE_OK;
  }
  if (op == Op::SIZE_HINT && c.size_hint != nullptr) {
    const int64_t size = *static_cast<sqlite3_int64*>(arg);
    return Rc(vi::vfsCall([&] { return c.size_hint->SizeHint(size); }), SQLITE_IOERR_TRUNCATE);
  }
  if (op == Op::CHUNK_SIZE && c.chunk_size != nullptr) {
    const int size = *static_cast<int*>(arg);
    return Rc(vi::vfsCall([&] { c.chunk_size->ChunkSize(size); }), SQLITE_IOERR);
  }
  if (op == Op::PERSIST_WAL && c.persist_wal != nullptr) {
    vfs::FilePersistWAL* p = c.persist_wal;
    return QueryOrSet(
        arg, [p] { return p->PersistWAL(); }, [p](bool on) { p->SetPersistWAL(on); });
  }
  if (op == Op::POWERSAFE_OVERWRITE && c.psow != nullptr) {
    vfs::FilePowersafeOverwrite* p = c.psow;
    return QueryOrSet(
        arg, [p] { return p->PowersafeOverwrite(); },
        [p](bool on) { p->SetPowersafeOverwrite(on); });
  }
  if (op == Op::OVERWRITE && c.overwrite != nullptr)
    return Rc(vi::vfsCall([&] { return c.overwrite->Overwrite(); }), SQLITE_IOERR);
  if (op == Op::PRAGMA && c.pragma != nullptr) return Pragma(*c.pragma, static_cast<char**>(arg));
  if (op == Op::BUSYHANDLER && c.busy_handler != nullptr) {
    void** pair = static_cast<void**>(arg);
    auto* call = reinterpret_cast<int (*)(void*)>(pair[0]);
    void* call_arg = pair[1];
    std::function<bool()> callback = [call, call_arg] { return call(call_arg) != 0; };
    return Rc(vi::vfsCall([&] { c.busy_handler->BusyHandler(std::move(callback)); }), SQLITE_IOERR);
  }
  if (op == Op::HAS_MOVED && c.has_moved != nullptr) {
    bool moved = false;
    const int rc = Into(moved, SQLITE_IOERR_FSTAT, [&] { return c.has_moved->HasMoved(); });
    *static_cast<int*>(arg) = moved ? 1 : 0;
    return rc;
  }
  if (op == Op::SYNC && c.sync != nullptr) {
    const std::string super = arg != nullptr ? static_cast<const char*>(arg) : "";
    return Rc(vi::vfsCall([&] { return c.sync->SyncSuper(super); }), SQLITE_IOERR);
  }
  if (op == Op::COMMIT_PHASETWO && c.commit_phase_two != nullptr)
    return Rc(vi::vfsCall([&] { return c.commit_phase_two->CommitPhaseTwo(); }), SQLITE_IOERR);
  if (c.batch_atomic != nullptr) {
    vfs::FileBatchAtomicWrite* b = c.batch_atomic;
    if (op == Op::BEGIN_ATOMIC_WRITE)
      return Rc(vi::vfsCall([&] { return b->BeginAtomicWrite(); }), SQLITE_IOERR_BEGIN_ATOMIC);
    if (op == Op::COMMIT_ATOMIC_WRITE)
      return Rc(vi::vfsCall([&] { return b->CommitAtomicWrite(); }), SQLITE_IOERR_COMMIT_ATOMIC);
    if (op == Op::ROLLBACK_ATOMIC_WRITE)
      return Rc(vi::vfsCall([&] { return b->RollbackAtomicWrite(); }),
                SQLITE_IOERR_ROLLBACK_ATOMIC);
  }
  if ((op == Op::CKPT_START || op == Op::CKPT_DONE) && c.checkpoint != nullptr) {
    return Rc(vi::vfsCall([&] {
                if (op == Op::CKPT_START) {
                  c.checkpoint->CheckpointStart();
                } else {
                  c.checkpoint->CheckpointDone();
                }
              }),
              SQLITE_IOERR);
  }
  if (op == Op::NULL_IO) {
    (void)vi::vfsCall([&] { return c.file->Close(); });
    return SQLITE_OK;
  }
  return kNotFound;
}

vi::sharedMemory* ShmOf(sqlite3_file* f) {
  vfs::FileSharedMemory* fsm = FileOf(f).caps.shared_memory;
  if (fsm == nullptr) return nullptr;
  vfs::SharedMemory* shm = nullptr;
  if (vi::vfsCallInto(shm, [&] { return fsm->SharedMemory(); })) return nullptr;
  // Only the VFS layer's sharedMemory can be a SharedMemory.
  return static_cast<vi::sharedMemory*>(shm);
}

int xShmMap(sqlite3_file* f, int region, int size, int extend, void volatile** pp) {
  *pp = nullptr;
  Wrapper* w = CurrentEngine();
  vi::sharedMemory* shm = ShmOf(f);
  if (w == nullptr || shm == nullptr) return SQLITE_IOERR_SHMMAP;
  vfs::Result<vi::Ptr_t> r;
  if (Error err = vi::vfsCallInto(r, [&] { return shm->shmMap(*w, region, size, extend != 0); }))
    r = {0, err};
  if (r.value != 0) *pp = w->memory().base() + r.value;
  return Rc(r.err, SQLITE_IOERR_SHMMAP);
}

int xShmLock(sqlite3_file* f, int offset, int n, int flags) {
  vi::sharedMemory* shm = ShmOf(f);
  if (shm == nullptr) return SQLITE_IOERR_SHMLOCK;
  return Rc(vi::vfsCall([&] { return shm->shmLock(offset, n, static_cast<vfs::ShmFlag>(flags)); }),
            SQLITE_IOERR_SHMLOCK);
}

void xShmBarrier(sqlite3_file* f) {
  vi::sharedMemory* shm = ShmOf(f);
  if (shm == nullptr || vi::vfsCall([&] { shm->shmBarrier(); }))
    std::atomic_thread_fence(std::memory_order_seq_cst);
}

int xShmUnmap(sqlite3_file* f, int del) {
  if (vi::sharedMemory* shm = ShmOf(f)) (void)vi::vfsCall([&] { shm->shmUnmap(del != 0); });
  return SQLITE_OK;
}

int xFetch(sqlite3_file*, sqlite3_int64, int, void** pp) {
  *pp = nullptr;
  return SQLITE_OK;
}
int xUnfetch(sqlite3_file*, sqlite3_int64, void*) { return SQLITE_OK; }

constexpr sqlite3_io_methods kMethods = {3,
                                         xClose,
                                         xRead,
                                         xWrite,
                                         xTruncate,
                                         xSync,
                                         xFileSize,
                                         xLock,
                                         xUnlock,
                                         xCheckReservedLock,
                                         xFileControl,
                                         xSectorSize,
                                         xDeviceCharacteristics,
                                         xShmMap,
                                         xShmLock,
                                         xShmBarrier,
                                         xShmUnmap,
                                         xFetch,
                                         xUnfetch};
// For a file without shared memory, which the engine then uses in WAL mode
// only with exclusive locking.
constexpr sqlite3_io_methods kMethodsNoShm = [] {
  sqlite3_io_methods m = kMethods;
  m.xShmMap = nullptr;
  m.xShmLock = nullptr;
  m.xShmBarrier = nullptr;
  m.xShmUnmap = nullptr;
  return m;
}();

int xOpen(sqlite3_vfs* pVfs, const char* zName, sqlite3_file* f, int flags, int* pOutFlags) {
  std::memset(f, 0, sizeof(orvakFile));
  std::shared_ptr<vfs::VFS> v = VfsOf(pVfs);
  const auto open_flags = static_cast<vfs::OpenFlag>(flags);
  // The engine's own record of the name, when the C code passes it on: the
  // VFS then sees its URI parameters.
  Wrapper* w = CurrentEngine();
  const auto* z = reinterpret_cast<const uint8_t*>(zName);
  const bool engines = w != nullptr && z != nullptr && z >= w->memory().base() &&
                       z < w->memory().base() + w->memory().size();
  std::expected<vfs::Opened, Error> opened = std::unexpected(Error());
  if (Error err = vi::vfsCallInto(opened, [&]() -> std::expected<vfs::Opened, Error> {
        auto* vf = dynamic_cast<vfs::VFSFilename*>(v.get());
        if (vf != nullptr && (engines || zName == nullptr)) {
          const vfs::Filename name =
              engines
                  ? vi::NewFilename(w, static_cast<vi::Ptr_t>(z - w->memory().base()), open_flags)
                  : vfs::Filename();
          return vf->OpenFilename(name, open_flags);
        }
        return v->Open(zName != nullptr ? zName : "", open_flags);
      })) {
    opened = std::unexpected(err);
  }
  if (!opened) return Rc(opened.error(), SQLITE_CANTOPEN);
  orvakFile& o = FileOf(f);
  o.file = opened->file.release();
  o.caps = vi::fileCaps::Of(o.file);
  vfs::SharedMemory* shm = nullptr;
  if (o.caps.shared_memory != nullptr)
    (void)vi::vfsCallInto(shm, [&] { return o.caps.shared_memory->SharedMemory(); });
  o.base.pMethods = shm != nullptr ? &kMethods : &kMethodsNoShm;
  if (pOutFlags != nullptr) *pOutFlags = static_cast<int>(opened->flags);
  return SQLITE_OK;
}

int xDelete(sqlite3_vfs* pVfs, const char* zName, int syncDir) {
  std::shared_ptr<vfs::VFS> v = VfsOf(pVfs);
  const std::string_view name = zName != nullptr ? zName : "";
  return Rc(vi::vfsCall([&] { return v->Delete(name, syncDir != 0); }), SQLITE_IOERR_DELETE);
}

int xAccess(sqlite3_vfs* pVfs, const char* zName, int flags, int* pResOut) {
  std::shared_ptr<vfs::VFS> v = VfsOf(pVfs);
  const std::string_view name = zName != nullptr ? zName : "";
  bool yes = false;
  const int rc = Into(yes, SQLITE_IOERR_ACCESS,
                      [&] { return v->Access(name, static_cast<vfs::AccessFlag>(flags)); });
  *pResOut = yes ? 1 : 0;
  return rc;
}

int xFullPathname(sqlite3_vfs* pVfs, const char* zName, int nOut, char* zOut) {
  std::shared_ptr<vfs::VFS> v = VfsOf(pVfs);
  const std::string_view name = zName != nullptr ? zName : "";
  std::string full;
  const int rc = Into(full, SQLITE_CANTOPEN_FULLPATH, [&] { return v->FullPathname(name); });
  if (static_cast<int64_t>(full.size()) >= nOut) return SQLITE_CANTOPEN_FULLPATH;
  std::memcpy(zOut, full.c_str(), full.size() + 1);
  return rc;
}

void* xDlOpen(sqlite3_vfs*, const char*) { return nullptr; }
void xDlError(sqlite3_vfs*, int n, char* zOut) {
  if (n > 0) sqlite3_snprintf(n, zOut, "%s", "loading extensions is not supported");
}
void (*xDlSym(sqlite3_vfs*, void*, const char*))(void) { return nullptr; }
void xDlClose(sqlite3_vfs*, void*) {}

int xRandomness(sqlite3_vfs*, int n, char* out) {
  sqlite3_randomness(n, out);
  return n;
}

int xSleep(sqlite3_vfs*, int us) {
  std::this_thread::sleep_for(std::chrono::microseconds(us < 0 ? 0 : us));
  return us;
}

// Milliseconds since the Julian epoch, as SQLite's unix VFS counts them.
int xCurrentTimeInt64(sqlite3_vfs*, sqlite3_int64* out) {
  constexpr int64_t kUnixEpoch = 24405875 * int64_t{8640000};
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  *out = kUnixEpoch + std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
  return SQLITE_OK;
}

int xCurrentTime(sqlite3_vfs* v, double* out) {
  sqlite3_int64 ms = 0;
  const int rc = xCurrentTimeInt64(v, &ms);
  *out = static_cast<double>(ms) / 86400000.0;
  return rc;
}

int xGetLastError(sqlite3_vfs*, int, char*) { return 0; }
int xSetSystemCall(sqlite3_vfs*, const char*, sqlite3_syscall_ptr) { return SQLITE_NOTFOUND; }
sqlite3_syscall_ptr xGetSystemCall(sqlite3_vfs*, const char*) { return nullptr; }
const char* xNextSystemCall(sqlite3_vfs*, const char*) { return nullptr; }

}  // namespace

sqlite3_vfs* OrvakRecord(std::string_view name) {
  if (name.empty()) name = "os";
  if (vfs::Find(name) == nullptr) return nullptr;
  std::lock_guard lock(recordsMtx());
  for (orvakRecord& r : records()) {
    if (r.name == name) return &r.vfs;
  }
  orvakRecord& r = records().emplace_back();
  r.name = std::string(name);
  r.vfs = sqlite3_vfs{3,
                      static_cast<int>(sizeof(orvakFile)),
                      kMaxPathname,
                      nullptr,
                      r.name.c_str(),
                      &r,
                      xOpen,
                      xDelete,
                      xAccess,
                      xFullPathname,
                      xDlOpen,
                      xDlError,
                      xDlSym,
                      xDlClose,
                      xRandomness,
                      xSleep,
                      xCurrentTime,
                      xGetLastError,
                      xCurrentTimeInt64,
                      xSetSystemCall,
                      xGetSystemCall,
                      xNextSystemCall};
  return &r.vfs;
}

bool IsOrvakRecord(const sqlite3_vfs* vfs) {
  orvakRecord* r = EntryOf(vfs);
  return r != nullptr && &r->vfs == vfs;
}

}  // namespace orvak::capi
