// legacyDb: a database of format version 1 (format.cc), read only. Its
// blocks open as version 1 sealed them; the engine is told the file is
// read-only (sealvfs.cc) and sees a rollback-journal database even where
// page 1 says WAL, so that it needs no journal or WAL of its own. Rekey
// turns such a database into one of version 2, which opens for writing.
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "sealvfs/sealed_file.h"
#include "sys/file_io.h"

namespace orvak::sealvfs::internal {
namespace {

using vfs::DeviceCharacteristic;
using vfs::ErrorCode;
using vfs::LockLevel;
using vfs::Result;

// Reaches from the start of the file to the end of the second slot, so one read in Start brings
// the header and both slots.
constexpr size_t kRegion = kV1SlotAt[1] + kV1SlotSize;

// Start checks the header, derives the keys and fixes the logical size; ReadAt then opens whole
// sealed blocks and copies out the part asked for, while locks pass through to the inner file.
class legacyDb final : public vfs::File, public vfs::FileLockState {
 public:
  explicit legacyDb(sealedOpen open)
      : inner_(std::move(open.inner)),
        secret_(std::move(open.secret)),
        limit_(open.limit),
        table_(std::move(open.table)),
        path_(std::move(open.path)),
        presence_fd_(open.presence_fd),
        lock_state_(dynamic_cast<vfs::FileLockState*>(inner_.get())) {}

  ~legacyDb() override { (void)Close(); }

  Error Start() {
    // Counted before anything can fail: Started calls Close on an error, and counted_ makes that
    // Close undo exactly this Open.
    table_->Open(path_);
    counted_ = true;
    std::array<uint8_t, kRegion> region{};
    Result<size_t> r = inner_->ReadAt(region, 0);
    // End of file is no error yet; the byte count on the next line decides whether the header and
    // slots are whole.
    if (r.err && r.err.kind() != Error::Kind::kEndOfFile) return r.err;
    if (r.value < kRegion) return DamagedHeader();
    auto parsed = ParseHeader(std::span(region).first<kHeaderSize>());
    if (!parsed) return parsed.error();
    // The cost comes from the file and nothing has authenticated it yet, so it is held against the
    // limit before MasterKey spends the time and memory.
    if (Error err = CheckKdf(parsed->kdf, limit_)) return err;
    auto master = MasterKey(*secret_, parsed->kdf);
    secret_.reset();
    if (!master) return master.error();
    auto keys = fileKeys::New(*master, parsed->id, 1);
    if (!keys) return keys.error();
    // Compared before HeaderIntact so that a wrong secret is reported as a wrong key and not as
    // damage.
    if (!Equal((*keys)->check(), parsed->check)) return WrongKey();
    if (!(*keys)->HeaderIntact(std::span(region).first<kHeaderSize>())) return DamagedHeader();
    auto a = (*keys)->ReadSlotV1(std::span(region).subspan(kV1SlotAt[0]).first<kV1SlotSize>());
    auto b = (*keys)->ReadSlotV1(std::span(region).subspan(kV1SlotAt[1]).first<kV1SlotSize>());
    if (!a && !b) return DamagedHeader();
    // The slot with the higher first value wins and its second value is the size: with 7 in a and
    // 8 in b, b is taken. If one slot fails to open, the other serves alone.
    size_ = (!b || (a && a->first > b->first) ? *a : *b).second;
    keys_ = std::move(*keys);
    auto key = std::make_shared<dbKey>();
    key->master = *master;
    key->kdf = parsed->kdf;
    key->id = parsed->id;
    key->version = 1;
    // Published last, so other files of this database find a key that has passed the checks above.
    table_->Publish(path_, key);
    return {};
  }

  // Runs after a failed Start, on request and from the destructor; each step clears its own
  // marker, so a repeated call releases nothing twice and returns success.
  Error Close() override {
    keys_.reset();
    if (presence_fd_ >= 0) {
      (void)sys::Close(presence_fd_);
      presence_fd_ = -1;
    }
    if (counted_) {
      counted_ = false;
      table_->Close(path_);
    }
    if (closed_) return {};
    closed_ = true;
    return inner_->Close();
  }

  Result<size_t> ReadAt(std::span<uint8_t> buf, int64_t offset) override {
    if (buf.empty()) return {0, {}};
    if (offset >= size_) return {0, vfs::EndOfFile()};
    // Clips the read to the logical size: with size_ 10000, 100 bytes asked at 9950 give n = 50
    // and an end of file.
    const size_t n = static_cast<size_t>(std::min<int64_t>(buf.size(), size_ - offset));
    const int64_t end = offset + static_cast<int64_t>(n);
    for (int64_t b = offset / kBlockSize; b * kBlockSize < end; ++b) {
      // A block authenticates as a whole, so its full record is read even for a few bytes.
      Result<size_t> r = inner_->ReadAt(record_, kV1RecordsAt + b * kV1RecordSize);
      if (r.err && r.err.kind() != Error::Kind::kEndOfFile) return {0, r.err};
      if (r.value != record_.size() || !keys_->OpenV1(b, record_, plain_)) {
        // Blocks copied earlier in this call are cleared too, so no partial data comes with the
        // error.
        std::memset(buf.data(), 0, buf.size());
        return {0, DataError("block " + std::to_string(b) +
                             " of the database fails "
                             "authentication")};
      }
      // A WAL database is shown as a rollback one (file format 1), which
      // needs neither a WAL nor shared memory to be read.
      if (b == 0 && plain_[18] == 2 && plain_[19] == 2) plain_[18] = plain_[19] = 1;
      // One block's length read from byte 100 of block 2 takes block 2 from byte 100 on, then the
      // first 100 bytes of block 3.
      const int64_t lo = std::max(offset, b * kBlockSize);
      const int64_t hi = std::min(end, (b + 1) * kBlockSize);
      std::memcpy(buf.data() + (lo - offset), plain_.data() + (lo - b * kBlockSize), hi - lo);
    }
    Wipe(plain_);
    if (n < buf.size()) return {n, vfs::EndOfFile()};
    return {n, {}};
  }

  Error WriteAt(std::span<const uint8_t>, int64_t) override { return readOnly(); }
  Error Truncate(int64_t) override { return readOnly(); }
  Error Sync(vfs::SyncFlag) override { return {}; }
  Result<int64_t> Size() override { return {size_, {}}; }
  Error Lock(LockLevel level) override { return inner_->Lock(level); }
  Error Unlock(LockLevel level) override { return inner_->Unlock(level); }
  Result<bool> CheckReservedLock() override { return inner_->CheckReservedLock(); }
  int SectorSize() override { return static_cast<int>(kBlockSize); }
  DeviceCharacteristic DeviceCharacteristics() override { return DeviceCharacteristic{}; }
  LockLevel LockState() override {
    return lock_state_ != nullptr ? lock_state_->LockState() : static_cast<LockLevel>(5);
  }

 private:
  static Error readOnly() {
    return vfs::SysError(Error::String("sqlite3: sealed database: format version 1 is read "
                                       "only here; sealvfs::Rekey converts it to version 2"),
                         ErrorCode::READONLY);
  }

  const std::unique_ptr<vfs::File> inner_;
  std::optional<Secret> secret_;
  const ScryptLimit limit_;
  const std::shared_ptr<keyTable> table_;
  const std::string path_;
  int presence_fd_;
  // Borrowed from inner_, which is declared earlier and so is set before this cast; null if the
  // inner file does not report its lock state.
  vfs::FileLockState* const lock_state_;
  std::unique_ptr<fileKeys> keys_;
  int64_t size_ = 0;
  bool counted_ = false;
  bool closed_ = false;
  // Scratch buffers that ReadAt reuses, so two reads of one object must not overlap in time.
  std::vector<uint8_t> record_ = std::vector<uint8_t>(kV1RecordSize);
  std::vector<uint8_t> plain_ = std::vector<uint8_t>(kBlockSize);
};

}  // namespace

std::expected<std::unique_ptr<vfs::File>, Error> NewLegacyDb(sealedOpen open) {
  return Started(std::make_unique<legacyDb>(std::move(open)));
}

}  // namespace orvak::sealvfs::internal
