/*
 * Puts a counting and failing layer between the engine and another VFS. Opened files come back
 * wrapped, and their operations ask Hit for an error before reaching the inner file. Successful
 * syncs copy the file's whole contents into its node in files_, and PowerLoss turns those copies
 * into what the next OpenNamed, Access or Delete goes by. Hit takes mu_ itself, so callers must
 * not hold it when they call.
 */
#include "util/fault_vfs.h"

#include <utility>

namespace orvak::testing {

using vfs::AccessFlag;
using vfs::DeviceCharacteristic;
using vfs::ErrorCode;
using vfs::File;
using vfs::LockLevel;
using vfs::OpenFlag;
using vfs::SyncFlag;

// A mask of several kinds, kAll included, matches no single case and gives the plain IOERR.
vfs::ErrorCode DefaultFaultCode(FaultOp op) {
  switch (op) {
    case kOpen:
      return ErrorCode::CANTOPEN;
    case kDelete:
      return ErrorCode::IOERR_DELETE;
    case kAccess:
      return ErrorCode::IOERR_ACCESS;
    case kRead:
      return ErrorCode::IOERR_READ;
    case kWrite:
      return ErrorCode::IOERR_WRITE;
    case kSync:
      return ErrorCode::IOERR_FSYNC;
    case kTruncate:
      return ErrorCode::IOERR_TRUNCATE;
    case kLock:
      return ErrorCode::IOERR_LOCK;
    case kSize:
      return ErrorCode::IOERR_FSTAT;
    case kShm:
      return ErrorCode::IOERR_SHMOPEN;
    case kAll:
      break;
  }
  return ErrorCode::IOERR;
}

// A file of a FaultVFS: every operation is counted and may fail before it
// reaches the wrapped file.
class faultFile : public File {
 public:
  faultFile(FaultVFS* fs, std::string name, std::unique_ptr<File> inner)
      : fs_(fs), name_(std::move(name)), inner_(std::move(inner)) {}

  // Close never goes through Hit, so it works with the power off and is not counted. Closed runs
  // before the inner Close because it may still have to read the file's bytes; closed_ makes a
  // repeated call a successful no-op.
  Error Close() override {
    if (closed_) return {};
    closed_ = true;
    fs_->Closed(name_, *inner_);
    return inner_->Close();
  }
  vfs::Result<size_t> ReadAt(std::span<uint8_t> buf, int64_t offset) override {
    if (Error err = fs_->Hit(kRead)) return {0, err};
    return inner_->ReadAt(buf, offset);
  }
  Error WriteAt(std::span<const uint8_t> buf, int64_t offset) override {
    if (Error err = fs_->Hit(kWrite)) return err;
    return inner_->WriteAt(buf, offset);
  }
  Error Truncate(int64_t size) override {
    if (Error err = fs_->Hit(kTruncate)) return err;
    return inner_->Truncate(size);
  }
  Error Sync(SyncFlag flags) override {
    if (Error err = fs_->Hit(kSync)) return err;
    Error err = inner_->Sync(flags);
    // A failed sync, injected or real, leaves the older image in place, so a later power loss
    // falls back to that one.
    if (err.ok()) fs_->Synced(name_, *inner_);
    return err;
  }
  vfs::Result<int64_t> Size() override {
    if (Error err = fs_->Hit(kSize)) return {0, err};
    return inner_->Size();
  }
  Error Lock(LockLevel level) override {
    if (Error err = fs_->Hit(kLock)) return err;
    return inner_->Lock(level);
  }
  Error Unlock(LockLevel level) override {
    if (Error err = fs_->Hit(kLock)) return err;
    return inner_->Unlock(level);
  }
  vfs::Result<bool> CheckReservedLock() override {
    if (Error err = fs_->Hit(kLock)) return {false, err};
    return inner_->CheckReservedLock();
  }
  int SectorSize() override { return inner_->SectorSize(); }
  // Only synced bytes survive a power loss here, so the file promises no
  // ordering or atomicity of writes: the engine must sync for durability.
  DeviceCharacteristic DeviceCharacteristics() override {
    constexpr uint32_t kPromises = 0x1ff | 0x200 | 0x400 | 0x4000;  // ATOMIC*, SAFE_APPEND,
                                                                    // SEQUENTIAL, BATCH_ATOMIC
    return static_cast<DeviceCharacteristic>(static_cast<uint32_t>(inner_->DeviceCharacteristics()) &
                                             ~kPromises);
  }

 protected:
  File& inner() { return *inner_; }

 private:
  FaultVFS* fs_;
  std::string name_;
  std::unique_ptr<File> inner_;
  bool closed_ = false;
};

// A faultFile over a file with shared memory, which it hands out unchanged.
class faultShmFile final : public faultFile, public vfs::FileSharedMemory {
 public:
  faultShmFile(FaultVFS* fs, std::string name, std::unique_ptr<File> inner, vfs::SharedMemory* shm)
      : faultFile(fs, std::move(name), std::move(inner)), shm_(shm) {}
  vfs::SharedMemory* SharedMemory() override { return shm_; }

 private:
  // Not owned: OpenNamed got it from the wrapped file, which the base class keeps alive.
  vfs::SharedMemory* shm_;
};

FaultVFS::FaultVFS(std::shared_ptr<vfs::VFS> inner, bool keep_files)
    : inner_(std::move(inner)), keep_files_(keep_files) {}

FaultVFS::~FaultVFS() = default;

void FaultVFS::FailAt(uint32_t ops, int64_t n, vfs::ErrorCode code, bool sticky) {
  std::lock_guard lock(mu_);
  ops_ = ops;
  at_ = n;
  code_ = code;
  sticky_ = sticky;
  cut_ = false;
  power_off_ = false;
  calls_.clear();
  counted_ = 0;
  failures_ = 0;
}

void FaultVFS::CutPowerAt(uint32_t ops, int64_t n) {
  // FailAt clears cut_ and locks mu_ itself, so it has to run first and outside the lock below.
  FailAt(ops, n, ErrorCode::IOERR, true);
  std::lock_guard lock(mu_);
  cut_ = true;
}

// With no kinds selected Hit injects nothing, though it goes on counting calls.
void FaultVFS::Disarm() { FailAt(0, 0, ErrorCode::OK); }

int64_t FaultVFS::Calls(uint32_t ops) const {
  std::lock_guard lock(mu_);
  int64_t n = 0;
  for (const auto& [op, count] : calls_) {
    // Keys are single FaultOp bits, so Calls(kRead | kWrite) adds two entries.
    if ((op & ops) != 0) n += count;
  }
  return n;
}

int64_t FaultVFS::Failures() const {
  std::lock_guard lock(mu_);
  return failures_;
}

// Decides the fate of one call. After FailAt(kWrite, 3, code), writes 1 and 2 pass, write 3 fails,
// and write 4 passes unless sticky is set; reads in between do not advance counted_. calls_ grows
// for every kind, whether or not it is armed or fails.
Error FaultVFS::Hit(FaultOp op) {
  std::lock_guard lock(mu_);
  ++calls_[op];
  if (power_off_) {
    ++failures_;
    return vfs::AsError(ErrorCode::IOERR);
  }
  if ((ops_ & op) == 0 || at_ <= 0) return {};
  ++counted_;
  if (counted_ < at_ || (counted_ > at_ && !sticky_)) return {};
  ++failures_;
  if (cut_) {
    // From the next call on, power_off_ fails kinds outside ops_ too.
    power_off_ = true;
    return vfs::AsError(ErrorCode::IOERR);
  }
  return vfs::AsError(code_ == ErrorCode::OK ? DefaultFaultCode(op) : code_);
}

// Callers pass the inner file, not its wrapper, so these reads are neither counted nor failed by
// Hit. A failed Size gives an empty result, and a short read trims the buffer to the bytes
// received.
FaultVFS::Bytes FaultVFS::ReadAll(File& file) {
  vfs::Result<int64_t> size = file.Size();
  Bytes out(size.err.ok() ? static_cast<size_t>(size.value) : 0);
  if (!out.empty()) {
    vfs::Result<size_t> got = file.ReadAt(out, 0);
    out.resize(got.value);
  }
  return out;
}

void FaultVFS::Synced(const std::string& name, File& file) {
  // Files without a name cannot be opened again, so they get no node.
  if (name.empty()) return;
  Bytes bytes = ReadAll(file);
  std::lock_guard lock(mu_);
  node& n = files_[name];
  n.synced_exists = true;
  n.synced = std::move(bytes);
}

void FaultVFS::Closed(const std::string& name, File& file) {
  if (name.empty()) return;
  Bytes bytes = keep_files_ ? ReadAll(file) : Bytes();
  std::lock_guard lock(mu_);
  node& n = files_[name];
  --n.open;
  // kept is false here if the name was deleted while the file was open; its bytes are then
  // dropped.
  if (keep_files_ && n.kept) n.bytes = std::move(bytes);
}

std::expected<vfs::Opened, Error> FaultVFS::Open(std::string_view name, OpenFlag flags) {
  return OpenNamed(name, nullptr, flags);
}

std::expected<vfs::Opened, Error> FaultVFS::OpenFilename(const vfs::Filename& name,
                                                         OpenFlag flags) {
  return OpenNamed(name.String(), &name, flags);
}

// Opens the inner file, puts a pending synced image back, brings the name's node up to date and
// wraps the result. All reads and writes here go straight to the inner file, so one open counts as
// one kOpen, plus one kShm if the file has shared memory.
std::expected<vfs::Opened, Error> FaultVFS::OpenNamed(std::string_view name,
                                                      const vfs::Filename* fname, OpenFlag flags) {
  if (Error err = Hit(kOpen)) return std::unexpected(err);
  const std::string key(name);
  bool seen = false;
  bool restore = false;
  Bytes image;
  {
    std::lock_guard lock(mu_);
    seen = key.empty() || files_.contains(key);
    if (auto it = files_.find(key); it != files_.end() && it->second.restore) {
      restore = true;
      // Copied rather than moved, because a further power loss may need the same image.
      image = it->second.synced;
      it->second.restore = false;
    }
  }
  // A file that was there before this VFS saw it survives as it is.
  const bool existed = !seen && !keep_files_ && inner_->Access(name, AccessFlag::EXISTS).value;
  // A restored file may have vanished with the power: make it again.
  OpenFlag inner_flags = flags;
  if (restore) {
    // Rewriting the image needs write access even if the caller asked for a read-only open.
    inner_flags = static_cast<OpenFlag>(
        (static_cast<uint32_t>(flags) & ~static_cast<uint32_t>(OpenFlag::READONLY)) |
        static_cast<uint32_t>(OpenFlag::READWRITE | OpenFlag::CREATE));
  }
  // The name handle is passed on only if the caller gave one and the inner VFS accepts it;
  // otherwise the plain string is used.
  auto* named = dynamic_cast<vfs::VFSFilename*>(inner_.get());
  auto opened = named != nullptr && fname != nullptr ? named->OpenFilename(*fname, inner_flags)
                                                     : inner_->Open(name, inner_flags);
  if (!opened) return opened;
  // The caller sees its own flags, not the ones widened for a restore.
  opened->flags = flags;
  File& file = *opened->file;
  if (restore) {
    // Truncating first removes unsynced bytes beyond the end of the image.
    Error err = file.Truncate(0);
    if (err.ok() && !image.empty()) err = file.WriteAt(image, 0);
    if (err.ok()) err = file.Sync(SyncFlag::FULL);
    if (!err.ok()) {
      (void)file.Close();
      return std::unexpected(err);
    }
  }
  if (!key.empty()) {
    // existed was found before the inner open, which may itself create the file. Contents that
    // predate this VFS count as already synced.
    Bytes before = existed ? ReadAll(file) : Bytes();
    std::lock_guard lock(mu_);
    node& n = files_[key];
    if (!seen) {
      n.synced_exists = existed;
      n.synced = std::move(before);
    }
    if (keep_files_) {
      if (n.kept && !n.bytes.empty()) {
        if (Error err = file.WriteAt(n.bytes, 0); !err.ok()) {
          (void)file.Close();
          return std::unexpected(err);
        }
      }
      n.kept = true;
    }
    ++n.open;
  }
  vfs::SharedMemory* shm = nullptr;
  if (auto* fsm = dynamic_cast<vfs::FileSharedMemory*>(&file)) shm = fsm->SharedMemory();
  // A file without shared memory is not counted under kShm. An injected failure hides the shared
  // memory instead of failing the open.
  if (shm != nullptr && !Hit(kShm).ok()) shm = nullptr;
  if (shm != nullptr) {
    opened->file = std::make_unique<faultShmFile>(this, key, std::move(opened->file), shm);
  } else {
    opened->file = std::make_unique<faultFile>(this, key, std::move(opened->file));
  }
  return opened;
}

Error FaultVFS::Delete(std::string_view name, bool sync_dir) {
  if (Error err = Hit(kDelete)) return err;
  const std::string key(name);
  if (keep_files_) {
    std::lock_guard lock(mu_);
    auto it = files_.find(key);
    if (it == files_.end() || !it->second.kept) return vfs::AsError(ErrorCode::IOERR_DELETE_NOENT);
    // Only the live copy goes. Without sync_dir the synced image stays, and PowerLoss brings the
    // file back.
    it->second.kept = false;
    it->second.bytes.clear();
    if (sync_dir) it->second.synced_exists = false;
    return {};
  }
  bool restore = false;
  {
    std::lock_guard lock(mu_);
    if (auto it = files_.find(key); it != files_.end()) {
      // A pending restore means the inner file may already be missing, so the inner result is
      // replaced by success below. Clearing the flag keeps the next open from reviving the deleted
      // file.
      restore = it->second.restore && it->second.synced_exists;
      it->second.restore = false;
    }
  }
  Error err = inner_->Delete(name, sync_dir);
  if (restore) err = Error();  // it was there, as far as the engine knows
  if (err.ok() && sync_dir) {
    std::lock_guard lock(mu_);
    if (auto it = files_.find(key); it != files_.end()) it->second.synced_exists = false;
  }
  return err;
}

vfs::Result<bool> FaultVFS::Access(std::string_view name, AccessFlag flag) {
  if (Error err = Hit(kAccess)) return {false, err};
  std::unique_lock lock(mu_);
  auto it = files_.find(std::string(name));
  if (!keep_files_) {
    // Until the restore happens, the inner VFS may not show the state the engine should see, so
    // the node answers.
    if (it != files_.end() && it->second.restore) return {it->second.synced_exists, Error()};
    lock.unlock();
    return inner_->Access(name, flag);
  }
  return {it != files_.end() && it->second.kept, Error()};
}

vfs::Result<std::string> FaultVFS::FullPathname(std::string_view name) {
  return inner_->FullPathname(name);
}

// If a file is synced holding A and then overwritten with B, its next open finds A. Files with an
// image are only marked here and rewritten on that open, while those without one are deleted at
// once. calls_ and failures_ are kept, so they can still be read afterwards.
void FaultVFS::PowerLoss() {
  std::lock_guard lock(mu_);
  for (auto& [name, n] : files_) {
    if (keep_files_) {
      n.kept = n.synced_exists;
      n.bytes = n.synced_exists ? n.synced : Bytes();
    } else if (n.synced_exists) {
      n.restore = true;
    } else {
      (void)inner_->Delete(name, false);
    }
  }
  ops_ = 0;
  at_ = 0;
  cut_ = false;
  power_off_ = false;
}

}  // namespace orvak::testing
