// sealedFile: the File of a sealed VFS. It keeps the layout of format.cc in
// a file of the operating-system VFS (inner_) and passes locks, shared
// memory, lock state, persistent-WAL and has-moved requests straight to it.
//
// Block I/O. A read fetches the records of every block it touches in one
// positioned read and opens them, straight into the caller's buffer where a
// block is covered whole. A write seals every block it touches, reading and
// opening the old record only for a block it covers in part, and puts all
// records down in one positioned write; gaps up to the write are sealed as
// zero blocks. Records are rewritten in place, so this file tells the
// engine its sectors are 4096 bytes and not powersafe, and that appends are
// safe (the size grows after the records are down): the engine then
// journals every page of a block together and, with synchronous=FULL, pads
// WAL commits to block boundaries, so a torn record holds no committed data
// the engine cannot restore. Without the padding (WAL with NORMAL) the block
// that ends one commit is rewritten by the next; a record torn there loses
// the earlier commit too, which on plain files a torn sector would.
//
// One block's record and plain bytes are kept (remember): blocks read in
// part, such as the change counter the engine reads at every transaction,
// and the tail a WAL or journal appends to are read again and again. A
// record byte for byte the kept one needs no opening; a small read of the
// kept block compares only the nonce, fresh for every seal, so a record
// rewritten since is always seen (a changed ciphertext under the same nonce
// is then served as the authentic bytes kept, never as what it holds).
//
// The logical size (size_, with seq_ its slot's sequence number) is cached
// and read again from the slots where another connection may have changed
// it: on Size (which the engine calls as each transaction starts), before
// every write to a main database or WAL (a checkpointer in another process
// may have grown or cut the database, another writer may have appended to
// the WAL) unless the database is held EXCLUSIVE, and when a read reaches
// past the cached end. Slots unchanged since they were verified are not
// verified again. A rollback journal belongs to the one connection that
// writes, so its size is read once.
//
// Invariants:
//   1. keys_ is null only while the file has no header (a journal or WAL:
//      none complete); the first write then writes one, adopting a header
//      another connection wrote first.
//   2. Logical bytes at or beyond size_ in the last record are zero: the
//      write that grows a file over a stale tail clears it first.
//   3. secret_ is set only in a main database without keys_.
#include "sealvfs/sealed_file.h"

#include <fcntl.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

#include <openssl/crypto.h>

namespace orvak::sealvfs::internal {

void keyTable::Open(const std::string& path) {
  std::lock_guard lock(mu_);
  ++keys_[path].opens;
}

void keyTable::Close(const std::string& path) {
  std::lock_guard lock(mu_);
  auto it = keys_.find(path);
  if (it != keys_.end() && --it->second.opens == 0) keys_.erase(it);
}

void keyTable::Publish(const std::string& path, const std::shared_ptr<const dbKey>& key) {
  std::lock_guard lock(mu_);
  auto it = keys_.find(path);
  if (it != keys_.end()) it->second.key = key;
}

std::shared_ptr<const dbKey> keyTable::Find(const std::string& path) {
  std::lock_guard lock(mu_);
  auto it = keys_.find(path);
  return it == keys_.end() ? nullptr : it->second.key;
}

namespace {

using vfs::DeviceCharacteristic;
using vfs::ErrorCode;
using vfs::LockLevel;
using vfs::Result;

// Attempts at a record or slot that fails to authenticate before the failure
// counts: another process may be rewriting it right now.
constexpr int kAttempts = 8;
constexpr size_t kHeaderRegion = kSlotAt[1] + kSlotSize;

std::atomic<uint64_t> seal_limit{kSealLimit};  // SetSealLimit

Error DataError() { return vfs::AsError(ErrorCode::IOERR_DATA); }

void Pause(int attempt) {
  if (attempt < 2) {
    sched_yield();
    return;
  }
  const timespec ts{0, 100000L << attempt};  // 0.4 ms .. 12.8 ms
  nanosleep(&ts, nullptr);
}

class sealedFile : public vfs::File, public vfs::FileLockState, public vfs::FileSharedMemory {
 public:
  explicit sealedFile(sealedOpen open)
      : inner_(std::move(open.inner)),
        kind_(open.kind),
        key_(std::move(open.key)),
        secret_(std::move(open.secret)),
        limit_(open.limit),
        table_(std::move(open.table)),
        path_(std::move(open.path)),
        presence_fd_(open.presence_fd),
        lock_state_(dynamic_cast<vfs::FileLockState*>(inner_.get())),
        shm_(dynamic_cast<vfs::FileSharedMemory*>(inner_.get())),
        records_(kRecordSize),
        plain_(kBlockSize) {}

  ~sealedFile() override { (void)Close(); }

  // Reads a header that exists; a file without one stays without. A main
  // database without one gets a provisional key under a fresh salt, which
  // its journal needs before the database's first write.
  Error Start() {
    if (kind_ == fileKind::kMain) {
      table_->Open(path_);
      counted_ = true;
    }
    if (Error err = establish(false)) return err;
    if (keys_ != nullptr || key_ != nullptr) return {};
    // Connections of this process that open the same new database share
    // one provisional key, because the journal finds its key by path.
    if (std::shared_ptr<const dbKey> shared = table_->Find(path_);
        shared != nullptr && !CheckKdf(shared->kdf, limit_)) {
      auto master = MasterKey(*secret_, shared->kdf);
      if (master && Equal(master->b, shared->master.b)) {
        key_ = shared;
        return {};
      }
    }
    auto kdf = NewKdf(*secret_, limit_);
    if (!kdf) return kdf.error();
    auto master = MasterKey(*secret_, *kdf);
    if (!master) return master.error();
    auto key = std::make_shared<dbKey>();
    key->master = *master;
    key->kdf = *kdf;
    key_ = key;
    table_->Publish(path_, key_);
    return {};
  }

  Error Close() override {
    secret_.reset();
    keys_.reset();
    cached_block_ = -1;
    OPENSSL_cleanse(cached_plain_.data(), cached_plain_.size());
    if (presence_fd_ >= 0) {
      close(presence_fd_);  // releases the presence lock
      presence_fd_ = -1;
    }
    if (counted_) {
      counted_ = false;
      key_.reset();
      table_->Close(path_);
    }
    if (closed_) return {};
    closed_ = true;
    return inner_->Close();
  }

  Result<size_t> ReadAt(std::span<uint8_t> buf, int64_t offset) override {
    if (Error err = establish(false)) return {0, err};
    if (buf.empty()) return {0, {}};
    peek_ = kind_ == fileKind::kMain && lock_ == LockLevel::NONE && !read_before_ &&
            offset + static_cast<int64_t>(buf.size()) <= kBlockSize;
    read_before_ = true;
    if (keys_ == nullptr) return {0, vfs::EndOfFile()};
    if (offset + static_cast<int64_t>(buf.size()) > size_) {
      if (Error err = refresh()) return {0, err};
    }
    if (offset >= size_) return {0, vfs::EndOfFile()};
    const size_t n = static_cast<size_t>(std::min<int64_t>(buf.size(), size_ - offset));
    if (Error err = readBlocks(buf.first(n), offset)) {
      std::memset(buf.data(), 0, buf.size());
      return {0, err};
    }
    if (n < buf.size()) return {n, vfs::EndOfFile()};
    return {n, {}};
  }

  Error WriteAt(std::span<const uint8_t> buf, int64_t offset) override {
    peek_ = false;
    if (buf.empty()) return {};
    if (Error err = establish(true)) return err;
    if (Error err = refreshShared()) return err;
    // The engine writes the start of a journal or WAL only as it begins the
    // file anew (a journal's header, a WAL's header after a checkpoint let
    // it start over): what follows is stale. Cut it off first, so that the
    // records about to be rewritten in place are past the end until they
    // are down, as appended ones are, and a crash leaves no torn record
    // inside the file.
    if (offset == 0 && size_ > 0 && (kind_ == fileKind::kJournal || kind_ == fileKind::kWal)) {
      if (Error err = writeSize(0)) return err;
    }
    return writeBlocks(buf, offset, offset + static_cast<int64_t>(buf.size()));
  }

  Error Truncate(int64_t size) override {
    peek_ = false;
    if (Error err = establish(true)) return err;
    if (Error err = refreshShared()) return err;
    if (size > size_) return writeBlocks({}, size, size);
    if (size == size_) return {};
    // The size first, then the records: a crash in between leaves stale
    // records past the end, never a size past the records.
    if (Error err = writeSize(size)) return err;
    return inner_->Truncate(RecordAt(BlocksFor(size)));
  }

  Error Sync(vfs::SyncFlag flags) override { return inner_->Sync(flags); }

  Result<int64_t> Size() override {
    if (Error err = establish(false)) return {0, err};
    if (keys_ == nullptr) return {0, {}};
    if (kind_ != fileKind::kJournal && kind_ != fileKind::kTemp) {
      if (Error err = refresh()) return {size_, err};
    }
    return {size_, {}};
  }

  Error Lock(LockLevel level) override {
    if (kind_ == fileKind::kMain && level >= LockLevel::RESERVED && lock_ < LockLevel::RESERVED &&
        seals_ >= seal_limit.load(std::memory_order_relaxed)) {
      return sealLimitError();
    }
    const bool first = lock_ == LockLevel::NONE;
    if (Error err = inner_->Lock(level)) return err;
    lock_ = level;
    // A database another connection has just created gets its header read
    // here, before the engine reads anything. The size needs no reading:
    // the engine asks for it (Size) at the start of each transaction.
    if (first && kind_ == fileKind::kMain && keys_ == nullptr) return establish(false);
    return {};
  }

  Error Unlock(LockLevel level) override {
    Error err = inner_->Unlock(level);
    if (!err) lock_ = level;
    return err;
  }

  Result<bool> CheckReservedLock() override { return inner_->CheckReservedLock(); }
  int SectorSize() override { return static_cast<int>(kBlockSize); }
  // Safe append: a file's size grows only once its records are down, so the
  // engine writes a journal's header once, complete, and never goes back to
  // it (without this it rewrites the header of every journal as it syncs,
  // and a crash there tears a record that holds what the journal needs).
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

 protected:
  vfs::File& inner() { return *inner_; }

 private:
  // Whether block n's record, failing to authenticate (present: wholly on
  // disk), reads as zeros, a torn tail, rather than IOERR_DATA.
  //
  // A main database read without any lock is, the first time and within
  // block 0, the engine's peek at the header as it opens (for the page size,
  // checked again once page 1 is read under a lock): after a writer was
  // killed in the middle of rewriting block 0 that record is torn, and the
  // hot journal that restores it is played back only after this peek, under
  // the first lock. Every other read of it (also without locks: nolock=1,
  // immutable=1) and of a temporary file is checked.
  //
  // A journal or WAL grows by appends, which rewrite only the block holding
  // the logical end and put new records past it: a crash tears at most that
  // block, or leaves a record cut short by the file's physical end, which
  // SQLite's own checksums then reject as it rejects a torn tail on plain
  // files. Any other record that fails is a change to data the journal or
  // WAL holds for the database, and an error.
  bool tornTail(int64_t n, bool present) const {
    switch (kind_) {
      // Never asked: only this connection writes a temporary file, and it
      // reads back only blocks it wrote.
      case fileKind::kTemp:
        return false;
      case fileKind::kMain:
        return peek_;
      case fileKind::kJournal:
      case fileKind::kWal:
        return !present || n == BlocksFor(size_) - 1;
    }
    return false;  // never: the switch names every kind
  }

  Error dataError(int64_t n) const {
    static constexpr const char* kNames[] = {"database", "journal", "WAL", "temporary file"};
    return vfs::SysError(
        Error::String("sqlite3: sealed file: block " + std::to_string(n) + " of the " +
                      kNames[static_cast<int>(kind_)] + " fails authentication"),
        ErrorCode::IOERR_DATA);
  }

  // Reads the header when the file has one and keys_ is not set yet; with
  // create, writes a new one into an empty file.
  Error establish(bool create) {
    if (keys_ != nullptr) return {};
    std::array<uint8_t, kHeaderRegion> region{};
    Result<size_t> r = inner_->ReadAt(region, 0);
    if (r.err && r.err.kind() != Error::Kind::kEndOfFile) return r.err;
    if (r.value == 0) return create ? createHeader() : Error{};
    if (r.value < kHeaderSize) {
      // A journal or WAL cut inside its header was never written: it holds
      // no record, so it is an empty file, and its first write starts it
      // over. A main database cut there is damaged.
      if (kind_ == fileKind::kMain) return Error::String("sqlite3: not a sealed database");
      return create ? createHeader() : Error{};
    }
    auto parsed = ParseHeader(std::span(region).first<kHeaderSize>());
    if (!parsed) return parsed.error();
    std::shared_ptr<const dbKey> key = key_;
    if (kind_ == fileKind::kMain && secret_.has_value()) {
      // The key under this header's salt; the provisional one of an empty
      // file was made under a salt of its own.
      if (Error err = CheckKdf(parsed->kdf, limit_)) return err;
      auto derived = std::make_shared<dbKey>();
      auto master = MasterKey(*secret_, parsed->kdf);
      if (!master) return master.error();
      derived->master = *master;
      derived->kdf = parsed->kdf;
      key = derived;
    }
    auto keys = fileKeys::New(key->master, parsed->id);
    if (!keys) return keys.error();
    if (!Equal((*keys)->check(), parsed->check)) {
      // A journal or WAL is checked against the key of its open database:
      // failing, it is another database's (the key is right).
      return kind_ == fileKind::kMain ? WrongKey() : ForeignLog(kind_ == fileKind::kWal);
    }
    if (!(*keys)->HeaderIntact(std::span(region).first<kHeaderSize>())) return DamagedHeader();
    keys_ = std::move(*keys);
    if (key != key_) {
      key_ = key;
      table_->Publish(path_, key_);
    }
    secret_.reset();
    if (r.value < kHeaderRegion) {
      // A header without its slots: torn while the file was created, before
      // any record. An empty file.
      size_ = 0;
      seq_ = 0;
      return {};
    }
    return pickSlot(std::span(region).subspan(kSlotAt[0]).first<kHeaderRegion - kSlotAt[0]>());
  }

  Error createHeader() {
    fileId id;
    if (Error err = SecureRandom(id)) return err;
    auto keys = fileKeys::New(key_->master, id);
    if (!keys) return keys.error();
    auto header = (*keys)->Header(key_->kdf);
    if (!header) return header.error();
    auto slot = (*keys)->Slot(1, 0);
    if (!slot) return slot.error();
    std::array<uint8_t, kHeaderRegion> region{};
    std::memcpy(region.data(), header->data(), kHeaderSize);
    std::memcpy(region.data() + kSlotAt[1], slot->data(), kSlotSize);
    if (Error err = inner_->WriteAt(region, 0)) return err;
    keys_ = std::move(*keys);
    size_ = 0;
    seq_ = 1;
    secret_.reset();
    return {};
  }

  // Takes the size from the two slots in slots (which begins at slot 0).
  Error pickSlot(std::span<const uint8_t> slots) {
    auto a = keys_->ReadSlot(slots.first<kSlotSize>());
    auto b = keys_->ReadSlot(slots.subspan(kSlotAt[1] - kSlotAt[0]).first<kSlotSize>());
    if (!a && !b) {
      // Neither slot written yet (or cut off): a journal or WAL torn while
      // it was created, or seen while another process creates it, is
      // empty. A main database always has one.
      const auto unwritten = [](std::span<const uint8_t> seq) {
        return std::all_of(seq.begin(), seq.end(), [](uint8_t v) { return v == 0; });
      };
      if ((kind_ == fileKind::kJournal || kind_ == fileKind::kWal) && unwritten(slots.first(8)) &&
          unwritten(slots.subspan(kSlotAt[1] - kSlotAt[0], 8))) {
        seq_ = 0;
        size_ = 0;
        return {};
      }
      return DamagedHeader();
    }
    const auto& best = !b || (a && a->first > b->first) ? *a : *b;
    seq_ = best.first;
    size_ = best.second;
    return {};
  }

  // Reads the size slots again.
  Error refresh() {
    if (keys_ == nullptr) return {};
    std::array<uint8_t, kHeaderRegion - kSlotAt[0]> slots{};
    Error err;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
      if (attempt > 0) Pause(attempt);
      Result<size_t> r = inner_->ReadAt(slots, kSlotAt[0]);
      if (r.err && r.err.kind() != Error::Kind::kEndOfFile) return r.err;
      if (r.value < slots.size()) std::memset(slots.data() + r.value, 0, slots.size() - r.value);
      // Unchanged since they were last checked: nothing to verify.
      if (slots_known_ && slots == slots_) return {};
      err = pickSlot(slots);
      if (!err) {
        slots_ = slots;
        slots_known_ = true;
        return {};
      }
    }
    return DataError();
  }

  // The slots again where other connections write this file too. Under an
  // EXCLUSIVE lock nobody else writes the database: rollback-mode writers
  // hold the lock themselves, and a WAL-mode checkpointer needs SHARED.
  Error refreshShared() {
    if (kind_ == fileKind::kMain && lock_ == LockLevel::EXCLUSIVE && slots_known_) return {};
    if (kind_ == fileKind::kMain || kind_ == fileKind::kWal) return refresh();
    return {};
  }

  Error writeSize(int64_t size) {
    auto slot = keys_->Slot(seq_ + 1, size);
    if (!slot) return slot.error();
    const int64_t at = kSlotAt[(seq_ + 1) % 2];
    // An overwrite inside the header: only a failing disk, or a full
    // copy-on-write file system, refuses it.
    if (Error err = inner_->WriteAt(*slot, at)) {
      slots_known_ = false;
      return err;
    }
    std::memcpy(slots_.data() + (at - kSlotAt[0]), slot->data(), kSlotSize);
    ++seq_;
    size_ = size;
    return {};
  }

  // Opens the record of block n (at rec) into out, trying again a few times
  // if it fails; rec is re-read for every try. A record that fails where
  // that is not an error gives zeros, and *authentic (if given) false.
  Error openRecord(int64_t n, std::span<uint8_t> rec, std::span<uint8_t> out, bool present,
                   bool* authentic = nullptr) {
    // A record byte for byte the one last opened or sealed for block n needs
    // no opening: its plain block is known.
    if (present && n == cached_block_ &&
        std::memcmp(rec.data(), cached_record_.data(), rec.size()) == 0) {
      std::memcpy(out.data(), cached_plain_.data(), out.size());
      return {};
    }
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
      if (attempt > 0) {
        Pause(attempt);
        Result<size_t> r = inner_->ReadAt(rec, RecordAt(n));
        if (r.err && r.err.kind() != Error::Kind::kEndOfFile) return r.err;
        present = r.value == rec.size();
      }
      if (present && keys_->Open(n, rec, out)) return {};
    }
    if (!tornTail(n, present)) return dataError(n);
    std::memset(out.data(), 0, out.size());
    if (authentic != nullptr) *authentic = false;
    return {};
  }

  Error readBlocks(std::span<uint8_t> buf, int64_t offset) {
    const int64_t first = offset / kBlockSize;
    const int64_t last = (offset + static_cast<int64_t>(buf.size()) - 1) / kBlockSize;
    // A small read of the block last seen (the change counter the engine
    // reads as every transaction starts) needs only the record's nonce:
    // every seal draws a fresh one, so the same nonce is the same record.
    if (first == last && first == cached_block_) {
      uint8_t nonce[kNonceSize];
      Result<size_t> r = inner_->ReadAt(nonce, RecordAt(first));
      if (r.value == kNonceSize && std::memcmp(nonce, cached_record_.data(), kNonceSize) == 0) {
        std::memcpy(buf.data(), cached_plain_.data() + (offset - first * kBlockSize), buf.size());
        return {};
      }
    }
    const size_t count = static_cast<size_t>(last - first + 1);
    if (records_.size() < count * kRecordSize) records_.resize(count * kRecordSize);
    const std::span<uint8_t> recs(records_.data(), count * kRecordSize);
    Result<size_t> r = inner_->ReadAt(recs, RecordAt(first));
    if (r.err && r.err.kind() != Error::Kind::kEndOfFile) return r.err;
    for (int64_t b = first; b <= last; ++b) {
      const size_t i = static_cast<size_t>(b - first);
      const std::span<uint8_t> rec = recs.subspan(i * kRecordSize, kRecordSize);
      const bool present = r.value >= (i + 1) * kRecordSize;
      const int64_t lo = std::max(offset, b * kBlockSize);
      const int64_t hi = std::min(offset + static_cast<int64_t>(buf.size()), (b + 1) * kBlockSize);
      const std::span<uint8_t> dst =
          buf.subspan(static_cast<size_t>(lo - offset), static_cast<size_t>(hi - lo));
      if (dst.size() == static_cast<size_t>(kBlockSize)) {
        if (Error err = openRecord(b, rec, dst, present)) return err;
        continue;
      }
      bool authentic = true;
      if (Error err = openRecord(b, rec, plain_, present, &authentic)) return err;
      // Zeros in place of a record that failed are never served again
      // from the cache: the next read (under a lock) must fail or open it.
      if (authentic) remember(b, rec);
      std::memcpy(dst.data(), plain_.data() + (lo - b * kBlockSize), dst.size());
    }
    OPENSSL_cleanse(plain_.data(), plain_.size());
    return {};
  }

  // Writes data at offset and makes the file end at least at end (end >=
  // offset + data.size()), sealing zero blocks over any gap.
  Error writeBlocks(std::span<const uint8_t> data, int64_t offset, int64_t end) {
    const int64_t old = size_;
    const int64_t data_end = offset + static_cast<int64_t>(data.size());
    const int64_t from = std::min(offset, old);
    const int64_t first = from / kBlockSize;
    const int64_t last = (std::max(end, data_end) - 1) / kBlockSize;
    if (last < first) {  // never: a write or a growing truncate always touches a block
      return end > old ? writeSize(end) : Error{};
    }
    const size_t count = static_cast<size_t>(last - first + 1);
    if (Error err = countSeals(count)) return err;
    if (records_.size() < count * kRecordSize) records_.resize(count * kRecordSize);
    const std::span<uint8_t> recs(records_.data(), count * kRecordSize);
    for (int64_t b = first; b <= last; ++b) {
      const int64_t lo = b * kBlockSize;
      const int64_t hi = lo + kBlockSize;
      const std::span<uint8_t> rec =
          recs.subspan(static_cast<size_t>(b - first) * kRecordSize, kRecordSize);
      // The old bytes this block keeps: [lo, min(hi, old)) less the write.
      const int64_t keep_hi = std::min(hi, old);
      const bool covered = offset <= lo && data_end >= keep_hi;
      if (keep_hi > lo && !covered) {
        Result<size_t> r = inner_->ReadAt(rec, RecordAt(b));
        if (r.err && r.err.kind() != Error::Kind::kEndOfFile) return r.err;
        if (Error err = openRecord(b, rec, plain_, r.value == rec.size())) return err;
        if (keep_hi < hi) std::memset(plain_.data() + (keep_hi - lo), 0, hi - keep_hi);
      } else {
        std::memset(plain_.data(), 0, plain_.size());
      }
      const int64_t w_lo = std::max(lo, offset);
      const int64_t w_hi = std::min(hi, data_end);
      if (w_hi > w_lo) {
        std::memcpy(plain_.data() + (w_lo - lo), data.data() + (w_lo - offset), w_hi - w_lo);
      }
      if (b == cached_block_) cached_block_ = -1;
      if (Error err = keys_->Seal(b, plain_, rec)) return err;
    }
    // The last block is the one the next append reads back.
    remember(last, recs.subspan(static_cast<size_t>(last - first) * kRecordSize, kRecordSize));
    OPENSSL_cleanse(plain_.data(), plain_.size());
    if (Error err = inner_->WriteAt(recs, RecordAt(first))) {
      cached_block_ = -1;
      return err;
    }
    const int64_t new_end = std::max(end, data_end);
    if (new_end > old) return writeSize(new_end);
    return {};
  }

  // Counts count seals about to be made under this file's identifier, or
  // refuses them past the limit of random nonces (kSealLimit). A main
  // database refuses a new write transaction there (Lock) and writes only
  // past twice the limit, the bound itself, so that the transaction in
  // progress can still be rolled back or checkpointed; a journal, WAL or
  // temporary file fails a write, which the engine then undoes without
  // writing to it.
  Error countSeals(size_t count) {
    const uint64_t limit = seal_limit.load(std::memory_order_relaxed);
    if (seals_ + count <= (kind_ == fileKind::kMain ? 2 * limit : limit)) {
      seals_ += count;
      return {};
    }
    return sealLimitError();
  }

  Error sealLimitError() const {
    std::string what;
    switch (kind_) {
      case fileKind::kMain:
        what = "rekey the database (sealvfs::Rekey, .rekey in the shell), which gives it a new one";
        break;
      case fileKind::kJournal:
      case fileKind::kWal:
        what = std::string("close the connections to the database, so that its ") +
               (kind_ == fileKind::kWal ? "WAL" : "journal") + " is made anew";
        break;
      case fileKind::kTemp:
        what = "close the connection";
        break;
    }
    return Error::String("sqlite3: sealed file: " + std::to_string(seals_) +
                         " blocks sealed under one file identifier since it was opened, as many "
                         "as its random nonces safely allow; " +
                         what);
  }

  // Keeps block n's record and its plain bytes, now in plain_. Blocks read
  // in part (the change counter, the header, the tail of a WAL or journal)
  // are read again and again; whole pages go to the engine's cache instead.
  void remember(int64_t n, std::span<const uint8_t> rec) {
    cached_block_ = n;
    std::memcpy(cached_record_.data(), rec.data(), rec.size());
    std::memcpy(cached_plain_.data(), plain_.data(), plain_.size());
  }

  const std::unique_ptr<vfs::File> inner_;
  const fileKind kind_;
  std::shared_ptr<const dbKey> key_;
  std::optional<Secret> secret_;
  const ScryptLimit limit_;
  const std::shared_ptr<keyTable> table_;
  const std::string path_;
  int presence_fd_;
  vfs::FileLockState* const lock_state_;
  vfs::FileSharedMemory* const shm_;

  std::unique_ptr<fileKeys> keys_;
  int64_t size_ = 0;
  uint64_t seq_ = 0;
  LockLevel lock_ = LockLevel::NONE;
  bool closed_ = false;
  bool counted_ = false;          // kMain: counted in table_ (Start), until Close
  uint64_t seals_ = 0;            // records sealed since the open (countSeals)
  bool read_before_ = false;      // a ReadAt came before
  bool peek_ = false;             // the ReadAt in progress is the engine's first peek
  std::vector<uint8_t> records_;  // scratch: sealed records of one call
  std::vector<uint8_t> plain_;    // scratch: one plain block, wiped after use
  // The slots as last read and verified, or written.
  std::array<uint8_t, kHeaderRegion - kSlotAt[0]> slots_{};
  bool slots_known_ = false;
  // One block's record and plain bytes (remember); -1: none.
  int64_t cached_block_ = -1;
  std::vector<uint8_t> cached_record_ = std::vector<uint8_t>(kRecordSize);
  std::vector<uint8_t> cached_plain_ = std::vector<uint8_t>(kBlockSize);
};

// A sealed file whose inner file also keeps the persistent-WAL setting and
// can tell whether it has moved; the engine's requests for them pass on.
class sealedFileWithState final : public sealedFile,
                                  public vfs::FilePersistWAL,
                                  public vfs::FileHasMoved {
 public:
  sealedFileWithState(sealedOpen open, vfs::FilePersistWAL* persist, vfs::FileHasMoved* moved)
      : sealedFile(std::move(open)), persist_(persist), moved_(moved) {}

  bool PersistWAL() override { return persist_->PersistWAL(); }
  // Set only through a file control, which orvak's API does not send.
  void SetPersistWAL(bool keep) override { persist_->SetPersistWAL(keep); }
  Result<bool> HasMoved() override { return moved_->HasMoved(); }

 private:
  vfs::FilePersistWAL* const persist_;
  vfs::FileHasMoved* const moved_;
};

class sealedFilePlain final : public sealedFile {
 public:
  using sealedFile::sealedFile;
};

}  // namespace

void SetSealLimit(uint64_t limit) { seal_limit.store(limit, std::memory_order_relaxed); }

std::expected<std::unique_ptr<vfs::File>, Error> NewSealedFile(sealedOpen open) {
  auto* persist = dynamic_cast<vfs::FilePersistWAL*>(open.inner.get());
  auto* moved = dynamic_cast<vfs::FileHasMoved*>(open.inner.get());
  std::unique_ptr<sealedFile> file;
  if (persist != nullptr && moved != nullptr) {
    file = std::make_unique<sealedFileWithState>(std::move(open), persist, moved);
  } else {  // never with the OS VFS, whose files keep both
    file = std::make_unique<sealedFilePlain>(std::move(open));
  }
  if (Error err = file->Start()) {
    (void)file->Close();
    return std::unexpected(err);
  }
  return file;
}

}  // namespace orvak::sealvfs::internal
