// A VFS written in C (an sqlite3_vfs given to sqlite3_vfs_register) as an
// orvak VFS, so that the engine's files reach it through orvak's bridge like
// those of any other VFS.
//
// Every call is a call of the record's function pointers with host values.
// Buffers need no copying: engine memory is part of the process's address
// space, so the page a read fills, the name the engine opens (its
// file-name record with the URI parameters after it, in SQLite's layout,
// which sqlite3_uri_parameter walks) and the arguments of file controls
// are passed as host pointers into it. A file-control argument that holds
// pointers (a pragma's, a busy handler's) or returns a string is
// translated. The C code's files get every method its io_methods have: all
// file controls (FileControl), and for iVersion 2 and up with xShmMap, the
// shared memory of the VFS layer over the regions xShmMap returns
// (vfs/host_shm.h).
//
// The C VFS's own xRandomness, xSleep and xCurrentTime are not used: the
// engine takes time and randomness from the host.
#include <cstring>
#include <string>

#include "capi/vfs_internal.h"
#include "vfs/host_shm.h"

namespace orvak::capi {

namespace vi = vfs::internal;
using vfs::AsError;
using vfs::ErrorCode;
using vfs::FcntlOpcode;
using vfs::OpenFlag;
using vfs::Result;

namespace {

thread_local Wrapper* currentEngine = nullptr;

Error CodeError(int rc) {
  if (rc == SQLITE_OK) return {};
  return AsError(static_cast<ErrorCode>(rc));
}

// The sqlite3_file of the C VFS: szOsFile bytes, zeroed, aligned for any
// member the C code puts there.
struct alignas(16) fileBlock {
  unsigned char bytes[16];
};

// Calls a busy handler of the engine from the C file: SQLite hands the file
// the pair {xBusyHandler, pArg}; this pair's function runs the engine's.
struct busyTrampoline {
  int (*call)(void*) = nullptr;
  void* arg = nullptr;
  Wrapper* w = nullptr;
  uint32_t handler = 0, handler_arg = 0;

  static int Run(void* p) {
    auto* t = static_cast<busyTrampoline*>(p);
    return static_cast<int>(
        ENGINE(sqlite3_invoke_busy_handler_host)(t->w->Module(), t->handler, t->handler_arg));
  }
};

class cFile final : public vfs::File,
                    public vfs::FileSharedMemory,
                    public vi::FileControl,
                    public vi::hostShmSource {
 public:
  cFile(std::unique_ptr<fileBlock[]> block, std::string name)
      : block_(std::move(block)), name_(std::move(name)) {
    const sqlite3_io_methods* m = f()->pMethods;
    if (m->iVersion >= 2 && m->xShmMap != nullptr) shm_ = vi::NewHostSharedMemory(this);
  }

  sqlite3_file* f() const { return reinterpret_cast<sqlite3_file*>(block_.get()); }
  const sqlite3_io_methods& m() const { return *f()->pMethods; }

  Error Close() override {
    if (closed_) return {};
    closed_ = true;
    return CodeError(m().xClose(f()));
  }

  Result<size_t> ReadAt(std::span<uint8_t> buf, int64_t offset) override {
    const int rc = m().xRead(f(), buf.data(), static_cast<int>(buf.size()), offset);
    if (rc == SQLITE_OK) return {buf.size(), {}};
    if (rc == SQLITE_IOERR_SHORT_READ) {
      // The C file has zero-filled what it could not read; the count it
      // does not tell is where the zeros start, which is all the bridge
      // needs to zero-fill the same bytes again.
      size_t n = buf.size();
      while (n > 0 && buf[n - 1] == 0) n--;
      return {n, vfs::EndOfFile()};
    }
    return {0, CodeError(rc)};
  }

  Error WriteAt(std::span<const uint8_t> buf, int64_t offset) override {
    return CodeError(m().xWrite(f(), buf.data(), static_cast<int>(buf.size()), offset));
  }
  Error Truncate(int64_t size) override { return CodeError(m().xTruncate(f(), size)); }
  Error Sync(vfs::SyncFlag flags) override {
    return CodeError(m().xSync(f(), static_cast<int>(flags)));
  }
  Result<int64_t> Size() override {
    sqlite3_int64 size = 0;
    const int rc = m().xFileSize(f(), &size);
    return {size, CodeError(rc)};
  }
  Error Lock(vfs::LockLevel level) override {
    return CodeError(m().xLock(f(), static_cast<int>(level)));
  }
  Error Unlock(vfs::LockLevel level) override {
    return CodeError(m().xUnlock(f(), static_cast<int>(level)));
  }
  Result<bool> CheckReservedLock() override {
    int out = 0;
    const int rc = m().xCheckReservedLock(f(), &out);
    return {out != 0, CodeError(rc)};
  }
  int SectorSize() override { return m().xSectorSize != nullptr ? m().xSectorSize(f()) : 4096; }
  vfs::DeviceCharacteristic DeviceCharacteristics() override {
    return static_cast<vfs::DeviceCharacteristic>(
        m().xDeviceCharacteristics != nullptr ? m().xDeviceCharacteristics(f()) : 0);
  }

  vfs::SharedMemory* SharedMemory() override { return shm_.get(); }

  ErrorCode fileControl(Wrapper& w, FcntlOpcode op, vi::Ptr_t arg) override;

  Result<void*> hostMap(Wrapper& w, int32_t region, int32_t size, bool extend) override {
    const EngineScope scope(&w);
    void volatile* p = nullptr;
    const int rc = m().xShmMap(f(), region, size, extend ? 1 : 0, &p);
    return {const_cast<void*>(p), CodeError(rc)};
  }
  Error hostLock(int32_t offset, int32_t n, vfs::ShmFlag flags) override {
    return CodeError(m().xShmLock(f(), offset, n, static_cast<int>(flags)));
  }
  void hostBarrier() override { m().xShmBarrier(f()); }
  Error hostUnmap(bool del) override { return CodeError(m().xShmUnmap(f(), del ? 1 : 0)); }

 private:
  std::unique_ptr<fileBlock[]> block_;
  // The name the C file was given, when it is not the engine's record: the
  // C code may keep the pointer until it closes.
  std::string name_;
  std::unique_ptr<vfs::SharedMemory> shm_;
  std::unique_ptr<busyTrampoline> busy_;
  bool closed_ = false;
};

ErrorCode cFile::fileControl(Wrapper& w, FcntlOpcode op, vi::Ptr_t arg) {
  if (m().xFileControl == nullptr) return ErrorCode::NOTFOUND;
  const EngineScope scope(&w);
  internal::Memory& mem = w.memory();
  auto call = [&](void* host) {
    return static_cast<ErrorCode>(m().xFileControl(f(), static_cast<int>(op), host));
  };
  if (op == FcntlOpcode::PRAGMA) {
    // {result, name, argument}: engine pointers in, a sqlite3_malloc'd
    // result out, which the engine frees with its own sqlite3_free.
    char* a[3] = {nullptr, reinterpret_cast<char*>(mem.base() + mem.Read32(arg + 4)), nullptr};
    if (const vi::Ptr_t v = mem.Read32(arg + 8); v != 0)
      a[2] = reinterpret_cast<char*>(mem.base() + v);
    const ErrorCode rc = call(a);
    if (a[0] != nullptr) {
      mem.Write32(arg, w.NewString(a[0]));
      sqlite3_free(a[0]);
    }
    return rc;
  }
  if (op == FcntlOpcode::VFSNAME || op == FcntlOpcode::TEMPFILENAME) {
    char* out = nullptr;
    const ErrorCode rc = call(&out);
    if (out != nullptr) {
      mem.Write32(arg, w.NewString(out));
      sqlite3_free(out);
    }
    return rc;
  }
  if (op == FcntlOpcode::BUSYHANDLER) {
    if (busy_ == nullptr) busy_ = std::make_unique<busyTrampoline>();
    busy_->call = busyTrampoline::Run;
    busy_->arg = busy_.get();
    busy_->w = &w;
    busy_->handler = mem.Read32(arg);
    busy_->handler_arg = mem.Read32(arg + 4);
    return call(busy_.get());
  }
  // The engine's connection and its files are nothing the C code can use.
  if (op == FcntlOpcode::PDB || op == FcntlOpcode::FILE_POINTER || op == FcntlOpcode::VFS_POINTER ||
      op == FcntlOpcode::JOURNAL_POINTER)
    return ErrorCode::NOTFOUND;
  // Every other argument is a number, a string or nothing, at the same bytes
  // in engine and host.
  return call(arg == 0 ? nullptr : mem.base() + arg);
}

class cVfs final : public vfs::VFS, public vfs::VFSFilename, public CVfsHandle {
 public:
  explicit cVfs(sqlite3_vfs* c) : c_(c) {}

  void SetRegistered(bool on) override { registered_.store(on, std::memory_order_release); }

  std::expected<vfs::Opened, Error> OpenFilename(const vfs::Filename& name,
                                                 OpenFlag flags) override {
    Wrapper* w = vi::filenameAccess::WrapperOf(name);
    const char* z = nullptr;
    if (name)
      z = reinterpret_cast<const char*>(w->memory().base() + vi::filenameAccess::PathOf(name));
    return OpenC(w, z, {}, flags);
  }

  std::expected<vfs::Opened, Error> Open(std::string_view name, OpenFlag flags) override {
    // A name of the C API's own, in SQLite's layout (zeros before it, no
    // parameters and empty journal and log names after it), kept with the
    // file.
    std::string record(4, '\0');
    record.append(name);
    record.append(4, '\0');
    const char* z = name.empty() ? nullptr : record.data() + 4;
    return OpenC(nullptr, z, std::move(record), flags);
  }

  Error Delete(std::string_view name, bool sync_dir) override {
    const std::string z(name);
    return CodeError(c_->xDelete(c_, z.c_str(), sync_dir ? 1 : 0));
  }

  Result<bool> Access(std::string_view name, vfs::AccessFlag flag) override {
    const std::string z(name);
    int out = 0;
    const int rc = c_->xAccess(c_, z.c_str(), static_cast<int>(flag), &out);
    return {out != 0, CodeError(rc)};
  }

  Result<std::string> FullPathname(std::string_view name) override {
    const std::string z(name);
    std::string out(static_cast<size_t>(std::max(c_->mxPathname, 1)) + 1, '\0');
    const int rc = c_->xFullPathname(c_, z.c_str(), static_cast<int>(out.size()), out.data());
    out.resize(std::strlen(out.c_str()));
    return {std::move(out), CodeError(rc)};
  }

 private:
  std::expected<vfs::Opened, Error> OpenC(Wrapper* w, const char* z, std::string record,
                                          OpenFlag flags) {
    if (vfs::Has(flags, OpenFlag::MAIN_DB) && !registered_.load(std::memory_order_acquire))
      return std::unexpected(
          Error::Wrap(std::string("sqlite3: no such vfs: ") + (c_->zName ? c_->zName : ""),
                      AsError(ErrorCode::CANTOPEN)));
    const EngineScope scope(w);
    const size_t size = static_cast<size_t>(std::max(c_->szOsFile, 0)) + sizeof(sqlite3_file);
    auto block = std::make_unique<fileBlock[]>((size + sizeof(fileBlock) - 1) / sizeof(fileBlock));
    auto* file = reinterpret_cast<sqlite3_file*>(block.get());
    int out = 0;
    const int rc = c_->xOpen(c_, z, file, static_cast<int>(flags), &out);
    if (rc != SQLITE_OK || file->pMethods == nullptr) {
      // SQLite's rule: a file whose methods were set is closed even when
      // its open failed.
      if (file->pMethods != nullptr) file->pMethods->xClose(file);
      return std::unexpected(CodeError(rc != SQLITE_OK ? rc : SQLITE_CANTOPEN));
    }
    return vfs::Opened{std::make_unique<cFile>(std::move(block), std::move(record)),
                       static_cast<OpenFlag>(out)};
  }

  sqlite3_vfs* const c_;
  std::atomic<bool> registered_{true};
};

}  // namespace

Wrapper* CurrentEngine() { return currentEngine; }

EngineScope::EngineScope(Wrapper* w) : saved_(currentEngine) {
  if (w != nullptr) currentEngine = w;
}
EngineScope::~EngineScope() { currentEngine = saved_; }

std::shared_ptr<vfs::VFS> AdaptCVfs(sqlite3_vfs* vfs, CVfsHandle** handle) {
  auto adapter = std::make_shared<cVfs>(vfs);
  *handle = adapter.get();
  return adapter;
}

int VfsCode(const Error& err, int def) {
  using Kind = Error::Kind;
  const Kind kind = err.kind();
  if (kind == Kind::kNone) return SQLITE_OK;
  if (kind == Kind::kVfsCode || kind == Kind::kCode || kind == Kind::kExtendedCode ||
      kind == Kind::kSysError)
    return err.code();
  return def;
}

}  // namespace orvak::capi
