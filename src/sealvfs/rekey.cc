// Rekey: a sealed database rewritten under a new secret, in format
// version 2 (format.cc) whatever version it was in.
//
// The new database is written beside the old one, as "<path>-rekey",
// under a new file identifier and new keys (and, for a passphrase, a new
// salt): every block sealed once, its group's pending page and leaf, the
// internal nodes, page 0 with R and W; synced, and renamed over the old
// file; the directory is synced after. The "-rekey" file is always a new
// one (O_EXCL): a crash before the rename leaves the old database and a
// stale "-rekey" file, which the next Rekey removes first if it is a
// leftover of its own (ClearRekeyFile) and refuses to touch otherwise;
// after it, the new one. A Rekey that fails removes the file it made.
// Nothing else may have the database open meanwhile, which the presence
// lock (sealvfs.cc) shows: Rekey holds it write-locked from before the
// first read until after the rename, and takes SQLite's own lock bytes as
// an EXCLUSIVE lock would, so plain openers keep out as well.
//
// The journal and WAL are sealed under the old key and bound to the old
// file, so they must hold nothing the database still needs: a hot journal
// or a WAL with frames is refused (opening and closing the database rolls
// back the one and checkpoints the other), and an empty, finished or cold
// one is removed.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "orvak/sealvfs/sealvfs.h"
#include "orvak/vfs/vfs.h"
#include "sealvfs/format.h"
#include "sealvfs/sealed_file.h"
#include "sealvfs/slots.h"
#include "sys/file_io.h"
#include "sys/ofd_lock.h"

namespace orvak::sealvfs {
namespace {

using internal::blockEntry;
using internal::fileKeys;
using internal::kBlockSize;
using internal::kEntrySize;
using internal::kFanout;
using internal::kGroupBlocks;
using internal::kHeaderSize;
using internal::kNodeEntriesAt;
using internal::kRefSize;
using internal::kSlotSize;
using internal::nodeRef;

constexpr int64_t kLockBytes = 0x40000000;  // PENDING, RESERVED and the shared range
constexpr int64_t kLockLength = 512;
constexpr size_t kV1Region = internal::kV1SlotAt[1] + internal::kV1SlotSize;
constexpr size_t kV2Region = internal::kWalSlotAt[1] + kSlotSize;
constexpr sys::LockTimeout kNoWait{0};

// A descriptor closed on every way out.
struct fdHolder {
  int fd = -1;
  ~fdHolder() {
    if (fd >= 0) (void)sys::Close(fd);
  }
};

// Reads buf at offset: the count read, short when the file ends first. The
// system calls of a rekey fail only on a failing disk or file system, and
// its writes also on a disk without room for the copy.
std::expected<size_t, Error> ReadFull(int fd, std::span<uint8_t> buf, int64_t offset) {
  vfs::Result<size_t> r = sys::ReadAt(fd, buf, offset);
  if (r.err && !r.err.Is(vfs::EndOfFile())) return std::unexpected(r.err);
  return r.value;
}

// An opened sealed database: its master key, keys, logical size and, for
// version 2, its slots.
struct openedFile {
  uint32_t version = 2;
  internal::keyBytes master;
  std::unique_ptr<fileKeys> keys;
  internal::kdfInfo kdf;
  int64_t size = 0;
  internal::rootFields root;
  uint64_t root_seq = 0;
  internal::walFields wal;
};

Error Damaged() { return internal::DamagedHeader(); }

// Reads the header and size of the sealed database fd under secret, paying
// scrypt within limit.
std::expected<openedFile, Error> OpenSealed(int fd, const Secret& secret,
                                            const ScryptLimit& limit) {
  std::array<uint8_t, kV2Region> region{};
  auto n = ReadFull(fd, region, 0);
  if (!n) return std::unexpected(n.error());
  if (*n < kHeaderSize) return std::unexpected(Damaged());
  auto parsed = internal::ParseHeader(std::span(region).first<kHeaderSize>());
  if (!parsed) return std::unexpected(parsed.error());
  if (Error err = internal::CheckKdf(parsed->kdf, limit)) return std::unexpected(err);
  auto key = internal::MasterKey(secret, parsed->kdf);
  if (!key) return std::unexpected(key.error());
  auto keys = fileKeys::New(*key, parsed->id, parsed->version);
  if (!keys) return std::unexpected(keys.error());
  if (!internal::Equal((*keys)->check(), parsed->check)) {
    return std::unexpected(internal::WrongKey());
  }
  if (!(*keys)->HeaderIntact(std::span(region).first<kHeaderSize>())) {
    return std::unexpected(Damaged());
  }
  openedFile f;
  f.version = parsed->version;
  f.master = *key;
  f.keys = std::move(*keys);
  f.kdf = parsed->kdf;
  if (parsed->version == 1) {
    if (*n < kV1Region) return std::unexpected(Damaged());
    auto a = f.keys->ReadSlotV1(
        std::span(region).subspan(internal::kV1SlotAt[0]).first<internal::kV1SlotSize>());
    auto b = f.keys->ReadSlotV1(
        std::span(region).subspan(internal::kV1SlotAt[1]).first<internal::kV1SlotSize>());
    if (!a && !b) return std::unexpected(Damaged());
    f.size = (!b || (a && a->first > b->first) ? *a : *b).second;
    return f;
  }
  internal::slotPair r(internal::slotKind::kRoot, internal::kRootSlotAt, internal::kRootSlotSize);
  internal::slotPair w(internal::slotKind::kWal, internal::kWalSlotAt, kSlotSize);
  if (*n < kV2Region || parsed->kind != internal::fileKind::kMain || parsed->db != parsed->id ||
      !r.Take(region, 0, *f.keys, false) || !w.Take(region, 0, *f.keys, false)) {
    return std::unexpected(Damaged());
  }
  f.root = internal::DecodeRoot(r.fields());
  f.root_seq = r.seq();
  f.wal = internal::DecodeWal(w.fields());
  f.size = f.root.size;
  return f;
}

Error HotJournal() {
  return Error::String("sqlite3: sealed database: hot journal; open and close the database first");
}
Error WalWithFrames() {
  return Error::String(
      "sqlite3: sealed database: its WAL holds frames; open and close the database first");
}

// Removes a journal or WAL of version 1 beside the database when it holds
// nothing the database needs; refuses when it does.
Error ClearLogV1(const std::string& path, bool wal, const internal::keyBytes& master) {
  std::expected<int, Error> opened = sys::Open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (!opened) return opened.error().errnum() == ENOENT ? Error{} : opened.error();
  fdHolder f{*opened};
  std::array<uint8_t, kV1Region> region{};
  auto n = ReadFull(f.fd, region, 0);
  if (!n) return n.error();
  // Shorter than its header and slots, it was cut as it was created and
  // holds no record.
  if (*n == kV1Region) {
    auto parsed = internal::ParseHeader(std::span(region).first<kHeaderSize>());
    if (!parsed) return parsed.error();
    auto keys = fileKeys::New(master, parsed->id, 1);
    if (!keys) return keys.error();
    if (!internal::Equal((*keys)->check(), parsed->check)) return internal::WrongKey();
    if (!(*keys)->HeaderIntact(std::span(region).first<kHeaderSize>())) return Damaged();
    auto a = (*keys)->ReadSlotV1(
        std::span(region).subspan(internal::kV1SlotAt[0]).first<internal::kV1SlotSize>());
    auto b = (*keys)->ReadSlotV1(
        std::span(region).subspan(internal::kV1SlotAt[1]).first<internal::kV1SlotSize>());
    if (!a && !b) return Damaged();
    const int64_t size = (!b || (a && a->first > b->first) ? *a : *b).second;
    if (size > 0 && wal) return WalWithFrames();
    if (size > 0) {
      // SQLite's test for a hot journal: its first byte is not zero.
      std::vector<uint8_t> rec(internal::kV1RecordSize);
      std::vector<uint8_t> plain(kBlockSize);
      auto got = ReadFull(f.fd, rec, internal::kV1RecordsAt);
      if (!got) return got.error();
      if (*got < rec.size() || !(*keys)->OpenV1(0, rec, plain) || plain[0] != 0) {
        return HotJournal();
      }
    }
  }
  if (Error err = sys::Unlink(path); err && err.errnum() != ENOENT) return err;
  return {};
}

// Removes the journal or WAL of a version 2 database when the database
// needs nothing in it (format.cc, Binding): a journal in flight, or one of
// the present count with records, is refused; so is a WAL with a synced
// end, or the WAL W names with records.
Error ClearLog(const std::string& path, bool wal, const openedFile& db) {
  if (!wal && db.root.journal.gen != 0) return HotJournal();
  if (wal && db.wal.end != 0) return WalWithFrames();
  std::expected<int, Error> opened = sys::Open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (!opened) return opened.error().errnum() == ENOENT ? Error{} : opened.error();
  fdHolder f{*opened};
  vfs::Result<int64_t> size = sys::Size(f.fd);
  if (size.err) return size.err;
  std::array<uint8_t, internal::kGenSlotAt[1] + kSlotSize> region{};
  auto n = ReadFull(f.fd, region, 0);
  if (!n) return n.error();
  if (*n == region.size() && size.value > internal::kLogRecordsAt) {
    auto parsed = internal::ParseHeader(std::span(region).first<kHeaderSize>());
    if (!parsed) return parsed.error();
    auto keys = fileKeys::New(db.master, parsed->id);
    if (!keys) return keys.error();
    internal::slotPair g(internal::slotKind::kGen, internal::kGenSlotAt, kSlotSize);
    if (internal::Equal((*keys)->check(), parsed->check) && parsed->db == db.keys->id() &&
        (*keys)->HeaderIntact(std::span(region).first<kHeaderSize>()) &&
        g.Take(region, 0, **keys, false)) {
      const internal::genFields gen = internal::DecodeGen(g.fields());
      if (wal && db.wal.id == parsed->id && db.wal.gen == gen.gen) return WalWithFrames();
      if (!wal && gen.base == db.root.journals) return HotJournal();
    }
  }
  if (Error err = sys::Unlink(path); err && err.errnum() != ENOENT) return err;
  return {};
}

// Clears the way for the rekey file tmp. A file already there is a leftover
// of ours, of a Rekey of this database that stopped before its rename, when
// it is a regular file (not a link of any kind: one name, no symbolic link)
// owned by this process's user whose bytes begin as a sealed file does (or
// that is empty, cut as it was created); that one is removed. Anything else
// is refused and left alone: it may be someone's file placed, or linked, so
// that the rekey would write over it.
Error ClearRekeyFile(const std::string& tmp) {
  struct stat st {};
  if (lstat(tmp.c_str(), &st) != 0) return errno == ENOENT ? Error{} : sys::ErrnoError("lstat");
  bool ours = S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid == geteuid();
  if (ours && st.st_size > 0) {
    fdHolder f{sys::Open(tmp, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK).value_or(-1)};
    struct stat again {};
    ours = f.fd >= 0 && fstat(f.fd, &again) == 0 && again.st_ino == st.st_ino &&
           again.st_dev == st.st_dev;
    std::array<uint8_t, 16> head{};
    auto n = ours ? ReadFull(f.fd, head, 0) : std::expected<size_t, Error>(0);
    ours = ours && n.has_value() && *n > 0 && internal::StartsAsSealed(std::span(head).first(*n));
  }
  if (!ours) {
    return Error::String("sqlite3: sealed database: \"" + tmp +
                         "\" is in the way and is no leftover of a rekey; move it away first");
  }
  if (Error err = sys::Unlink(tmp); err && err.errnum() != ENOENT) return err;
  return {};
}

// The plain blocks of the old database fd, one after another.
class blockReader {
 public:
  blockReader(int fd, const openedFile& old) : fd_(fd), old_(old) {}

  // Block n (read in order from 0) into plain.
  Error Read(int64_t n, std::span<uint8_t> plain) {
    if (old_.version == 1) {
      auto got = ReadFull(fd_, record_, internal::kV1RecordsAt + n * internal::kV1RecordSize);
      if (!got) return got.error();
      if (*got < record_.size() || !old_.keys->OpenV1(n, record_, plain)) return Bad();
      return {};
    }
    const int64_t g = n / kGroupBlocks;
    if (g != group_) {
      if (Error err = leaf(g)) return err;
      group_ = g;
    }
    const blockEntry e =
        internal::DecodeEntry(leaf_.data() + kNodeEntriesAt + kEntrySize * (n % kGroupBlocks));
    if (e.counter == 0) {
      std::memset(plain.data(), 0, plain.size());
      return {};
    }
    auto got =
        ReadFull(fd_, std::span(sealed_).first(kBlockSize), internal::DataPage(n) * kBlockSize);
    if (!got) return got.error();
    if (*got == static_cast<size_t>(kBlockSize)) {
      if (old_.keys->OpenBlock(n, old_.keys->id(), e, sealed_, plain)) return {};
      uint8_t raw[kEntrySize];
      auto p = ReadFull(fd_, raw,
                        internal::PendingPage(g) * kBlockSize +
                            static_cast<int64_t>(kEntrySize) * (n % kGroupBlocks));
      if (!p) return p.error();
      const blockEntry pending = internal::DecodeEntry(raw);
      if (*p == kEntrySize && pending.counter > e.counter && pending.counter <= old_.root_seq + 1 &&
          old_.keys->OpenBlock(n, old_.keys->id(), pending, sealed_, plain)) {
        return {};
      }
    }
    return Bad();
  }

 private:
  static Error Bad() { return vfs::AsError(vfs::ErrorCode::IOERR_DATA); }

  // Leaf g of the tree R names, verified on the path from the top.
  Error leaf(int64_t g) {
    const int d = old_.root.depth;
    int64_t span = 1;
    for (int k = 0; k < d; ++k) span *= kFanout;
    if (g / span != 0) return Bad();
    nodeRef ref = old_.root.top;
    for (int k = d;; --k) {
      const int64_t index = g / span;
      if (ref.version == 0) {
        leaf_.fill(0);
        return {};
      }
      auto got = ReadFull(fd_, leaf_, internal::NodePage(k, index, ref.version) * kBlockSize);
      if (!got) return got.error();
      if (*got < leaf_.size() ||
          !old_.keys->NodeIntact(leaf_, ref, static_cast<uint8_t>(k), index)) {
        return Bad();
      }
      if (k == 0) return {};
      span /= kFanout;
      ref = internal::DecodeRef(leaf_.data() + kNodeEntriesAt + kRefSize * ((g / span) % kFanout));
    }
  }

  const int fd_;
  const openedFile& old_;
  int64_t group_ = -1;
  std::array<uint8_t, kBlockSize> leaf_{};
  std::vector<uint8_t> record_ = std::vector<uint8_t>(internal::kV1RecordSize);
  std::vector<uint8_t> sealed_ = std::vector<uint8_t>(kBlockSize + internal::kTagSize);
};

// Writes node page (level, index) with version 1 into out, entries already
// in place; its reference into ref.
Error WriteNode(int out, fileKeys& keys, std::array<uint8_t, kBlockSize>& page, int level,
                int64_t index, nodeRef& ref) {
  page[0] = level == 0 ? 1 : 2;
  page[1] = static_cast<uint8_t>(level);
  internal::Put64(page.data() + 8, static_cast<uint64_t>(index));
  internal::Put64(page.data() + 16, 1);
  if (Error err = keys.SealNode(page)) return err;
  ref.version = 1;
  std::memcpy(ref.mac.data(), page.data() + internal::kNodeMacAt, internal::kTagSize);
  return sys::WriteAt(out, page, internal::NodePage(level, index, 1) * kBlockSize);
}

// Writes the database of db (opened as old) into out, sealed under keys
// with the header of kdf, and syncs it.
Error WriteRekeyed(int db, int out, const openedFile& old, fileKeys& keys,
                   const internal::kdfInfo& kdf) {
  struct plainBlock {
    std::vector<uint8_t> bytes = std::vector<uint8_t>(kBlockSize);
    ~plainBlock() { internal::Wipe(bytes); }
  } wiped;
  std::vector<uint8_t>& plain = wiped.bytes;
  blockReader reader(db, old);
  const internal::dbId id = keys.id();
  const int64_t blocks = internal::BlocksFor(old.size);
  const int64_t groups = internal::GroupsFor(blocks);
  std::vector<uint8_t> pages(kGroupBlocks * kBlockSize);
  std::vector<uint8_t> sealed(kBlockSize + internal::kTagSize);
  std::vector<nodeRef> refs;  // of the level just written
  std::array<uint8_t, kBlockSize> page{};
  for (int64_t g = 0; g < groups; ++g) {
    page.fill(0);
    std::array<uint8_t, kBlockSize> pending{};
    const int64_t count = std::min(kGroupBlocks, blocks - g * kGroupBlocks);
    for (int64_t i = 0; i < count; ++i) {
      const int64_t n = g * kGroupBlocks + i;
      if (Error err = reader.Read(n, plain)) return err;
      blockEntry e;
      e.counter = 1;  // R's first sequence number
      if (Error err = keys.SealBlock(n, id, plain, e, sealed)) return err;
      std::memcpy(pages.data() + i * kBlockSize, sealed.data(), kBlockSize);
      internal::EncodeEntry(e, page.data() + kNodeEntriesAt + kEntrySize * i);
      internal::EncodeEntry(e, pending.data() + kEntrySize * i);
    }
    if (Error err = sys::WriteAt(out, std::span(pages).first(count * kBlockSize),
                                 internal::DataPage(g * kGroupBlocks) * kBlockSize)) {
      return err;
    }
    if (Error err = sys::WriteAt(out, pending, internal::PendingPage(g) * kBlockSize)) return err;
    refs.emplace_back();
    if (Error err = WriteNode(out, keys, page, 0, g, refs.back())) return err;
  }
  const int depth = internal::TreeDepth(groups);
  for (int level = 1; level <= depth; ++level) {
    std::vector<nodeRef> up;
    for (int64_t j = 0; j * kFanout < static_cast<int64_t>(refs.size()); ++j) {
      page.fill(0);
      for (int64_t c = 0; c < kFanout && j * kFanout + c < static_cast<int64_t>(refs.size()); ++c) {
        internal::EncodeRef(refs[j * kFanout + c], page.data() + kNodeEntriesAt + kRefSize * c);
      }
      up.emplace_back();
      if (Error err = WriteNode(out, keys, page, level, j, up.back())) return err;
    }
    refs = std::move(up);
  }

  internal::rootFields root;
  root.size = old.size;
  root.depth = depth;
  root.seals = static_cast<uint64_t>(blocks);  // each sealed once above
  if (!refs.empty()) root.top = refs[0];
  auto header = keys.Header(kdf, internal::fileKind::kMain, id);
  if (!header) return header.error();
  std::vector<uint8_t> first(kV2Region);  // the header's page and the slots' pages
  std::memcpy(first.data(), header->data(), kHeaderSize);
  internal::slotPair r(internal::slotKind::kRoot, internal::kRootSlotAt, internal::kRootSlotSize);
  internal::slotPair w(internal::slotKind::kWal, internal::kWalSlotAt, kSlotSize);
  if (Error err = r.First(keys, internal::Encode(root), first)) return err;
  if (Error err = w.First(keys, internal::Encode(internal::walFields{}), first)) return err;
  if (Error err = sys::WriteAt(out, first, 0)) return err;
  return sys::FullSync(out);
}

}  // namespace

Error Rekey(std::string_view path_view, const Secret& current, const Secret& next,
            const ScryptLimit& limit) {
  const std::string path(path_view);
  // Parameters the next open would refuse are refused before anything.
  if (next.is_passphrase()) {
    if (Error err = internal::CheckScrypt(next.params(), limit)) return err;
  }
  std::expected<int, Error> db_fd = sys::Open(path, O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (!db_fd) return db_fd.error();
  fdHolder db{*db_fd};
  if (Error err = sys::WriteLock(db.fd, internal::kPresenceByte, 1, kNoWait)) return err;
  if (Error err = sys::WriteLock(db.fd, kLockBytes, kLockLength, kNoWait)) return err;

  auto old = OpenSealed(db.fd, current, limit);
  if (!old) return old.error();
  if (old->version == 1) {
    if (Error err = ClearLogV1(path + "-journal", false, old->master)) return err;
    if (Error err = ClearLogV1(path + "-wal", true, old->master)) return err;
  } else {
    if (Error err = ClearLog(internal::JournalName(path), false, *old)) return err;
    if (Error err = ClearLog(internal::WalName(path), true, *old)) return err;
  }

  internal::fileId id;
  if (Error err = internal::SecureRandom(id)) return err;
  auto kdf = internal::NewKdf(next, limit);
  if (!kdf) return kdf.error();
  auto master = internal::MasterKey(next, *kdf);
  if (!master) return master.error();
  auto keys = fileKeys::New(*master, id);
  if (!keys) return keys.error();

  struct stat st {};
  if (fstat(db.fd, &st) != 0) return sys::ErrnoError("fstat");
  // Beside the database, so the rename stays in its directory; a new file
  // of its own (O_EXCL), never one a name already led to.
  const std::string tmp = path + "-rekey";
  if (Error err = ClearRekeyFile(tmp)) return err;
  std::expected<int, Error> out_fd =
      sys::Open(tmp, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, st.st_mode & 0777);
  if (!out_fd) return out_fd.error();
  fdHolder out{*out_fd};
  Error err = WriteRekeyed(db.fd, out.fd, *old, **keys, *kdf);
  if (!err) err = sys::Rename(tmp, path);
  if (err) {
    (void)sys::Unlink(tmp);
    return err;
  }
  return sys::SyncDirectory(path);
}

}  // namespace orvak::sealvfs
