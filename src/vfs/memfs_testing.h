// An in-memory file system for the VFS layer's tests.
//
// memFS keeps named files as byte vectors; every open of a name shares its
// bytes, and a nameless open makes an anonymous file. Files come in two
// kinds: plain (File only) and, with rich set, files offering every optional
// capability, which record what they were asked and answer what the test
// configured. A fault hook can fail any operation by name. Every call is
// counted by name, so tests can see which callbacks the engine reached.
#ifndef ORVAK_SRC_VFS_MEMFS_TESTING_H_
#define ORVAK_SRC_VFS_MEMFS_TESTING_H_

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "orvak/vfs/vfs.h"
#include "vfs/file_internal.h"

namespace orvak::vfs::testing {

using Bytes = std::vector<uint8_t>;

struct memState {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<Bytes>> files;  // guarded by mu
  std::map<std::string, int> calls;                     // guarded by mu
  std::vector<std::string> opened;                      // names, "" for nameless
  // Returns the error an operation should fail with, or none. Called with the
  // operation's name ("open", "read", "write", "sync", ...) and the file name.
  std::function<Error(std::string_view op, std::string_view name)> fault;
  // Runs at every call, with the operation's name, before the operation does
  // anything; it may throw, as a user's VFS might.
  std::function<void(std::string_view op)> on_call;
  bool rich = false;  // files offer every capability
  bool shm = false;   // rich main databases have shared memory
  bool psow = false;  // the powersafe-overwrite property of new rich files

  void Hit(std::string_view op) {
    {
      std::lock_guard lock(mu);
      ++calls[std::string(op)];
    }
    if (on_call) on_call(op);
  }
  int Calls(std::string_view op) {
    std::lock_guard lock(mu);
    auto it = calls.find(std::string(op));
    return it == calls.end() ? 0 : it->second;
  }
  Error Fault(std::string_view op, std::string_view name) {
    Hit(op);
    return fault ? fault(op, name) : Error();
  }
};

// Shared memory over engine-heap regions of the one connection that uses it;
// locks always succeed, which is enough for one connection.
class memShm final : public internal::sharedMemory, public internal::blockingSharedMemory {
 public:
  explicit memShm(std::shared_ptr<memState> st) : st_(std::move(st)) {}

  Result<internal::Ptr_t> shmMap(internal::Wrapper& w, int32_t region, int32_t size,
                                 bool extend) override {
    st_->Hit("shm_map");
    if (static_cast<size_t>(region) >= regions_.size()) {
      if (!extend) return {0, {}};
      // Regions are indexed by number, and 0 marks one without memory. Mapping region 2 first
      // makes three entries, of which only the last gets an address here.
      regions_.resize(region + 1, 0);
    }
    if (regions_[region] == 0) {
      regions_[region] = w.New(size);
      // The engine expects new shared memory to read as zeros, and a fresh heap block may hold old
      // data.
      std::memset(w.memory().Bytes(regions_[region], size).data(), 0, size);
      // Kept because shmUnmap is not given a wrapper but must free into the same engine heap. It
      // is not owned, so that engine instance has to outlive the regions.
      w_ = &w;
    }
    return {regions_[region], {}};
  }
  Error shmLock(int32_t, int32_t, ShmFlag) override {
    st_->Hit("shm_lock");
    return {};
  }
  void shmBarrier() override { st_->Hit("shm_barrier"); }
  // The delete flag makes no difference, since there is no backing store beyond the heap blocks.
  // Clearing the list makes a later shmMap start again with new, zeroed regions.
  void shmUnmap(bool) override {
    st_->Hit("shm_unmap");
    for (internal::Ptr_t p : regions_) {
      if (w_ != nullptr) w_->Free(p);
    }
    regions_.clear();
  }
  // Asked only by an engine built with SQLITE_ENABLE_SETLK_TIMEOUT, which
  // orvak's is not.
  void shmEnableBlocking(bool block) override { blocking = block; }
  Error Close() override { return {}; }

  bool blocking = false;

 private:
  std::shared_ptr<memState> st_;
  std::vector<internal::Ptr_t> regions_;
  internal::Wrapper* w_ = nullptr;
};

// Files opened under one name share data_, but each keeps its own level_, so a lock on one never
// conflicts with another. Where an operation changes the bytes or the level, the fault check comes
// first, so an injected failure leaves them as they were.
class memFile : public File {
 public:
  memFile(std::shared_ptr<memState> st, std::string name, std::shared_ptr<Bytes> data)
      : st_(std::move(st)), name_(std::move(name)), data_(std::move(data)) {}

  Error Close() override {
    // Counted before the hook is asked, so a close that fails is included.
    ++closes;
    return st_->Fault("close", name_);
  }
  Result<size_t> ReadAt(std::span<uint8_t> buf, int64_t off) override {
    if (Error err = st_->Fault("read", name_)) return {0, err};
    const auto size = static_cast<int64_t>(data_->size());
    // The offset is compared first because size - off would be negative past the end and turn into
    // a huge unsigned count. With 10 bytes stored, reading 8 at offset 6 gives 4 bytes and
    // EndOfFile; reading at offset 10 gives none.
    const size_t n = off >= size ? 0 : std::min<size_t>(buf.size(), size - off);
    if (n > 0) std::memcpy(buf.data(), data_->data() + off, n);
    return {n, n < buf.size() ? EndOfFile() : Error()};
  }
  Error WriteAt(std::span<const uint8_t> buf, int64_t off) override {
    ORVAK_RETURN_IF_ERROR(st_->Fault("write", name_));
    // Growing the vector fills any gap with zeros: writing 4 bytes at offset 10 of a 6-byte file
    // makes it 14 bytes long, with bytes 6 to 9 zero.
    if (data_->size() < off + buf.size()) data_->resize(off + buf.size());
    std::memcpy(data_->data() + off, buf.data(), buf.size());
    return {};
  }
  Error Truncate(int64_t size) override {
    ORVAK_RETURN_IF_ERROR(st_->Fault("truncate", name_));
    data_->resize(size);
    return {};
  }
  Error Sync(SyncFlag) override { return st_->Fault("sync", name_); }
  Result<int64_t> Size() override {
    Error err = st_->Fault("size", name_);
    return {static_cast<int64_t>(data_->size()), err};
  }
  Error Lock(LockLevel level) override {
    ORVAK_RETURN_IF_ERROR(st_->Fault("lock", name_));
    level_ = level;
    return {};
  }
  Error Unlock(LockLevel level) override {
    ORVAK_RETURN_IF_ERROR(st_->Fault("unlock", name_));
    level_ = level;
    return {};
  }
  Result<bool> CheckReservedLock() override {
    Error err = st_->Fault("check_reserved_lock", name_);
    // Looks at this file's own level only; a lock held through another open of the same name is
    // not seen.
    return {level_ >= LockLevel::RESERVED, err};
  }
  int SectorSize() override {
    st_->Hit("sector_size");
    return 512;
  }
  DeviceCharacteristic DeviceCharacteristics() override {
    st_->Hit("device_characteristics");
    return DeviceCharacteristic{};
  }

  int closes = 0;

 protected:
  std::shared_ptr<memState> st_;
  std::string name_;
  std::shared_ptr<Bytes> data_;
  LockLevel level_ = LockLevel::NONE;
};

// A memFile with every optional capability: it records the requests and
// answers with its public fields.
class richFile final : public memFile,
                       public FileLockState,
                       public FileSizeHint,
                       public FileChunkSize,
                       public FilePersistWAL,
                       public FilePowersafeOverwrite,
                       public FileOverwrite,
                       public FilePragma,
                       public FileBusyHandler,
                       public FileHasMoved,
                       public FileSync,
                       public FileCommitPhaseTwo,
                       public FileBatchAtomicWrite,
                       public FileCheckpoint,
                       public FileSharedMemory {
 public:
  // The psow initializer must read st_, not st: the base class is built first, and by then the
  // parameter has been moved from.
  richFile(std::shared_ptr<memState> st, std::string name, std::shared_ptr<Bytes> data)
      : memFile(std::move(st), std::move(name), std::move(data)), psow(st_->psow) {}

  Error Lock(LockLevel level) override {
    if (on_lock) on_lock(level);
    return memFile::Lock(level);
  }
  LockLevel LockState() override {
    st_->Hit("lock_state");
    return lock_state ? *lock_state : level_;
  }
  Error SizeHint(int64_t size) override {
    size_hint = size;
    return st_->Fault("size_hint", name_);
  }
  void ChunkSize(int size) override {
    st_->Hit("chunk_size");
    chunk_size = size;
  }
  bool PersistWAL() override {
    st_->Hit("persist_wal");
    return persist_wal;
  }
  void SetPersistWAL(bool keep) override {
    st_->Hit("set_persist_wal");
    persist_wal = keep;
  }
  bool PowersafeOverwrite() override {
    st_->Hit("psow");
    return psow;
  }
  void SetPowersafeOverwrite(bool on) override {
    st_->Hit("set_psow");
    psow = on;
  }
  Error Overwrite() override { return st_->Fault("overwrite", name_); }
  Result<std::string> Pragma(std::string_view name, std::string_view value) override {
    st_->Hit("pragma");
    pragmas.emplace_back(std::string(name) + "=" + std::string(value));
    if (pragma) return pragma(name, value);
    return {{}, AsError(ErrorCode::NOTFOUND)};
  }
  void BusyHandler(std::function<bool()> callback) override {
    st_->Hit("busy_handler");
    busy = std::move(callback);
  }
  Result<bool> HasMoved() override {
    Error err = st_->Fault("has_moved", name_);
    return {moved, err};
  }
  Error SyncSuper(std::string_view super) override {
    super_journal = std::string(super);
    return st_->Fault("sync_super", name_);
  }
  Error CommitPhaseTwo() override { return st_->Fault("commit_phase_two", name_); }
  Error BeginAtomicWrite() override { return st_->Fault("begin_atomic", name_); }
  Error CommitAtomicWrite() override { return st_->Fault("commit_atomic", name_); }
  Error RollbackAtomicWrite() override { return st_->Fault("rollback_atomic", name_); }
  void CheckpointStart() override { st_->Hit("ckpt_start"); }
  void CheckpointDone() override { st_->Hit("ckpt_done"); }
  vfs::SharedMemory* SharedMemory() override {
    st_->Hit("shared_memory");
    return shm.get();
  }

  std::optional<LockLevel> lock_state;
  // The starting values here, and "unset" below, are ones the tests do not send, so a request that
  // never arrived differs from one carrying 0 or an empty name.
  int64_t size_hint = -1;
  int chunk_size = -1;
  bool persist_wal = false;
  bool psow = false;
  bool moved = false;
  std::string super_journal = "unset";
  std::vector<std::string> pragmas;
  std::function<Result<std::string>(std::string_view, std::string_view)> pragma;
  std::function<bool()> busy;
  std::function<void(LockLevel)> on_lock;
  std::unique_ptr<memShm> shm;
};

// Open and OpenFilename both end in OpenName; the second also records what it could read from the
// engine's name record. The caller owns the opened file, and this object keeps only raw pointers
// to the latest ones.
class memFS final : public VFS, public VFSFilename {
 public:
  memFS() : st(std::make_shared<memState>()) {}

  std::expected<Opened, Error> Open(std::string_view name, OpenFlag flags) override {
    return OpenName(std::string(name), flags);
  }
  std::expected<Opened, Error> OpenFilename(const Filename& name, OpenFlag flags) override {
    st->Hit("open_filename");
    last_psow_parameter = name.URIParameter("psow");
    return OpenName(name.String(), flags);
  }
  Error Delete(std::string_view name, bool) override {
    // The fault check locks mu through Hit, so it must come before the guard below: std::mutex is
    // not recursive, and the thread would block on itself. Access and OpenName keep the same
    // order.
    ORVAK_RETURN_IF_ERROR(st->Fault("delete", name));
    std::lock_guard lock(st->mu);
    // Only the map entry goes away. Files still open hold the bytes through their own shared_ptr,
    // while a new open of the name starts empty.
    return st->files.erase(std::string(name)) ? Error() : AsError(ErrorCode::IOERR_DELETE_NOENT);
  }
  Result<bool> Access(std::string_view name, AccessFlag) override {
    Error err = st->Fault("access", name);
    std::lock_guard lock(st->mu);
    return {st->files.contains(std::string(name)), err};
  }
  Result<std::string> FullPathname(std::string_view name) override {
    Error err = st->Fault("full_pathname", name);
    return {std::string(name), err};
  }

  // The last file opened, while it is open.
  memFile* last = nullptr;
  richFile* last_rich = nullptr;
  std::string last_psow_parameter;
  std::shared_ptr<memState> st;

 private:
  std::expected<Opened, Error> OpenName(std::string name, OpenFlag flags) {
    if (Error err = st->Fault("open", name)) return std::unexpected(err);
    std::shared_ptr<Bytes> data;
    {
      std::lock_guard lock(st->mu);
      st->opened.push_back(name);
      if (name.empty()) {
        // Not entered in the map, so no other open can reach these bytes and they go away with the
        // file.
        data = std::make_shared<Bytes>();
      } else {
        // Taken by reference so that the bytes made for a new name stay in the map. The flags are
        // not consulted: an unknown name is created even without CREATE.
        auto& slot = st->files[name];
        if (!slot) slot = std::make_shared<Bytes>();
        data = slot;
      }
    }
    std::unique_ptr<File> file;
    if (st->rich) {
      auto rich = std::make_unique<richFile>(st, name, data);
      // Each open gets regions of its own, so two connections on one name would not see each
      // other's shared memory.
      if (st->shm && Has(flags, OpenFlag::MAIN_DB)) rich->shm = std::make_unique<memShm>(st);
      last_rich = rich.get();
      last = rich.get();
      file = std::move(rich);
    } else {
      auto plain = std::make_unique<memFile>(st, name, data);
      last = plain.get();
      file = std::move(plain);
    }
    return Opened{std::move(file), flags};
  }
};

}  // namespace orvak::vfs::testing

#endif  // ORVAK_SRC_VFS_MEMFS_TESTING_H_
