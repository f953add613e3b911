// sealedLog: a rollback journal or WAL of format version 2 (format.cc), a
// log of sealed records in a file of the operating-system VFS.
//
// Every write appends one record at the end of the chain; nothing already
// written is written again until a generation begins, when the file is cut
// back to its first page and G names the new generation. A kill can thus
// only cut the last record short, which the file's end shows: the chain
// ends with the last record the file holds whole. Records are checked
// where they are read, and all those past the synced end (which only a
// crash may have left torn) when the engine asks for the size; the size
// ends before the first of those that fails.
//
// The log of this process's writer (the connection holding the database's
// write lock) finds that connection in the table (dbWriter) for the
// database's journal count and to finish a journal; anything else (a check
// for a hot journal, a WAL's slot W) goes through a file of the database
// opened once more (db_). A WAL is shared by processes: each read and
// write first reads G (a compare of its bytes), so that a generation begun
// elsewhere is seen, and a write past the records known reads the chain on
// from there.
//
// An append shorter than kHeld (a WAL frame's header, a journal record's
// page number and checksum) is held in memory and sealed with the write
// that continues it, as one record: one seal and one write of the file
// instead of two or three per page of a journal or frame of a WAL. Anything
// else the file is asked for puts what is held down first, and so does the
// database before its blocks change (InFlight), so that the journal holds
// every record that restores them: a kill loses only held bytes of a
// record the engine had not finished writing, which no reader counts.
#include <algorithm>
#include <cstring>
#include <map>
#include <vector>

#include "sealvfs/sealed_file.h"

namespace orvak::sealvfs::internal {
namespace {

using vfs::DeviceCharacteristic;
using vfs::ErrorCode;
using vfs::LockLevel;
using vfs::Result;

constexpr int64_t kMaxRecord = 1 << 20;  // longer writes take several records
constexpr int64_t kPageZeroEnd = kGenSlotAt[1] + static_cast<int64_t>(kSlotSize);
constexpr size_t kHeld = 512;  // shorter writes are held (file comment)

class sealedLog final : public vfs::File, public journalState {
 public:
  explicit sealedLog(sealedOpen open)
      : inner_(std::move(open.inner)),
        kind_(open.kind),
        key_(std::move(open.key)),
        table_(std::move(open.table)),
        path_(std::move(open.path)),
        open_db_(std::move(open.open_db)),
        hint_(std::move(open.hint)),
        writable_(open.writable) {}

  ~sealedLog() override { (void)Close(); }

  Error Start() {
    if (kind_ == fileKind::kJournal && writable_) {
      table_->SetJournal(path_, this);
      registered_ = true;
    }
    // A file seen without a generation while the database names one may
    // have got it since (another process made the file anew and went on).
    for (int attempt = 0;; ++attempt) {
      raced_ = false;
      Error err = startOnce();
      if (!err || !raced_ || attempt + 1 >= kAttempts) return err;
      Pause(attempt + 1);
    }
  }

  Error startOnce() {
    std::vector<uint8_t> region(kPageZeroEnd);
    Result<size_t> r = inner_->ReadAt(region, 0);
    if (r.err && r.err.kind() != Error::Kind::kEndOfFile) return r.err;
    // Cut inside its header or slots, or with a header or G that is no
    // sealed log's, it holds no record the database could need: the header
    // is written once, as the file is made, and synced before anything
    // relies on it, so only a crash while the file was made (a power loss
    // that garbled what was never synced) leaves it so. An empty file, which
    // its first write makes anew; the database's R and W tell whether it
    // needed one (bindEmpty).
    if (r.value < region.size()) return bindEmpty();
    auto parsed = ParseHeader(std::span(region).first<kHeaderSize>());
    if (!parsed || parsed->version != kFormatVersion || parsed->kind != kind_) return bindEmpty();
    auto keys = fileKeys::New(key_->master, parsed->id);
    if (!keys) return keys.error();
    // Checked against the key of its open database: failing, it is another
    // database's (the key is right).
    if (!Equal((*keys)->check(), parsed->check) || parsed->db != key_->id) {
      return ForeignLog(kind_ == fileKind::kWal);
    }
    if (!(*keys)->HeaderIntact(std::span(region).first<kHeaderSize>()) ||
        !G_.Take(region, 0, **keys, false)) {
      return bindEmpty();
    }
    keys_ = std::move(*keys);
    id_ = parsed->id;
    gen_ = DecodeGen(G_.fields());
    return bind();
  }

  Error Close() override {
    Error held = putHeld();
    if (registered_) {
      registered_ = false;
      table_->ClearJournal(path_, this);
    }
    keys_.reset();
    db_keys_.reset();
    if (db_ != nullptr) {
      (void)db_->Close();
      db_.reset();
    }
    if (closed_) return held;
    closed_ = true;
    Error err = inner_->Close();
    return held ? held : err;
  }

  Result<size_t> ReadAt(std::span<uint8_t> buf, int64_t offset) override {
    if (buf.empty()) return {0, {}};
    if (Error err = putHeld()) return {0, err};
    if (Error err = refreshGen()) return {0, err};
    // A record that fails where another process began the log anew since G
    // was read (a writer reusing a journal this connection was looking at
    // to see whether it is hot) is read again in the new generation.
    for (int round = 0;; ++round) {
      Result<size_t> r = readOnce(buf, offset);
      if (!r.err || r.err.kind() == Error::Kind::kEndOfFile || round > 0 || !begunAnew()) return r;
    }
  }

  Error WriteAt(std::span<const uint8_t> buf, int64_t offset) override {
    if (buf.empty()) return {};
    if (!writable_) return vfs::AsError(ErrorCode::READONLY);
    if (!held_.empty()) {
      if (offset == held_at_ + static_cast<int64_t>(held_.size())) {
        // Continues what is held: one record from where that starts.
        held_.insert(held_.end(), buf.begin(), buf.end());
        if (held_.size() < kHeld) return {};
        std::vector<uint8_t> joined = std::move(held_);
        held_.clear();
        return appendAll(joined, held_at_);
      }
      if (Error err = putHeld()) return err;
    }
    if (Error err = refreshGen()) return err;
    if (offset == 0 || state_ != live) {
      if (Error err = beginGeneration()) return err;
    } else if (offset > size_ || !at_end_) {
      // Another process may have appended since: go on from the chain's end,
      // cutting off a record left cut short there.
      if (Error err = scan()) return err;
      Result<int64_t> physical = inner_->Size();
      if (physical.err) return physical.err;
      if (physical.value > end_) {
        if (Error err = inner_->Truncate(end_)) return err;
      }
      at_end_ = true;
    }
    // Only an append is held, and one that does not start a sector: a write
    // below the end may be the last the engine makes before it counts what
    // it wrote (a WAL frame's header written again with its checksum), and
    // the engine splits a write at a sector's start only, where the WAL's
    // commit syncs, after which the rest may be its last write.
    if (buf.size() < kHeld && offset >= size_ && offset % kBlockSize != 0) {
      held_.assign(buf.begin(), buf.end());
      held_at_ = offset;
      return {};
    }
    return appendAll(buf, offset);
  }

  Error Truncate(int64_t size) override {
    if (!writable_) return vfs::AsError(ErrorCode::READONLY);
    if (Error err = putHeld()) return err;
    if (Error err = refreshGen()) return err;
    if (state_ != live) return {};
    if (size == 0) {
      // Cut to nothing: a journal's transaction is over, a WAL's frames are
      // all in the database. The database says so first.
      if (Error err = finish()) return err;
      if (Error err = inner_->Truncate(kLogRecordsAt)) return err;
      reset();
      return {};
    }
    if (size >= size_) return {};
    return append({}, size, kRecordTruncate);
  }

  Error Sync(vfs::SyncFlag flags) override {
    syncs_ = flags;
    if (Error err = putHeld()) return err;
    if (Error err = padToSector()) return err;
    if (Error err = inner_->Sync(flags)) return err;
    // What a WAL holds up to here is durable: W says so, so that from now on
    // a change below it is an error rather than a torn tail.
    if (kind_ == fileKind::kWal && state_ == live && end_ > synced_) {
      if (Error err = openDb()) return err;
      if (Error err = W_.Read(*db_, *db_keys_)) return err;
      walFields w = DecodeWal(W_.fields());
      if (w.id == id_ && w.gen == gen_.gen && w.end < end_) {
        w.end = end_;
        // Provisional: lost, it leaves the records past the end before as a
        // tail that authenticates still.
        if (Error err = W_.Write(*db_, *db_keys_, Encode(w), true)) return err;
        counted();
      }
      synced_ = end_;
    }
    return {};
  }

  Result<int64_t> Size() override {
    if (Error err = putHeld()) return {0, err};
    if (Error err = refreshGen()) return {0, err};
    if (state_ != live) return {0, {}};
    if (Error err = scan()) return {0, err};
    if (Error err = verifyTail()) return {0, err};
    return {size_, {}};
  }

  // A journal or WAL is only ever locked through its database.
  Error Lock(LockLevel) override { return {}; }
  Error Unlock(LockLevel) override { return {}; }
  Result<bool> CheckReservedLock() override { return {false, {}}; }
  int SectorSize() override { return static_cast<int>(kBlockSize); }
  DeviceCharacteristic DeviceCharacteristics() override {
    return DeviceCharacteristic::SAFE_APPEND;
  }

  std::expected<std::optional<journalFields>, Error> InFlight() override {
    if (Error err = putHeld()) return std::unexpected(err);
    if (state_ != live || recs_.empty()) return std::nullopt;
    journalFields f;
    f.id = id_;
    f.gen = gen_.gen;
    f.end = end_;
    return f;
  }

 private:
  // One record of the chain: where it is, what it holds, whether it was
  // seen to authenticate.
  struct rec {
    int64_t at;
    int64_t offset;
    uint32_t length;
    uint32_t flags;
    bool verified;
  };
  // The part [start, end) of the logical file that record rec holds.
  struct segment {
    int64_t end;
    size_t rec;
  };
  enum logState { none, empty, live };

  const char* name() const { return kind_ == fileKind::kWal ? "WAL" : "journal"; }

  Error openDb() {
    if (db_ != nullptr) return {};
    auto db = open_db_();
    if (!db) return db.error();
    auto keys = fileKeys::New(key_->master, key_->id);
    if (!keys) return keys.error();
    db_ = std::move(*db);
    db_keys_ = std::move(*keys);
    return {};
  }

  // The database's R: as the writer of this process knows it, or read.
  std::expected<rootFields, Error> rootSlot() {
    if (dbWriter* writer = table_->Writer(path_)) return writer->Root();
    if (Error err = openDb()) return std::unexpected(err);
    if (Error err = R_.Read(*db_, *db_keys_)) return std::unexpected(err);
    return DecodeRoot(R_.fields());
  }

  std::expected<walFields, Error> walSlot() {
    if (Error err = openDb()) return std::unexpected(err);
    if (Error err = W_.Read(*db_, *db_keys_)) return std::unexpected(err);
    return DecodeWal(W_.fields());
  }

  Error stateError() const {
    return DataError(std::string("the ") + name() +
                     " is not the one the database holds its transactions in");
  }

  // A file with no generation: empty, unless the database needs it.
  Error bindEmpty() {
    state_ = none;
    if (kind_ == fileKind::kWal) {
      auto w = walSlot();
      if (!w) return w.error();
      raced_ = w->end != 0;
    } else if (!writable_) {
      auto r = rootSlot();
      if (!r) return r.error();
      raced_ = r->journal.gen != 0;
    }
    return raced_ ? stateError() : Error{};
  }

  // Whether this generation is the database's (format.cc, Binding): live,
  // with the synced end below which records must authenticate; empty; or
  // an error.
  Error bind() {
    for (int attempt = 0;; ++attempt) {
      if (attempt > 0) Pause(attempt);
      std::optional<Error> err = bindOnce();
      if (!err.has_value()) return {};
      if (*err) return *err;
      // The generation is not the one the database names: another process
      // may have begun one since G was read (and gone on to sync it).
      bool changed = false;
      if (attempt + 1 >= kAttempts || G_.Read(*inner_, *keys_, false, &changed) || !changed) {
        return stateError();
      }
      gen_ = DecodeGen(G_.fields());
    }
  }

  // bind's work: nullopt when bound, an empty error where the generation
  // is not the database's.
  std::optional<Error> bindOnce() {
    reset();
    if (kind_ == fileKind::kWal) {
      auto w = walSlot();
      if (!w) return w.error();
      if (w->id == id_ && w->gen == gen_.gen) {
        state_ = live;
        synced_ = w->end;
      } else if (w->end == 0) {
        state_ = empty;
      } else {
        return Error{};
      }
    } else {
      auto r = rootSlot();
      if (!r) return r.error();
      if (r->journal.gen != 0) {
        if (r->journal.id != id_ || r->journal.gen != gen_.gen) return Error{};
        state_ = live;
        synced_ = r->journal.end;
      } else if (gen_.base == r->journals) {
        state_ = live;
      } else if (gen_.base < r->journals) {
        state_ = empty;  // finished, or an older copy put back
      } else {
        return Error{};
      }
    }
    return std::nullopt;
  }

  Result<size_t> readOnce(std::span<uint8_t> buf, int64_t offset) {
    if (state_ != live) return {0, vfs::EndOfFile()};
    const int64_t end = offset + static_cast<int64_t>(buf.size());
    if (end > size_) {
      if (Error err = scan()) return {0, err};
    }
    if (offset >= size_) return {0, vfs::EndOfFile()};
    const size_t n = static_cast<size_t>(std::min(end, size_) - offset);
    if (Error err = readRange(buf.first(n), offset)) {
      std::memset(buf.data(), 0, buf.size());
      return {0, err};
    }
    if (n < buf.size()) return {n, vfs::EndOfFile()};
    return {n, {}};
  }

  // Whether G names another generation than the one read, which is then
  // taken up.
  bool begunAnew() {
    if (keys_ == nullptr) return false;
    bool changed = false;
    if (G_.Read(*inner_, *keys_, false, &changed) || !changed) return false;
    gen_ = DecodeGen(G_.fields());
    return !bind();
  }

  // A WAL's G again: another process may have begun a generation.
  Error refreshGen() {
    if (kind_ != fileKind::kWal || keys_ == nullptr) {
      if (kind_ == fileKind::kWal && state_ == none) return refreshNone();
      return {};
    }
    if (hint_ != nullptr && hinted_ && hint_->Wal() == seen_wal_) return {};
    const uint64_t seen = hint_ != nullptr ? hint_->Wal() : 0;
    bool changed = false;
    if (Error err = G_.Read(*inner_, *keys_, false, &changed)) return err;
    seen_wal_ = seen;
    hinted_ = true;
    if (!changed) return {};
    gen_ = DecodeGen(G_.fields());
    return bind();
  }

  // Tells the other processes that W or G changed.
  void counted() {
    if (hint_ != nullptr) hint_->CountWal();
  }

  // A WAL seen without a header may have got one elsewhere since.
  Error refreshNone() {
    Result<int64_t> physical = inner_->Size();
    if (physical.err) return physical.err;
    if (physical.value < kPageZeroEnd) return {};
    return Start();
  }

  void reset() {
    recs_.clear();
    segs_.clear();
    size_ = 0;
    end_ = kLogRecordsAt;
    synced_ = 0;
    verified_ = 0;
    at_end_ = false;
    decoded_ = -1;
  }

  // The database learns that the present generation is over.
  Error finish() {
    if (kind_ == fileKind::kWal) {
      if (dbWriter* writer = table_->Writer(path_)) return writer->WalGone();
      auto w = walSlot();
      if (!w) return w.error();
      if (w->id == id_ && w->gen == gen_.gen && w->end != 0) {
        walFields f = *w;
        f.end = 0;
        if (Error err = W_.Write(*db_, *db_keys_, Encode(f))) return err;
        counted();
        // Durable before the records go.
        return db_->Sync(syncs_ != vfs::SyncFlag{} ? syncs_ : vfs::SyncFlag::NORMAL);
      }
      return {};
    }
    if (recs_.empty() && size_ == 0) return {};
    if (dbWriter* writer = table_->Writer(path_)) return writer->JournalFinished();
    return {};
  }

  // A write at offset 0 (or into a file without a live generation) begins
  // a generation: the old one is finished, W (for a WAL) names the new one,
  // then G, and the records start over from the first page on.
  Error beginGeneration() {
    genFields g;
    if (kind_ == fileKind::kJournal) {
      if (state_ == live) {
        if (Error err = finish()) return err;
      }
      if (Error err = SecureRandom(std::span(reinterpret_cast<uint8_t*>(&g.gen), sizeof g.gen))) {
        return err;
      }
      g.gen |= 1;  // never zero
      auto r = rootSlot();
      if (!r) return r.error();
      g.base = r->journals;
    }
    if (keys_ == nullptr) {
      if (Error err = SecureRandom(id_)) return err;
      auto keys = fileKeys::New(key_->master, id_);
      if (!keys) return keys.error();
      keys_ = std::move(*keys);
    }
    if (kind_ == fileKind::kWal) {
      // WAL generations count up, so that R can tell an older W.
      auto w = walSlot();
      if (!w) return w.error();
      g.gen = w->gen + 1;
      walFields f;
      f.id = id_;
      f.gen = g.gen;
      if (Error err = W_.Write(*db_, *db_keys_, Encode(f))) return err;
      // Durable before the records of the generation it names overwrite
      // those of the last.
      if (Error err = db_->Sync(syncs_ != vfs::SyncFlag{} ? syncs_ : vfs::SyncFlag::NORMAL)) {
        return err;
      }
    }
    if (state_ == none) {
      // A new file: G, then the header (a file without its header whole is
      // empty still).
      auto header = keys_->Header(key_->kdf, kind_, key_->id);
      if (!header) return header.error();
      std::vector<uint8_t> pages(kPageZeroEnd);
      if (Error err = G_.First(*keys_, Encode(g), pages)) return err;
      if (Error err = inner_->WriteAt(std::span(pages).subspan(kGenSlotAt[0]), kGenSlotAt[0])) {
        return err;
      }
      if (Error err = inner_->WriteAt(*header, 0)) return err;
    } else {
      if (Error err = G_.Write(*inner_, *keys_, Encode(g))) return err;
    }
    counted();
    if (Error err = inner_->Truncate(kLogRecordsAt)) return err;
    gen_ = g;
    reset();
    state_ = live;
    at_end_ = true;
    return {};
  }

  // Where a power loss may garble a whole sector around a write (no
  // powersafe overwrite), the records synced end at a sector's end: the next
  // append starts a sector of its own and cannot take synced records with
  // it. A padding record fills the rest of the sector (or of the next, where
  // too little is left for a record).
  Error padToSector() {
    if (state_ != live || !at_end_) return {};
    if (sector_ == 0) {
      const bool powersafe =
          vfs::Has(inner_->DeviceCharacteristics(), DeviceCharacteristic::POWERSAFE_OVERWRITE);
      sector_ = powersafe ? -1 : std::max<int64_t>(inner_->SectorSize(), 512);
    }
    if (sector_ < 0 || end_ % sector_ == 0) return {};
    int64_t gap = sector_ - end_ % sector_;
    if (gap < kRecordOverhead) gap += sector_;
    if (padding_.size() < static_cast<size_t>(gap - kRecordOverhead)) {
      padding_.resize(static_cast<size_t>(gap - kRecordOverhead));
    }
    return append(std::span(padding_).first(static_cast<size_t>(gap - kRecordOverhead)), 0,
                  kRecordPad);
  }

  // Appends data written at offset, in records of at most kMaxRecord bytes.
  Error appendAll(std::span<const uint8_t> data, int64_t offset) {
    for (int64_t done = 0; done < static_cast<int64_t>(data.size());) {
      const int64_t len = std::min<int64_t>(kMaxRecord, static_cast<int64_t>(data.size()) - done);
      if (Error err = append(data.subspan(done, len), offset + done, 0)) return err;
      done += len;
    }
    return {};
  }

  // Puts the write held down as a record of its own.
  Error putHeld() {
    if (held_.empty()) return {};
    std::vector<uint8_t> held = std::move(held_);
    held_.clear();
    return appendAll(held, held_at_);
  }

  // Appends a record of data (or a truncation) for logical offset offset.
  Error append(std::span<const uint8_t> data, int64_t offset, uint32_t flags) {
    // The chain holds every record of this generation, all under its key,
    // whoever wrote them.
    if (recs_.size() >= SealLimit()) return SealLimitError(kind_, recs_.size());
    recordHead head{offset, static_cast<uint32_t>(data.size()), flags};
    const size_t total = kRecordOverhead + data.size();
    if (record_.size() < total) record_.resize(total);
    const std::span<uint8_t> record(record_.data(), total);
    if (Error err = keys_->SealRecord(gen_.gen, end_, head, data, record)) return err;
    if (Error err = inner_->WriteAt(record, end_)) return err;
    add({end_, offset, head.length, flags, true});
    return {};
  }

  // Adds a record to the chain and to the logical file.
  void add(const rec& r) {
    recs_.push_back(r);
    end_ = r.at + kRecordOverhead + r.length;
    if (r.flags == kRecordPad) return;
    if (r.flags & kRecordTruncate) {
      size_ = r.offset;
      clip(size_, INT64_MAX);
      return;
    }
    const int64_t lo = r.offset;
    const int64_t hi = r.offset + r.length;
    clip(lo, hi);
    segs_[lo] = {hi, recs_.size() - 1};
    size_ = std::max(size_, hi);
  }

  // Removes [lo, hi) from the segments, splitting those that reach into it.
  void clip(int64_t lo, int64_t hi) {
    auto it = segs_.lower_bound(lo);
    if (it != segs_.begin()) {
      auto prev = std::prev(it);
      if (prev->second.end > lo) {
        const segment tail{prev->second.end, prev->second.rec};
        prev->second.end = lo;
        if (tail.end > hi) segs_[hi] = tail;
      }
    }
    while (it != segs_.end() && it->first < hi) {
      if (it->second.end > hi) segs_[hi] = it->second;
      it = segs_.erase(it);
    }
  }

  // Reads the chain on from its end as far as the file holds records whole.
  Error scan() {
    Result<int64_t> physical = inner_->Size();
    if (physical.err) return physical.err;
    uint8_t raw[kRecordHead];
    while (end_ + kRecordOverhead <= physical.value) {
      Result<size_t> r = inner_->ReadAt(raw, end_);
      if (r.err && r.err.kind() != Error::Kind::kEndOfFile) return r.err;
      if (r.value < kRecordHead) break;
      const recordHead head = DecodeRecordHead(raw);
      const bool truncation = head.flags == kRecordTruncate;
      const bool pad = head.flags == kRecordPad;
      if ((head.flags != 0 && !truncation && !pad) || (truncation && head.length != 0) ||
          (pad && head.offset != 0) || head.length > kMaxRecord || head.offset < 0 ||
          end_ + kRecordOverhead + head.length > physical.value) {
        break;  // the end: a record cut short, or bytes that are no record
      }
      add({end_, head.offset, head.length, head.flags, false});
    }
    // Records below the synced end were all there once: a chain that ends
    // before it lost some.
    if (end_ < synced_) {
      return DataError(std::string("the ") + name() + " ends before the records it had synced");
    }
    return {};
  }

  // Reads record i and opens it into plain_ (kept as decoded_).
  Error open(size_t i) {
    if (static_cast<int64_t>(i) == decoded_) return {};
    const rec& r = recs_[i];
    const size_t total = kRecordOverhead + r.length;
    if (record_.size() < total) record_.resize(total);
    if (plain_.size() < r.length) plain_.resize(r.length);
    opened_ = std::max<size_t>(opened_, r.length);  // an open that fails writes too
    const std::span<uint8_t> record(record_.data(), total);
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
      if (attempt > 0) Pause(attempt);
      Result<size_t> got = inner_->ReadAt(record, r.at);
      if (got.err && got.err.kind() != Error::Kind::kEndOfFile) return got.err;
      if (got.value == total &&
          keys_->OpenRecord(gen_.gen, r.at, record, std::span(plain_).first(r.length))) {
        recs_[i].verified = true;
        decoded_ = static_cast<int64_t>(i);
        return {};
      }
    }
    return DataError(std::string("a record of the ") + name() + " fails authentication");
  }

  // Checks the records not yet seen to authenticate: those below the synced
  // end must; the first past it that fails ends the chain there, and the
  // next write goes in its place.
  Error verifyTail() {
    for (; verified_ < recs_.size(); ++verified_) {
      if (recs_[verified_].verified) continue;
      if (Error err = open(verified_)) {
        wipe();
        if (recs_[verified_].at < synced_) return err;
        return cut(verified_);
      }
    }
    wipe();
    return {};
  }

  void wipe() {
    Wipe(std::span(plain_).first(opened_));
    opened_ = 0;
    decoded_ = -1;
  }

  // Ends the chain before record i, and the file there, where this
  // connection may write (the engine asks for the size of a journal or WAL
  // only while it may write it, or alone): a record left there could be
  // taken for one by the next process that reads on.
  Error cut(size_t i) {
    std::vector<rec> kept(recs_.begin(), recs_.begin() + static_cast<std::ptrdiff_t>(i));
    const int64_t synced = synced_;
    reset();
    synced_ = synced;
    for (const rec& r : kept) add(r);
    verified_ = recs_.size();
    if (!writable_) return {};
    if (Error err = inner_->Truncate(end_)) return err;
    at_end_ = true;
    return {};
  }

  Error readRange(std::span<uint8_t> buf, int64_t offset) {
    std::memset(buf.data(), 0, buf.size());  // bytes no record wrote read as zeros
    const int64_t end = offset + static_cast<int64_t>(buf.size());
    auto it = segs_.upper_bound(offset);
    if (it != segs_.begin()) --it;
    for (; it != segs_.end() && it->first < end; ++it) {
      const int64_t lo = std::max(offset, it->first);
      const int64_t hi = std::min(end, it->second.end);
      if (hi <= lo) continue;
      if (Error err = open(it->second.rec)) return err;
      const rec& r = recs_[it->second.rec];
      std::memcpy(buf.data() + (lo - offset), plain_.data() + (lo - r.offset), hi - lo);
    }
    wipe();
    return {};
  }

  const std::unique_ptr<vfs::File> inner_;
  const fileKind kind_;
  const std::shared_ptr<const dbKey> key_;
  const std::shared_ptr<keyTable> table_;
  const std::string path_;  // the database's
  const std::function<std::expected<std::unique_ptr<vfs::File>, Error>()> open_db_;
  const std::shared_ptr<sharedHint> hint_;
  uint64_t seen_wal_ = 0;  // the hint's count when G was last read
  bool hinted_ = false;    // seen_wal_ holds
  const bool writable_;

  std::unique_ptr<fileKeys> keys_;  // null while the file has no header
  fileId id_{};
  slotPair G_{slotKind::kGen, kGenSlotAt, kSlotSize};
  genFields gen_;
  logState state_ = none;
  // The database's file, its keys and slots, opened when needed.
  std::unique_ptr<vfs::File> db_;
  std::unique_ptr<fileKeys> db_keys_;
  slotPair R_{slotKind::kRoot, kRootSlotAt, kRootSlotSize};
  slotPair W_{slotKind::kWal, kWalSlotAt, kSlotSize};

  std::vector<rec> recs_;            // the chain, in order
  std::map<int64_t, segment> segs_;  // the logical file, by start
  int64_t size_ = 0;                 // the logical size
  int64_t end_ = kLogRecordsAt;      // where the chain ends
  int64_t synced_ = 0;               // below it, every record must authenticate
  size_t verified_ = 0;              // records before it were checked by verifyTail
  bool at_end_ = false;              // end_ is the file's end: appends may go there
  bool registered_ = false;
  bool closed_ = false;
  bool raced_ = false;     // Start found no generation where the database names one
  vfs::SyncFlag syncs_{};  // how the engine last synced this file (none: never)
  int64_t sector_ = 0;     // the inner file's sector where padding is needed, -1: not; 0: unknown
  std::vector<uint8_t> padding_;  // zeros: what padding records seal
  std::vector<uint8_t> record_;   // scratch: one sealed record
  std::vector<uint8_t> plain_;    // scratch: one record opened, wiped after use
  int64_t decoded_ = -1;          // the record plain_ holds, or -1
  size_t opened_ = 0;             // the bytes of plain_ written since the last wipe
  std::vector<uint8_t> held_;     // a short write not sealed yet, of offset held_at_
  int64_t held_at_ = 0;
};

}  // namespace

std::expected<std::unique_ptr<vfs::File>, Error> NewSealedLog(sealedOpen open) {
  return Started(std::make_unique<sealedLog>(std::move(open)));
}

}  // namespace orvak::sealvfs::internal
