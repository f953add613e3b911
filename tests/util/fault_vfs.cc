/*
 * Puts a counting and recording layer between the engine and another VFS. Each injectable
 * operation first asks Hit whether it fails; a change that passes goes to the inner file and, if
 * it succeeds there, into a copy kept in files_. OpenNamed creates the wrappers and the copies,
 * Closed compares a copy with the real file, and PowerLoss replaces the copies with what survives,
 * which the next open writes back to the inner file. mu_ guards this state and is not recursive,
 * so Hit and the recording calls must run without it held.
 */
#include "util/fault_vfs.h"

#include <algorithm>
#include <utility>

namespace orvak::testing {

using vfs::AccessFlag;
using vfs::DeviceCharacteristic;
using vfs::ErrorCode;
using vfs::File;
using vfs::LockLevel;
using vfs::OpenFlag;
using vfs::SyncFlag;

// Hit passes a single kind here. A mask of several kinds, kAll included, has no code of its own
// and ends at plain IOERR.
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
// reaches the wrapped file; every change that succeeds is copied.
class faultFile : public File {
 public:
  faultFile(FaultVFS* fs, std::string name, std::unique_ptr<File> inner)
      : fs_(fs), name_(std::move(name)), inner_(std::move(inner)) {}

  Error Close() override {
    // A second Close succeeds without reaching Closed again, which would lower the node's count of
    // open handles twice.
    if (closed_) return {};
    closed_ = true;
    // The comparison reads the inner file, so it has to come before the inner close. The inner
    // file is closed even if the comparison fails, and the comparison's error is the one reported.
    Error err = fs_->Closed(name_, *inner_);
    Error closed = inner_->Close();
    return err ? err : closed;
  }
  vfs::Result<size_t> ReadAt(std::span<uint8_t> buf, int64_t offset) override {
    if (Error err = fs_->Hit(kRead)) return {0, err};
    return inner_->ReadAt(buf, offset);
  }
  Error WriteAt(std::span<const uint8_t> buf, int64_t offset) override {
    if (Error err = fs_->Hit(kWrite)) return err;
    Error err = inner_->WriteAt(buf, offset);
    // The copy follows only a write that succeeded. An injected failure touches neither side, so
    // the comparison at close still holds after a fault or a power cut.
    if (!err) fs_->Wrote(name_, buf, offset);
    return err;
  }
  Error Truncate(int64_t size) override {
    if (Error err = fs_->Hit(kTruncate)) return err;
    Error err = inner_->Truncate(size);
    if (!err) fs_->Truncated(name_, size);
    return err;
  }
  Error Sync(SyncFlag flags) override {
    if (Error err = fs_->Hit(kSync)) return err;
    Error err = inner_->Sync(flags);
    // A failed sync leaves the dirty sectors marked, so a later power loss can still strike them.
    if (!err) fs_->Synced(name_);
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
  // A power loss here keeps, loses or garbles each unsynced sector, so the
  // file promises no atomic or ordered writes and no powersafe overwrite.
  DeviceCharacteristic DeviceCharacteristics() override {
    // The bits add up to 0x57ff and only they are cleared: an inner value of 0x1800 is reported as
    // 0x800.
    constexpr uint32_t kPromises = 0x1ff | 0x200 | 0x400 | 0x1000 | 0x4000;
    // ATOMIC*, SAFE_APPEND, SEQUENTIAL, POWERSAFE_OVERWRITE, BATCH_ATOMIC
    return static_cast<DeviceCharacteristic>(
        static_cast<uint32_t>(inner_->DeviceCharacteristics()) & ~kPromises);
  }

 private:
  FaultVFS* fs_;
  std::string name_;
  std::unique_ptr<File> inner_;
  bool closed_ = false;
};

// A faultFile over a file with shared memory, which it hands out unchanged.
class faultShmFile final : public faultFile, public vfs::FileSharedMemory {
 public:
  // A type of its own because shared memory is discovered by a dynamic_cast to FileSharedMemory,
  // which a plain faultFile fails. shm is borrowed from the wrapped file, which the base class
  // owns.
  faultShmFile(FaultVFS* fs, std::string name, std::unique_ptr<File> inner, vfs::SharedMemory* shm)
      : faultFile(fs, std::move(name), std::move(inner)), shm_(shm) {}
  vfs::SharedMemory* SharedMemory() override { return shm_; }

 private:
  vfs::SharedMemory* shm_;
};

FaultVFS::FaultVFS(std::shared_ptr<vfs::VFS> inner, bool keep_files, uint64_t seed)
    : inner_(std::move(inner)), keep_files_(keep_files), rng_(seed) {}

FaultVFS::~FaultVFS() = default;

// With ops of kRead | kWrite and n = 3, the calls read, write, read fail at the second read; a
// fourth call passes unless sticky is set. An n of 0 or less injects nothing but still restarts
// the counters.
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
  // FailAt comes first because it clears cut_ and takes mu_ itself; locking before the call would
  // deadlock.
  FailAt(ops, n, ErrorCode::IOERR, true);
  std::lock_guard lock(mu_);
  cut_ = true;
}

// Only faults and counters are reset. The copies and their dirty sectors stay, so a later
// PowerLoss still acts on them.
void FaultVFS::Disarm() { FailAt(0, 0, ErrorCode::OK); }

int64_t FaultVFS::Calls(uint32_t ops) const {
  std::lock_guard lock(mu_);
  int64_t n = 0;
  // Keys are single kinds, so no call is added twice. Failed calls are included, since Hit counts
  // before it decides.
  for (const auto& [op, count] : calls_) {
    if ((op & ops) != 0) n += count;
  }
  return n;
}

int64_t FaultVFS::Failures() const {
  std::lock_guard lock(mu_);
  return failures_;
}

std::vector<std::string> FaultVFS::Names() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  // Deleted files are listed too, because their nodes are kept to remember what a power loss may
  // bring back.
  for (const auto& [name, n] : files_) out.push_back(name);
  return out;
}

Error FaultVFS::Hit(FaultOp op) {
  std::lock_guard lock(mu_);
  ++calls_[op];
  // Once the power is off the kind no longer matters: a cut armed on the 2nd read also fails the
  // writes after it.
  if (power_off_) {
    ++failures_;
    return vfs::AsError(ErrorCode::IOERR);
  }
  if ((ops_ & op) == 0 || at_ <= 0) return {};
  ++counted_;
  // With at_ = 3, calls 1 and 2 pass and call 3 fails; call 4 onwards fails only when sticky.
  if (counted_ < at_ || (counted_ > at_ && !sticky_)) return {};
  ++failures_;
  if (cut_) {
    power_off_ = true;
    return vfs::AsError(ErrorCode::IOERR);
  }
  return vfs::AsError(code_ == ErrorCode::OK ? DefaultFaultCode(op) : code_);
}

// Callers pass the inner file, so these reads are neither counted nor failed by Hit. Fewer bytes
// than Size reported is an error even when the read itself gave none.
std::expected<FaultVFS::Bytes, Error> FaultVFS::ReadAll(File& file) {
  vfs::Result<int64_t> size = file.Size();
  if (size.err) return std::unexpected(size.err);
  Bytes out(static_cast<size_t>(size.value));
  if (!out.empty()) {
    vfs::Result<size_t> got = file.ReadAt(out, 0);
    if (got.value != out.size()) {
      return std::unexpected(got.err ? got.err : vfs::AsError(ErrorCode::IOERR_SHORT_READ));
    }
  }
  return out;
}

namespace {

// Marks the sectors that [from, to) touches.
void MarkDirty(std::set<int64_t>& dirty, int sector, int64_t from, int64_t to) {
  if (to <= from) return;
  // The range is half-open, hence to - 1. With 512-byte sectors, [500, 1024) marks 0 and 1, while
  // [500, 1025) marks 2 as well.
  for (int64_t s = from / sector; s <= (to - 1) / sector; ++s) dirty.insert(s);
}

// A size of 0 or less would break the divisions by sector, so 512 stands in.
int SectorOf(int sector) { return sector > 0 ? sector : 512; }

}  // namespace

void FaultVFS::Wrote(const std::string& name, std::span<const uint8_t> buf, int64_t offset) {
  // A file without a name has no node: no later open could ask for it again, so nothing is kept
  // for a power loss.
  if (name.empty() || buf.empty()) return;
  std::lock_guard lock(mu_);
  node& n = files_[name];
  const int64_t size = static_cast<int64_t>(n.current.size());
  const int64_t end = offset + static_cast<int64_t>(buf.size());
  // The growth is zero-filled: 10 bytes written at 200 into a 100-byte file give 210 bytes, with
  // zeros from 100 to 199.
  if (end > size) n.current.resize(static_cast<size_t>(end));
  std::copy(buf.begin(), buf.end(), n.current.begin() + offset);
  // Only the sectors written: a gap that the write leaves before it reads
  // as zeros whatever survives.
  MarkDirty(n.dirty, SectorOf(n.sector), offset, end);
}

void FaultVFS::Truncated(const std::string& name, int64_t size) {
  if (name.empty()) return;
  std::lock_guard lock(mu_);
  node& n = files_[name];
  const int64_t was = static_cast<int64_t>(n.current.size());
  // The sectors cut off whole; the length itself is the old or the new one
  // after a power loss.
  const int sector = SectorOf(n.sector);
  // The new size is rounded up to a sector boundary. Cutting 2000 bytes to 700 with 512-byte
  // sectors starts at 1024 and marks sectors 2 and 3; sector 1 keeps its leading bytes and is not
  // marked. When the file grows, the range is empty.
  MarkDirty(n.dirty, sector, (size + sector - 1) / sector * sector, was);
  n.current.resize(static_cast<size_t>(size));
}

void FaultVFS::Synced(const std::string& name) {
  if (name.empty()) return;
  std::lock_guard lock(mu_);
  node& n = files_[name];
  n.durable = true;
  // With synced equal to current and nothing dirty, a power loss right after this leaves the file
  // exactly as it is.
  n.synced = n.current;
  n.same_file = true;
  n.dirty.clear();
}

Error FaultVFS::Closed(const std::string& name, File& file) {
  if (name.empty()) return {};
  Bytes want;
  {
    std::lock_guard lock(mu_);
    node& n = files_[name];
    --n.open;
    // A file of the block VFS is the handle's own; with two handles open,
    // only the last one to close holds all of it.
    if (keep_files_ && n.open > 0) return {};
    // Copied under the lock so that the file can be read and compared without holding it.
    want = n.current;
  }
  auto got = ReadAll(file);
  if (!got) return got.error();
  if (*got != want) {
    return Error::String("fault VFS: " + name + " changed behind its back (" +
                         std::to_string(got->size()) + " bytes, " + std::to_string(want.size()) +
                         " expected)");
  }
  return {};
}

std::expected<vfs::Opened, Error> FaultVFS::Open(std::string_view name, OpenFlag flags) {
  return OpenNamed(name, nullptr, flags);
}

std::expected<vfs::Opened, Error> FaultVFS::OpenFilename(const vfs::Filename& name,
                                                         OpenFlag flags) {
  return OpenNamed(name.String(), &name, flags);
}

std::expected<vfs::Opened, Error> FaultVFS::OpenNamed(std::string_view name,
                                                      const vfs::Filename* fname, OpenFlag flags) {
  if (Error err = Hit(kOpen)) return std::unexpected(err);
  const std::string key(name);
  bool seen = false;
  bool restore = false;
  Bytes image;
  {
    std::lock_guard lock(mu_);
    // An unnamed file counts as seen, which skips the existence check and the baseline read meant
    // for files met for the first time.
    seen = key.empty() || files_.contains(key);
    if (auto it = files_.find(key); it != files_.end()) {
      node& n = it->second;
      // The block VFS makes each file anew: this VFS's copy goes in.
      restore = n.restore || (keep_files_ && n.exists && !n.current.empty());
      if (restore) image = n.current;
      n.restore = false;
    }
  }
  // A file that was there before this VFS saw it is durable as it is.
  const bool existed = !seen && !keep_files_ && inner_->Access(name, AccessFlag::EXISTS).value;
  // A restored file may have vanished with the power: make it again.
  OpenFlag inner_flags = flags;
  if (restore) {
    // The image has to be written even if the caller asked for a read-only open or did not ask to
    // create the file.
    inner_flags = static_cast<OpenFlag>(
        (static_cast<uint32_t>(flags) & ~static_cast<uint32_t>(OpenFlag::READONLY)) |
        static_cast<uint32_t>(OpenFlag::READWRITE | OpenFlag::CREATE));
  }
  auto* named = dynamic_cast<vfs::VFSFilename*>(inner_.get());
  auto opened = named != nullptr && fname != nullptr ? named->OpenFilename(*fname, inner_flags)
                                                     : inner_->Open(name, inner_flags);
  if (!opened) return opened;
  // The caller sees the flags it asked for, not the ones widened for the restore.
  opened->flags = flags;
  File& file = *opened->file;
  auto fail = [&file](Error err) -> std::expected<vfs::Opened, Error> {
    (void)file.Close();
    return std::unexpected(err);
  };
  if (restore) {
    // Emptying the file first removes any tail longer than the image. These calls go to the inner
    // file directly, so they are not counted, cannot be failed by Hit and do not mark sectors
    // dirty.
    Error err = file.Truncate(0);
    if (!err && !image.empty()) err = file.WriteAt(image, 0);
    if (!err && !keep_files_) err = file.Sync(SyncFlag::FULL);
    if (err) return fail(err);
  }
  if (!key.empty()) {
    Bytes before;
    if (existed) {
      auto got = ReadAll(file);
      if (!got) return fail(got.error());
      before = std::move(*got);
    }
    const int sector = file.SectorSize();
    std::lock_guard lock(mu_);
    node& n = files_[key];
    if (existed) {
      // The bytes found on disk become both the current and the durable image, so only later
      // changes are at risk.
      n.exists = n.durable = n.same_file = true;
      n.current = n.synced = std::move(before);
    } else if (!n.exists) {
      // Made by this open (or again after a removal): a new file.
      n.exists = true;
      // durable and synced are left alone: if the removal before this open was not synced, a power
      // loss may still bring the old file back.
      n.current.clear();
      n.same_file = false;
      n.dirty.clear();
    }
    // Set once and then kept, because the numbers in dirty are counted in this unit.
    if (n.sector == 0) n.sector = SectorOf(sector);
    ++n.open;
  }
  vfs::SharedMemory* shm = nullptr;
  if (auto* fsm = dynamic_cast<vfs::FileSharedMemory*>(&file)) shm = fsm->SharedMemory();
  // Hit is asked only when the file has shared memory. A failure here does not fail the open; the
  // file is wrapped without shared memory. Hit locks mu_, so the block above must have released
  // it.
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
  // Without sync_dir the durable image stays, which is what lets Survivor undo the removal.
  auto removed = [sync_dir](node& n) {
    n.exists = false;
    n.current.clear();
    n.same_file = false;
    n.dirty.clear();
    n.restore = false;
    if (sync_dir) {
      n.durable = false;
      n.synced.clear();
    }
  };
  if (keep_files_) {
    std::lock_guard lock(mu_);
    auto it = files_.find(key);
    if (it == files_.end() || !it->second.exists) {
      return vfs::AsError(ErrorCode::IOERR_DELETE_NOENT);
    }
    removed(it->second);
    return {};
  }
  bool pending = false;
  {
    std::lock_guard lock(mu_);
    if (auto it = files_.find(key); it != files_.end()) pending = it->second.restore;
  }
  Error err = inner_->Delete(name, sync_dir);
  // While a restore is pending the inner file may be missing, so the inner answer is dropped and
  // the copy is marked removed.
  if (pending) err = Error();  // it was there, as far as the engine knows
  if (!err) {
    std::lock_guard lock(mu_);
    if (auto it = files_.find(key); it != files_.end()) removed(it->second);
  }
  return err;
}

vfs::Result<bool> FaultVFS::Access(std::string_view name, AccessFlag flag) {
  if (Error err = Hit(kAccess)) return {false, err};
  std::unique_lock lock(mu_);
  auto it = files_.find(std::string(name));
  if (keep_files_ || (it != files_.end() && it->second.restore)) {
    // Answers from the copies report existence alone, whatever flag asks for.
    return {it != files_.end() && it->second.exists, Error()};
  }
  lock.unlock();
  return inner_->Access(name, flag);
}

vfs::Result<std::string> FaultVFS::FullPathname(std::string_view name) {
  return inner_->FullPathname(name);
}

FaultVFS::Bytes FaultVFS::Mixed(const Bytes& old, const Bytes& now, const std::set<int64_t>* dirty,
                                int sector, Fates& fates) {
  size_t size = now.size();
  // A draw is made only when the lengths differ, so an untouched file uses none of the generator's
  // sequence.
  if (old.size() != now.size() && rng_() % 2 == 0) size = old.size();
  Bytes out(size);
  const size_t step = static_cast<size_t>(SectorOf(sector));
  for (size_t at = 0; at < size; at += step) {
    const size_t end = std::min(size, at + step);
    // Null dirty means that every sector is new. With old 1024 bytes, now 1536, 512-byte sectors
    // and sector 2 dirty, sectors 0 and 1 are kept; sector 2 becomes the new bytes, zeros (old has
    // none there) or garbage, or is absent if the old length was drawn.
    const bool changed = dirty == nullptr || dirty->contains(static_cast<int64_t>(at / step));
    const uint64_t fate = changed ? rng_() % 3 : 0;
    if (changed) ++(fate == 0 ? fates.kept : fate == 1 ? fates.old : fates.garbage);
    for (size_t i = at; i < end; ++i) {
      if (fate == 0) {
        // When the longer old length was drawn after a truncation, the bytes past the new end come
        // from the old file.
        out[i] = i < now.size() ? now[i] : i < old.size() ? old[i] : 0;
      } else if (fate == 1) {
        out[i] = i < old.size() ? old[i] : 0;
      } else {
        out[i] = static_cast<uint8_t>(rng_());
      }
    }
  }
  return out;
}

std::optional<FaultVFS::Bytes> FaultVFS::Survivor(const node& n, Fates& fates) {
  if (n.exists && n.same_file) return Mixed(n.synced, n.current, &n.dirty, n.sector, fates);
  // Removed without a durable removal, or made anew since the last sync:
  // the file as last synced (if it was), or none, or some of the new one.
  const bool old_file = rng_() % 2 == 0;
  // A file removed without a directory sync returns as last synced or stays gone. One made anew
  // returns as the old file, or as a mix of its own sectors; if it was never synced, the first
  // outcome is no file at all. Whole-file outcomes add nothing to fates.
  if (old_file && n.durable) return n.synced;
  if (old_file || !n.exists) return std::nullopt;
  return Mixed({}, n.current, nullptr, n.sector, fates);
}

FaultVFS::Fates FaultVFS::PowerLoss() {
  std::lock_guard lock(mu_);
  Fates fates;
  for (auto& [name, n] : files_) {
    std::optional<Bytes> after = Survivor(n, fates);
    // Worked out before the fields below are overwritten. A file that was already gone and stays
    // gone counts as unchanged, so the inner delete runs only for one that has just vanished.
    const bool unchanged = after.has_value() == n.exists && (!after || *after == n.current);
    // The survivor is the new durable baseline, so a second power loss with no change in between
    // alters nothing.
    n.exists = n.durable = n.same_file = after.has_value();
    n.current = n.synced = after ? std::move(*after) : Bytes();
    n.dirty.clear();
    // An unchanged file keeps a restore still pending from an earlier power loss. With keep_files_
    // the next open takes the copy anyway.
    if (keep_files_ || unchanged) continue;
    if (n.exists) {
      n.restore = true;
    } else {
      (void)inner_->Delete(name, false);
    }
  }
  // The call and failure counters are left, so a test can still read them after the power loss.
  ops_ = 0;
  at_ = 0;
  cut_ = false;
  power_off_ = false;
  return fates;
}

}  // namespace orvak::testing
