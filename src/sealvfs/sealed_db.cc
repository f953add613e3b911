// sealedDb: a main database of format version 2 (format.cc) in a file of the
// operating-system VFS (inner_), which also takes its locks.
//
// Writes are buffered by block (dirty_) and go down together in a flush:
// at the engine's sync, when its write lock drops, when a checkpoint ends,
// at a truncation, before a journal is finished and when the buffer holds
// kFlushBlocks blocks. The engine writes a database only while the journal
// or WAL holds what restores or redoes those writes, and it never reads the
// database in between except through this connection, so nobody misses a
// write that is still buffered. A flush puts down the pending entries, the
// data pages and the nodes of the tree, in that order; R names them at the
// engine's sync, after a sync of its own, or as the lock drops (format.cc,
// Writing), so that a kill or power loss anywhere leaves every block
// readable. Flushes in the middle of a transaction stage: the tree they
// wrote (staged_) is this connection's until an R names it.
//
// Reads are checked against the tree that R names (db_tree.h). R and W are
// read again as a read transaction starts (Lock) and, in WAL mode, where a
// checkpointer elsewhere may have flushed, before each read unless the
// counters shared beside the WAL index (hint.h) say R is unchanged (a
// compare of the slots' bytes when nothing changed). A block whose data
// page opens under neither its entry nor a newer pending entry is
// IOERR_DATA; so is a node, slot or header that fails.
//
// A block whose old content cannot be read (a data page torn by a power
// loss, which the hot journal replaces whole) can still be written whole,
// sector by sector as a journal's playback writes pages smaller than a
// block; a flush refuses it while parts below the logical size are missing.
//
// Blocks opened or sealed are kept in plain (block_cache.h) and served
// again while their entry in the tree is the same: the entry names the one
// current ciphertext. So the change counter the engine reads at every
// transaction, and the blocks its page cache evicted, are opened once.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <unordered_map>
#include <vector>

#include "sealvfs/block_cache.h"
#include "sealvfs/db_tree.h"
#include "sealvfs/sealed_file.h"
#include "sys/file_io.h"

namespace orvak::sealvfs::internal {
namespace {

using vfs::DeviceCharacteristic;
using vfs::ErrorCode;
using vfs::LockLevel;
using vfs::Result;

constexpr size_t kFlushBlocks = 256;
// Blocks kept in plain (4 MiB): twice the engine's default page cache, so
// that what it evicts is still here when asked for again.
constexpr size_t kCachedBlocks = 1024;

// What a flush does about R: leaves it to a later flush (kStage: in the
// middle of a transaction), writes it (kNow), or writes it after a sync of
// the blocks and nodes it names (kOrdered: at a checkpoint's end, which the
// engine counts as copied before its own sync, and at the engine's sync).
enum class naming { kStage, kNow, kOrdered };
constexpr int64_t kSlotsAt = kRootSlotAt[0];
constexpr int64_t kSlotsEnd = kWalSlotAt[1] + static_cast<int64_t>(kSlotSize);
static_assert(kRootSlotAt[1] + static_cast<int64_t>(kRootSlotSize) <= kWalSlotAt[0]);
constexpr int64_t kSector = 512;
constexpr uint8_t kAllSectors = 0xff;

struct dirtyBlock {
  std::vector<uint8_t> plain = std::vector<uint8_t>(kBlockSize);
  uint8_t known = kAllSectors;  // sectors whose bytes are known (not read back torn)
  ~dirtyBlock() { Wipe(plain); }
};

class sealedDb : public vfs::File,
                 public vfs::FileLockState,
                 public vfs::FileSharedMemory,
                 public vfs::FileCheckpoint,
                 public vfs::FileSync,
                 public dbWriter {
 public:
  explicit sealedDb(sealedOpen open)
      : inner_(std::move(open.inner)),
        key_(std::move(open.key)),
        secret_(std::move(open.secret)),
        limit_(open.limit),
        table_(std::move(open.table)),
        path_(std::move(open.path)),
        presence_fd_(open.presence_fd),
        vfs_(std::move(open.vfs)),
        shm_holder_(std::move(open.shm_holder)),
        hint_(std::move(open.hint)),
        on_open_(std::move(open.on_open)),
        lock_state_(dynamic_cast<vfs::FileLockState*>(inner_.get())),
        shm_(dynamic_cast<vfs::FileSharedMemory*>(shm_holder_.get())) {}

  ~sealedDb() override { (void)Close(); }

  // Reads a header that exists; a file without one stays without. A main
  // database without one gets a provisional key and identifier under a
  // fresh salt, which its journal needs before the database's first write.
  Error Start() {
    table_->Open(path_);
    counted_ = true;
    if (hint_ != nullptr) table_->SetHint(path_, hint_);
    if (presence_fd_ >= 0) {
      if (Error err = MarkUser(presence_fd_)) return err;
    }
    if (Error err = establish(false)) return err;
    if (keys_ == nullptr && key_ == nullptr) {
      // Connections of this process that open the same new database share
      // one provisional key, because the journal finds its key by path.
      if (std::shared_ptr<const dbKey> shared = table_->Find(path_);
          shared != nullptr && !CheckKdf(shared->kdf, limit_)) {
        auto master = MasterKey(*secret_, shared->kdf);
        if (master && Equal(master->b, shared->master.b)) key_ = shared;
      }
      if (key_ == nullptr) {
        auto kdf = NewKdf(*secret_, limit_);
        if (!kdf) return kdf.error();
        auto master = MasterKey(*secret_, *kdf);
        if (!master) return master.error();
        auto key = std::make_shared<dbKey>();
        key->master = *master;
        key->kdf = *kdf;
        if (Error err = SecureRandom(key->id)) return err;
        key_ = key;
        table_->Publish(path_, key_);
      }
    }
    if (on_open_) return on_open_(path_, counter());
    return {};
  }

  Error Close() override {
    if (!closed_ && (!dirty_.empty() || staging_)) (void)flush(false, vfs::SyncFlag{});
    dirty_.clear();
    secret_.reset();
    keys_.reset();
    cache_.Clear();
    tree_.Forget();
    if (presence_fd_ >= 0) {
      (void)sys::Close(presence_fd_);  // releases the presence lock
      presence_fd_ = -1;
    }
    if (counted_) {
      counted_ = false;
      table_->ClearWriter(path_, this);
      key_.reset();
      table_->Close(path_);
    }
    if (closed_) return {};
    closed_ = true;
    if (shm_holder_ != nullptr) (void)shm_holder_->Close();
    return inner_->Close();
  }

  Result<size_t> ReadAt(std::span<uint8_t> buf, int64_t offset) override {
    if (Error err = establish(false)) return {0, err};
    if (buf.empty()) return {0, {}};
    if (keys_ == nullptr) return {0, vfs::EndOfFile()};
    if (dirty_.empty() &&
        ((shared() && !hinted()) || offset + static_cast<int64_t>(buf.size()) > size_)) {
      if (Error err = refresh()) return {0, err};
    }
    if (offset >= size_) return {0, vfs::EndOfFile()};
    const size_t n = static_cast<size_t>(std::min<int64_t>(buf.size(), size_ - offset));
    // The engine's first read, without any lock and within block 0, is its
    // peek at the header as it opens (the page size, read again under a
    // lock with page 1): a power loss may have torn block 0 in the middle of
    // a transaction whose hot journal restores it, and the journal is played
    // back only after this peek. Only there a block that fails reads as
    // zeros.
    const bool peek =
        lock_ == LockLevel::NONE && !read_before_ && offset + static_cast<int64_t>(n) <= kBlockSize;
    read_before_ = true;
    if (Error err = readRange(buf.first(n), offset)) {
      std::memset(buf.data(), 0, buf.size());
      if (peek && err.code() == static_cast<int>(ExtendedErrorCode::IOERR_DATA)) return {n, {}};
      return {0, err};
    }
    if (n < buf.size()) return {n, vfs::EndOfFile()};
    return {n, {}};
  }

  Error WriteAt(std::span<const uint8_t> buf, int64_t offset) override {
    if (buf.empty()) return {};
    if (broken_) return brokenError();
    if (Error err = establish(true)) return err;
    if (Error err = startBatch()) return err;
    const int64_t end = offset + static_cast<int64_t>(buf.size());
    if (end > size_) {
      if (Error err = zeroTail()) return err;
    }
    for (int64_t b = offset / kBlockSize; b * kBlockSize < end; ++b) {
      const int64_t lo = std::max(offset, b * kBlockSize) - b * kBlockSize;
      const int64_t hi = std::min(end, (b + 1) * kBlockSize) - b * kBlockSize;
      auto d = dirtyFor(b, lo == 0 && hi == kBlockSize);
      if (!d) return d.error();
      dirtyBlock& block = **d;
      if (block.known != kAllSectors) {
        // A block read back torn is rebuilt only from whole sectors.
        if (lo % kSector != 0 || hi % kSector != 0) return dataError(b);
        for (int64_t s = lo / kSector; s < hi / kSector; ++s) block.known |= 1 << s;
      }
      std::memcpy(block.plain.data() + lo, buf.data() + (b * kBlockSize + lo - offset), hi - lo);
      if (b == 0) {
        if (Error err = noteHeader(block.plain)) return err;
      }
    }
    size_ = std::max(size_, end);
    if (dirty_.size() >= kFlushBlocks) return flush(false, vfs::SyncFlag{}, naming::kStage);
    return {};
  }

  Error Truncate(int64_t size) override {
    if (broken_) return brokenError();
    if (Error err = establish(true)) return err;
    if (Error err = startBatch()) return err;
    if (size > size_) {
      if (Error err = zeroTail()) return err;
    } else {
      const int64_t keep = BlocksFor(size);
      dirty_.erase(dirty_.lower_bound(keep), dirty_.end());
    }
    size_ = size;
    return flush(false, vfs::SyncFlag{}, naming::kStage);
  }

  Error Sync(vfs::SyncFlag flags) override {
    if (broken_) return brokenError();
    syncs_ = flags;
    return flush(true, flags, naming::kOrdered);
  }

  // The sync that comes next commits a transaction (or ends a journal's
  // playback): without a super-journal, whose journals must stay hot until
  // every database of the transaction is synced, R then counts the journal
  // as finished, which spares the engine's removal of the journal a write
  // and a sync of its own (a kill between them leaves a transaction that is
  // whole and synced, and its journal taken for finished).
  Error SyncSuper(std::string_view super_journal) override {
    commit_sync_ = super_journal.empty();
    return {};
  }

  Result<int64_t> Size() override {
    if (Error err = establish(false)) return {0, err};
    if (keys_ == nullptr) return {0, {}};
    // Under a lock taken since the last read of R nobody else writes the
    // database, unless it is in WAL mode.
    if (dirty_.empty() && lock_ < LockLevel::RESERVED && (shared() ? !hinted() : !fresh_)) {
      if (Error err = refresh()) return {size_, err};
    }
    return {size_, {}};
  }

  Error Lock(LockLevel level) override {
    if (level >= LockLevel::RESERVED && lock_ < LockLevel::RESERVED && seals_ >= SealLimit()) {
      return SealLimitError(fileKind::kMain, seals_);
    }
    const bool first = lock_ == LockLevel::NONE;
    if (Error err = inner_->Lock(level)) return err;
    lock_ = level;
    if (level >= LockLevel::RESERVED) table_->SetWriter(path_, this);
    if (!first) return {};
    // A read transaction begins: another connection may have created or
    // changed the database while this one held no lock. The size needs no
    // reading: the engine asks for it (Size) next.
    if (keys_ == nullptr) return establish(false);
    if (Error err = refresh()) return err;
    fresh_ = true;
    return checkLogs();
  }

  Error Unlock(LockLevel level) override {
    if (level < lock_ && (!dirty_.empty() || staging_)) {
      if (Error err = flush(false, vfs::SyncFlag{})) return err;
    }
    if (level < LockLevel::RESERVED) {
      broken_ = false;
      table_->ClearWriter(path_, this);
      commit_sync_ = false;
      prefinished_ = false;
    }
    Error err = inner_->Unlock(level);
    if (!err) lock_ = level;
    if (lock_ == LockLevel::NONE) fresh_ = false;
    return err;
  }

  Result<bool> CheckReservedLock() override { return inner_->CheckReservedLock(); }
  int SectorSize() override { return static_cast<int>(kBlockSize); }
  // Safe append: a journal's records are appended and only complete ones
  // count, so the engine writes its header once, complete, and never goes
  // back to it. Sectors of 4096 bytes and no powersafe overwrite: the
  // engine journals every page of a block together, so that a journal's
  // playback rewrites whole a block a power loss tore.
  DeviceCharacteristic DeviceCharacteristics() override {
    return DeviceCharacteristic::SAFE_APPEND;
  }

  // Above EXCLUSIVE means "not handled" when the inner file keeps no state.
  // The engine asks only in SQLite's debugging builds.
  LockLevel LockState() override {
    return lock_state_ != nullptr ? lock_state_->LockState() : static_cast<LockLevel>(5);
  }

  vfs::SharedMemory* SharedMemory() override {
    return shm_ != nullptr ? shm_->SharedMemory() : nullptr;
  }

  void CheckpointStart() override { broken_ = false; }
  // The checkpoint's pages go down before the engine counts them as copied.
  void CheckpointDone() override { (void)flush(false, vfs::SyncFlag{}, naming::kOrdered); }

  rootFields Root() override { return keys_ == nullptr ? rootFields{} : root_; }

  Error JournalFinished() override {
    if (keys_ == nullptr) return {};
    if (Error err = flush(false, vfs::SyncFlag{})) return err;
    if (prefinished_ && root_.journal.gen == 0) {
      prefinished_ = false;
      return {};
    }
    rootFields f = root_;
    ++f.journals;
    f.journal = {};
    // Durable before the journal goes, where the engine syncs: a journal
    // removed while R still named it would read as a missing hot journal.
    if (Error err = durable()) return err;
    if (Error err = tree_.Bump(*keys_, root_, f)) return err;
    if (syncs_ != vfs::SyncFlag{}) {
      if (Error err = settle(syncs_)) return err;
    }
    if (Error err = writeRoot(f, syncs_ == vfs::SyncFlag{})) return err;
    tree_.Published();
    unsynced_ = true;
    return durable();
  }

  Error WalGone() override {
    if (keys_ == nullptr) return {};
    if (Error err = W_.Read(*inner_, *keys_)) return err;
    walFields f = DecodeWal(W_.fields());
    if (f.end == 0) return {};
    f.end = 0;
    if (Error err = W_.Write(*inner_, *keys_, Encode(f))) return err;
    if (hint_ != nullptr) hint_->CountWal();
    // Durable before the WAL goes.
    return settle(syncs_ != vfs::SyncFlag{} ? syncs_ : vfs::SyncFlag::NORMAL);
  }

 protected:
  vfs::File& inner() { return *inner_; }

 private:
  // Another process may change the file under this connection's lock: in
  // WAL mode a checkpointer writes the database while readers hold SHARED.
  bool shared() const { return wal_mode_ && lock_ < LockLevel::EXCLUSIVE; }

  // Whether the shared counters say R is as this connection last read it.
  bool hinted() const { return hint_ != nullptr && hinted_ && hint_->Root() == seen_root_; }

  uint64_t counter() const {
    if (keys_ == nullptr) return 0;
    return R_.seq() + W_.seq();
  }

  // A write after broken_.
  static Error brokenError() {
    return vfs::SysError(
        Error::String("sqlite3: sealed database: a flush failed in the middle of a "
                      "transaction, which is to be rolled back"),
        vfs::ErrorCode::IOERR_WRITE);
  }

  Error dataError(int64_t n) const {
    return DataError("block " + std::to_string(n) + " of the database fails authentication");
  }

  // Notes from the plain page 1 whether the database is in WAL mode (its
  // file format bytes say 2). Its WAL index is this user's own: a database
  // another user has open is refused WAL mode (hint.h).
  Error noteHeader(std::span<const uint8_t> block0) {
    wal_mode_ = block0[18] == 2;
    if (!wal_mode_ || users_checked_ || presence_fd_ < 0) return {};
    auto other = OtherUser(presence_fd_);
    if (!other) return other.error();
    if (*other) {
      return Error::String(
          "sqlite3: sealed database: in WAL mode and open by another user; each user keeps its "
          "own WAL index, so users share a sealed database only in rollback-journal mode");
    }
    users_checked_ = true;
    return {};
  }

  // Reads the header when the file has one and keys_ is not set yet; with
  // create, writes a new one into an empty file.
  Error establish(bool create) {
    if (keys_ != nullptr) return {};
    std::vector<uint8_t> region(kSlotsEnd);
    Result<size_t> r = inner_->ReadAt(region, 0);
    if (r.err && r.err.kind() != Error::Kind::kEndOfFile) return r.err;
    // No header yet (also one cut off by a crash while the file was made,
    // which then held nothing).
    if (r.value == 0 || std::all_of(region.begin(), region.begin() + kHeaderSize,
                                    [](uint8_t b) { return b == 0; })) {
      return create ? createHeader() : Error{};
    }
    if (r.value < static_cast<size_t>(kSlotsEnd)) {
      return Error::String("sqlite3: not a sealed database");
    }
    auto parsed = ParseHeader(std::span(region).first<kHeaderSize>());
    if (!parsed) return parsed.error();
    if (parsed->version != kFormatVersion || parsed->kind != fileKind::kMain) {
      return DamagedHeader();
    }
    std::shared_ptr<const dbKey> key = key_;
    if (secret_.has_value()) {
      // The key under this header's salt; the provisional one of an empty
      // file was made under a salt of its own.
      if (Error err = CheckKdf(parsed->kdf, limit_)) return err;
      auto derived = std::make_shared<dbKey>();
      auto master = MasterKey(*secret_, parsed->kdf);
      if (!master) return master.error();
      derived->master = *master;
      derived->kdf = parsed->kdf;
      derived->id = parsed->id;
      key = derived;
    }
    auto keys = fileKeys::New(key->master, parsed->id);
    if (!keys) return keys.error();
    if (!Equal((*keys)->check(), parsed->check)) return WrongKey();
    if (!(*keys)->HeaderIntact(std::span(region).first<kHeaderSize>()) ||
        parsed->db != parsed->id) {
      return DamagedHeader();
    }
    keys_ = std::move(*keys);
    id_ = parsed->id;
    if (!R_.Take(region, 0, *keys_, false) || !W_.Take(region, 0, *keys_, false)) {
      keys_.reset();
      return DamagedHeader();
    }
    if (Error err = takeSlots()) {
      keys_.reset();
      return err;
    }
    if (key != key_ || key_->id != id_) {
      key_ = key;
      table_->Publish(path_, key_);
    }
    secret_.reset();
    return {};
  }

  Error createHeader() {
    id_ = key_->id;
    auto keys = fileKeys::New(key_->master, id_);
    if (!keys) return keys.error();
    auto header = (*keys)->Header(key_->kdf, fileKind::kMain, id_);
    if (!header) return header.error();
    // The slots first, then the header: a file cut short before its header
    // is whole is a new one still (establish).
    std::vector<uint8_t> pages(kSlotsEnd);
    if (Error err = R_.First(**keys, Encode(rootFields{}), pages)) return err;
    if (Error err = W_.First(**keys, Encode(walFields{}), pages)) return err;
    Error err = inner_->WriteAt(std::span(pages).subspan(static_cast<size_t>(kSlotsAt)), kSlotsAt);
    if (!err) err = inner_->WriteAt(*header, 0);
    if (err) {
      R_.Forget();
      W_.Forget();
      return err;
    }
    keys_ = std::move(*keys);
    secret_.reset();
    return takeSlots();
  }

  // The fields of R and W just read. A W older than the WAL generation R
  // says a checkpoint copied from was put back from an older copy.
  Error takeSlots() {
    root_ = DecodeRoot(R_.fields());
    seals_ = std::max(seals_, root_.seals);
    wal_ = DecodeWal(W_.fields());
    committed_size_ = root_.size;
    if (dirty_.empty() && !staging_) size_ = root_.size;
    if (wal_.gen < root_.checkpointed) {
      return DataError("the database's slot W is older than its last checkpoint");
    }
    return {};
  }

  // Reads R and W again (a compare of their bytes when unchanged). R
  // first: W's generation only grows, so it is at least the one R says a
  // checkpoint copied from.
  Error refresh() {
    const uint64_t seen = hint_ != nullptr ? hint_->Root() : 0;
    Error err = R_.Read(*inner_, *keys_);
    if (!err) err = W_.Read(*inner_, *keys_);
    if (err) {
      R_.Forget();
      W_.Forget();
      hinted_ = false;
      return err;
    }
    seen_root_ = seen;
    hinted_ = true;
    return takeSlots();
  }

  // A journal R names as in flight, or a WAL with a synced end, must be
  // there: without it the database lacks what restores or holds its
  // transactions. (A writer finishing them writes R or W first, and removes
  // the file after: the slots are read again before that counts.)
  Error checkLogs() {
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
      if (attempt > 0) {
        Pause(attempt);
        if (Error err = refresh()) return err;
      }
      bool missing = false;
      if (root_.journal.gen != 0) {
        vfs::Result<bool> r = vfs_->Access(JournalName(path_), vfs::AccessFlag::EXISTS);
        if (r.err) return r.err;
        missing = !r.value;
      }
      if (!missing && wal_.end != 0) {
        vfs::Result<bool> r = vfs_->Access(WalName(path_), vfs::AccessFlag::EXISTS);
        if (r.err) return r.err;
        missing = !r.value;
      }
      if (!missing) return {};
    }
    return DataError(root_.journal.gen != 0
                         ? "the journal the database needs to roll back a transaction is missing"
                         : "the WAL that holds the database's last transactions is missing");
  }

  // Before the first write of a batch: the flush builds on the tree that R
  // names now (a checkpointer elsewhere may have flushed since).
  Error startBatch() {
    if (!dirty_.empty() || staging_ || size_ != committed_size_ || lock_ >= LockLevel::EXCLUSIVE) {
      return {};
    }
    return refresh();
  }

  // The tree as this connection's flushes left it: R's, or a newer one
  // that no R names yet.
  const rootFields& view() const { return staging_ ? staged_ : root_; }

  std::expected<blockEntry, Error> entryOf(int64_t n) { return tree_.Entry(*keys_, view(), n); }

  // Reads and opens block n into out (4096 bytes): under its entry, else
  // under a newer pending entry (a flush cut short), trying again after
  // reading R where another connection may be flushing.
  Error readBlock(int64_t n, std::span<uint8_t> out) {
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
      if (attempt > 0) {
        Pause(attempt);
        if (Error err = refresh()) return err;
      }
      auto e = entryOf(n);
      if (!e) continue;
      if (e->counter == 0) {
        std::memset(out.data(), 0, out.size());
        return {};
      }
      if (const uint8_t* kept = cache_.Find(n, *e)) {
        std::memcpy(out.data(), kept, out.size());
        return {};
      }
      Result<size_t> r =
          inner_->ReadAt(std::span(sealed_).first(kBlockSize), DataPage(n) * kBlockSize);
      if (r.err && r.err.kind() != Error::Kind::kEndOfFile) return r.err;
      const bool present = r.value == static_cast<size_t>(kBlockSize);
      if (present && keys_->OpenBlock(n, id_, *e, sealed_, out)) {
        cache_.Put(n, *e, out);
        return {};
      }
      uint8_t raw[kEntrySize];
      const int64_t at = PendingPage(n / kGroupBlocks) * kBlockSize +
                         static_cast<int64_t>(kEntrySize) * (n % kGroupBlocks);
      Result<size_t> p = inner_->ReadAt(raw, at);
      if (p.err && p.err.kind() != Error::Kind::kEndOfFile) return p.err;
      if (present && p.value == kEntrySize) {
        const blockEntry pending = DecodeEntry(raw);
        // A pending entry counts only from a flush that R does not name
        // yet (its counter at most R's next) and newer than the tree's.
        if (pending.counter > e->counter && pending.counter <= R_.seq() + 1 &&
            keys_->OpenBlock(n, id_, pending, sealed_, out)) {
          cache_.Put(n, pending, out);
          return {};
        }
      }
    }
    return dataError(n);
  }

  Error readRange(std::span<uint8_t> buf, int64_t offset) {
    const int64_t end = offset + static_cast<int64_t>(buf.size());
    bool opened = false;  // plain_ holds an opened block, wiped at the end
    for (int64_t b = offset / kBlockSize; b * kBlockSize < end; ++b) {
      const int64_t lo = std::max(offset, b * kBlockSize);
      const int64_t hi = std::min(end, (b + 1) * kBlockSize);
      const std::span<uint8_t> dst =
          buf.subspan(static_cast<size_t>(lo - offset), static_cast<size_t>(hi - lo));
      if (auto it = dirty_.find(b); it != dirty_.end()) {
        std::memcpy(dst.data(), it->second->plain.data() + (lo - b * kBlockSize), dst.size());
        continue;
      }
      if (dst.size() == static_cast<size_t>(kBlockSize)) {
        if (Error err = readBlock(b, dst)) return err;
        if (b == 0) {
          if (Error err = noteHeader(dst)) return err;
        }
        continue;
      }
      // A block kept, while its entry is the same.
      if (auto e = entryOf(b); e && e->counter != 0) {
        if (const uint8_t* kept = cache_.Find(b, *e)) {
          std::memcpy(dst.data(), kept + (lo - b * kBlockSize), dst.size());
          continue;
        }
      }
      opened = true;
      Error err = readBlock(b, plain_);
      if (!err && b == 0) err = noteHeader(plain_);
      if (err) {
        Wipe(plain_);
        return err;
      }
      std::memcpy(dst.data(), plain_.data() + (lo - b * kBlockSize), dst.size());
    }
    if (opened) Wipe(plain_);
    return {};
  }

  // The buffered block b, made from its current content unless whole (the
  // write covers it); a block whose content fails to open starts with no
  // sector known.
  std::expected<dirtyBlock*, Error> dirtyFor(int64_t b, bool whole) {
    auto it = dirty_.find(b);
    if (it != dirty_.end()) return it->second.get();
    auto d = std::make_unique<dirtyBlock>();
    const int64_t written = view().size;
    if (!whole && b * kBlockSize < written) {
      if (Error err = readBlock(b, d->plain)) {
        if (err.code() != static_cast<int>(ExtendedErrorCode::IOERR_DATA))
          return std::unexpected(err);
        std::memset(d->plain.data(), 0, kBlockSize);
        d->known = 0;
      }
      // Bytes past the logical size read as zeros.
      const int64_t keep = written - b * kBlockSize;
      if (keep < kBlockSize) std::memset(d->plain.data() + keep, 0, kBlockSize - keep);
    }
    dirtyBlock* p = d.get();
    dirty_[b] = std::move(d);
    return p;
  }

  // Before the file grows: the bytes of its last block past the logical
  // size (left by a truncation) become zeros.
  Error zeroTail() {
    const int64_t at = size_ % kBlockSize;
    if (at == 0) return {};
    auto d = dirtyFor(size_ / kBlockSize, false);
    if (!d) return d.error();
    std::memset((*d)->plain.data() + at, 0, kBlockSize - at);
    (*d)->known |= static_cast<uint8_t>(kAllSectors << ((at + kSector - 1) / kSector));
    return {};
  }

  // Counts count seals, or refuses them past the limit of random nonces
  // (kSealLimit): a main database refuses a new write transaction there
  // (Lock) and writes only past twice the limit, so that the transaction in
  // progress can still be rolled back or checkpointed.
  Error countSeals(size_t count) {
    if (seals_ + count <= 2 * SealLimit()) {
      seals_ += count;
      return {};
    }
    return SealLimitError(fileKind::kMain, seals_);
  }

  // Puts the buffered blocks and the logical size down (the file comment
  // and format.cc give the order); with sync, syncs at the end. A flush
  // that stages leaves R as it is but for the journal in flight: the next
  // one that names writes the R that names the tree.
  Error flush(bool sync, vfs::SyncFlag flags, naming how = naming::kNow) {
    if (dirty_.empty() && size_ == view().size && (how == naming::kStage || !staging_)) {
      return sync ? settle(flags) : Error{};
    }
    if (Error err = establish(true)) return err;
    Error err = putDown(sync, flags, how);
    if (err) {
      // What R names is unknown now; read it again before use. (The nodes
      // staged stay, unless broken_.)
      if (broken_) {
        dirty_.clear();
        staging_ = false;
        tree_.Forget();
      }
      tree_.Clear();
      R_.Forget();
      W_.Forget();
      (void)refresh();
    }
    return err;
  }

  // Where the engine syncs, the last flush's nodes and R first become durable
  // when they were not: a new flush writes the copies (and the place of R)
  // that the last durable R may name.
  Error durable() {
    if (!unsynced_ || syncs_ == vfs::SyncFlag{}) return {};
    return settle(syncs_);
  }

  Error settle(vfs::SyncFlag flags) {
    if (Error err = inner_->Sync(flags)) return err;
    unsynced_ = false;
    R_.Synced();
    return {};
  }

  Error putDown(bool sync, vfs::SyncFlag flags, naming how) {
    if (Error err = durable()) return err;
    // The journal in flight, named before the database's pages change.
    if (!dirty_.empty()) {
      if (journalState* j = table_->Journal(path_)) {
        auto state = j->InFlight();
        if (!state) return state.error();
        if (const std::optional<journalFields>& in = *state) {
          if (in->id != root_.journal.id || in->gen != root_.journal.gen ||
              in->end > root_.journal.end) {
            rootFields f = root_;
            f.journal = *in;
            prefinished_ = false;
            // Provisional where no sync follows before the next R: that
            // one then goes over it, the last durable R left whole.
            if (Error err = writeRoot(f, !sync)) return err;
          }
        }
      }
    }
    const uint64_t epoch = R_.seq() + 1;
    const int64_t blocks = BlocksFor(size_);
    const int64_t old_blocks = BlocksFor(committed_size_);
    const bool shrank = blocks < old_blocks;

    // Seal the blocks.
    entryChanges changes;
    std::vector<int64_t> order;
    for (const auto& [n, d] : dirty_) {
      if (n >= blocks) break;
      const int64_t keep = std::min<int64_t>(kBlockSize, size_ - n * kBlockSize);
      const uint8_t needed =
          static_cast<uint8_t>(kAllSectors >> (8 - (keep + kSector - 1) / kSector));
      if ((d->known & needed) != needed) return dataError(n);
      order.push_back(n);
    }
    if (Error err = countSeals(order.size())) return err;
    // Sealed in place, in order: each tag goes over the start of the next
    // page, sealed after the tag is in the entry (the last into kTagSize
    // bytes to spare).
    if (pages_.size() < order.size() * kBlockSize + kTagSize) {
      pages_.resize(order.size() * kBlockSize + kTagSize);
    }
    for (size_t i = 0; i < order.size(); ++i) {
      const int64_t n = order[i];
      blockEntry e;
      e.counter = epoch;
      const std::span<uint8_t> page(pages_.data() + i * kBlockSize, kBlockSize + kTagSize);
      if (Error err = keys_->SealBlock(n, id_, dirty_[n]->plain, e, page)) return err;
      changes[n / kGroupBlocks].emplace_back(n, e);
      cache_.Put(n, e, dirty_[n]->plain);
    }

    // Pending entries, then data pages.
    for (const auto& [g, list] : changes) {
      Result<size_t> r = inner_->ReadAt(pending_, PendingPage(g) * kBlockSize);
      if (r.err && r.err.kind() != Error::Kind::kEndOfFile) return r.err;
      if (r.value < pending_.size())
        std::memset(pending_.data() + r.value, 0, pending_.size() - r.value);
      int64_t lo = kGroupBlocks, hi = 0;
      for (const auto& [n, e] : list) {
        const int64_t i = n % kGroupBlocks;
        EncodeEntry(e, pending_.data() + kEntrySize * i);
        lo = std::min(lo, i);
        hi = std::max(hi, i + 1);
      }
      const std::span<const uint8_t> part(pending_.data() + kEntrySize * lo,
                                          kEntrySize * (hi - lo));
      if (Error err = inner_->WriteAt(part, PendingPage(g) * kBlockSize + kEntrySize * lo)) {
        return err;
      }
    }
    for (size_t i = 0; i < order.size();) {
      size_t j = i + 1;
      while (j < order.size() && DataPage(order[j]) == DataPage(order[j - 1]) + 1) ++j;
      const std::span<const uint8_t> run(pages_.data() + i * kBlockSize, (j - i) * kBlockSize);
      if (Error err = inner_->WriteAt(run, DataPage(order[i]) * kBlockSize)) return err;
      i = j;
    }
    // The nodes go into the copies R does not name, the top one anew even
    // when nothing under it changed (format.cc), and are synced with the
    // data before R names them.
    rootFields tree = view();
    tree.size = size_;
    if (Error err = tree_.Write(*keys_, view(), changes, blocks, tree)) {
      // Nodes staged before may be half rewritten: what the flushes since
      // the last R staged is lost.
      broken_ = staging_;
      return err;
    }
    dirty_.clear();
    staged_ = tree;
    staging_ = true;
    if (how == naming::kStage) return {};
    if (Error err = tree_.Bump(*keys_, view(), tree)) return err;
    rootFields f = root_;
    f.size = tree.size;
    f.depth = tree.depth;
    f.top = tree.top;
    if (sync || how == naming::kOrdered) {
      if (Error err = settle(sync                        ? flags
                             : syncs_ != vfs::SyncFlag{} ? syncs_
                                                         : vfs::SyncFlag::NORMAL)) {
        return err;
      }
    }
    if (wal_mode_) {
      // A checkpoint: R names the generation its frames came from.
      if (Error err = W_.Read(*inner_, *keys_)) return err;
      f.checkpointed = DecodeWal(W_.fields()).gen;
    }
    if (sync && commit_sync_ && f.journal.gen != 0) {
      ++f.journals;
      f.journal = {};
      prefinished_ = true;
    }
    commit_sync_ = false;
    if (Error err = writeRoot(f, !sync)) return err;
    tree_.Published();
    staging_ = false;
    unsynced_ = true;
    if (sync) {
      if (Error err = settle(flags)) return err;
    }
    if (shrank) {
      if (Error err = inner_->Truncate(PhysicalPages(blocks) * kBlockSize)) return err;
    }
    return {};
  }

  // Writes R with f's fields (provisional: no sync follows, slots.h).
  Error writeRoot(rootFields f, bool provisional) {
    f.seals = seals_;
    if (Error err = R_.Write(*inner_, *keys_, Encode(f), provisional)) return err;
    if (hint_ != nullptr) hint_->CountRoot();
    root_ = f;
    committed_size_ = f.size;
    return {};
  }

  const std::unique_ptr<vfs::File> inner_;
  std::shared_ptr<const dbKey> key_;
  std::optional<Secret> secret_;
  const ScryptLimit limit_;
  const std::shared_ptr<keyTable> table_;
  const std::string path_;
  int presence_fd_;
  const std::shared_ptr<vfs::VFS> vfs_;
  const std::unique_ptr<vfs::File> shm_holder_;
  const std::shared_ptr<sharedHint> hint_;
  const std::function<Error(std::string_view, uint64_t)> on_open_;
  vfs::FileLockState* const lock_state_;
  vfs::FileSharedMemory* const shm_;

  std::unique_ptr<fileKeys> keys_;  // null only while the file has no header
  dbId id_{};
  slotPair R_{slotKind::kRoot, kRootSlotAt, kRootSlotSize};
  slotPair W_{slotKind::kWal, kWalSlotAt, kSlotSize};
  rootFields root_;       // as R says
  rootFields staged_;     // the tree (size, depth, top) of flushes R does not name yet
  bool staging_ = false;  // staged_ holds
  // A flush failed while rewriting staged nodes: the writes since the last
  // R are lost here, and writes fail until the transaction or checkpoint
  // ends (the engine then recovers them from the journal or WAL).
  bool broken_ = false;
  walFields wal_;
  int64_t committed_size_ = 0;  // the size R names
  int64_t size_ = 0;            // with the buffered writes
  std::map<int64_t, std::unique_ptr<dirtyBlock>> dirty_;
  dbTree tree_{*inner_};
  LockLevel lock_ = LockLevel::NONE;
  bool fresh_ = false;        // R and W read since the lock was taken from NONE
  bool read_before_ = false;  // a ReadAt came before (the first is the engine's peek)
  vfs::SyncFlag syncs_{};     // how the engine last synced this file (none: never)
  bool unsynced_ = false;     // nodes and R written since the last sync
  bool commit_sync_ = false;  // the next sync commits (SyncSuper)
  bool prefinished_ = false;  // R counts the journal as finished already
  uint64_t seen_root_ = 0;    // the hint's count of R when R was last read
  bool hinted_ = false;       // seen_root_ holds
  bool wal_mode_ = false;
  bool users_checked_ = false;  // no other user had the database open in WAL mode
  bool closed_ = false;
  bool counted_ = false;  // counted in table_ (Start), until Close
  uint64_t seals_ = 0;    // blocks sealed under the file's keys (countSeals), at least R's count

  // Scratch: a block's ciphertext and tag, a plain block (wiped after use),
  // a pending page, the data pages of a flush.
  std::vector<uint8_t> sealed_ = std::vector<uint8_t>(kBlockSize + kTagSize);
  std::vector<uint8_t> plain_ = std::vector<uint8_t>(kBlockSize);
  std::array<uint8_t, kBlockSize> pending_{};
  std::vector<uint8_t> pages_;
  blockCache cache_{kCachedBlocks};
};

// A sealed database whose inner file also keeps the persistent-WAL setting
// and can tell whether it has moved; the engine's requests for them pass on.
class sealedDbWithState final : public sealedDb,
                                public vfs::FilePersistWAL,
                                public vfs::FileHasMoved {
 public:
  sealedDbWithState(sealedOpen open, vfs::FilePersistWAL* persist, vfs::FileHasMoved* moved)
      : sealedDb(std::move(open)), persist_(persist), moved_(moved) {}

  bool PersistWAL() override { return persist_->PersistWAL(); }
  // Set only through a file control, which orvak's API does not send.
  void SetPersistWAL(bool keep) override { persist_->SetPersistWAL(keep); }
  Result<bool> HasMoved() override { return moved_->HasMoved(); }

 private:
  vfs::FilePersistWAL* const persist_;
  vfs::FileHasMoved* const moved_;
};

class sealedDbPlain final : public sealedDb {
 public:
  using sealedDb::sealedDb;
};

}  // namespace

std::expected<std::unique_ptr<vfs::File>, Error> NewSealedDb(sealedOpen open) {
  auto* persist = dynamic_cast<vfs::FilePersistWAL*>(open.inner.get());
  auto* moved = dynamic_cast<vfs::FileHasMoved*>(open.inner.get());
  std::unique_ptr<sealedDb> file;
  if (persist != nullptr && moved != nullptr) {
    file = std::make_unique<sealedDbWithState>(std::move(open), persist, moved);
  } else {  // never with the OS VFS, whose files keep both
    file = std::make_unique<sealedDbPlain>(std::move(open));
  }
  return Started(std::move(file));
}

}  // namespace orvak::sealvfs::internal
