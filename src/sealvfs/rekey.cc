// Rekey: a sealed database rewritten under a new secret.
//
// The new database is written block by block beside the old one, as
// "<path>-rekey", under a new file identifier and new keys (and, for a
// passphrase, a new salt), synced, and renamed over the old file; the
// directory is synced after. The "-rekey" file is always a new one
// (O_EXCL): a crash before the rename leaves the old database and a stale
// "-rekey" file, which the next Rekey removes first if it is a leftover of
// its own (ClearRekeyFile) and refuses to touch otherwise; after it, the
// new one. A Rekey that fails removes the file it made. Nothing else may
// have the database open meanwhile, which the presence lock (sealvfs.cc)
// shows: Rekey holds it write-locked from before the first read until after
// the rename, and takes SQLite's own lock bytes as an EXCLUSIVE lock would,
// so plain openers keep out as well.
//
// The journal and WAL are sealed under the old key too, so they must hold
// nothing the database still needs: a hot journal or a WAL with frames is
// refused (opening and closing the database rolls back the one and
// checkpoints the other), and an empty or cold one is removed.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <openssl/crypto.h>
#include <sys/stat.h>

#include "orvak/sealvfs/sealvfs.h"
#include "orvak/vfs/vfs.h"
#include "sealvfs/format.h"
#include "sealvfs/sealed_file.h"
#include "sys/file_io.h"
#include "sys/ofd_lock.h"

namespace orvak::sealvfs {
namespace {

using internal::fileKeys;
using internal::kBlockSize;
using internal::kHeaderSize;
using internal::kRecordSize;
using internal::kSlotAt;
using internal::kSlotSize;

constexpr int64_t kLockBytes = 0x40000000;  // PENDING, RESERVED and the shared range
constexpr int64_t kLockLength = 512;
constexpr size_t kHeaderRegion = kSlotAt[1] + kSlotSize;
constexpr int64_t kBatch = 64;  // blocks per write of the new file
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

// An opened sealed file: its master key, keys and logical size.
struct openedFile {
  internal::keyBytes master;
  std::unique_ptr<fileKeys> keys;
  internal::kdfInfo kdf;
  int64_t size = 0;
};

// Reads the header and size of the sealed file fd, under secret (for the
// database, paying scrypt within limit) or under the master key (for its
// journal and WAL).
std::expected<openedFile, Error> OpenSealed(int fd, const Secret* secret,
                                            const internal::keyBytes* master,
                                            const ScryptLimit& limit = {}) {
  std::array<uint8_t, kHeaderRegion> region{};
  auto n = ReadFull(fd, region, 0);
  if (!n) return std::unexpected(n.error());
  if (*n < kHeaderRegion) return std::unexpected(internal::DamagedHeader());
  auto parsed = internal::ParseHeader(std::span(region).first<kHeaderSize>());
  if (!parsed) return std::unexpected(parsed.error());
  internal::keyBytes key;
  if (secret != nullptr) {
    if (Error err = internal::CheckKdf(parsed->kdf, limit)) return std::unexpected(err);
    auto k = internal::MasterKey(*secret, parsed->kdf);
    if (!k) return std::unexpected(k.error());
    key = *k;
  } else {
    key = *master;
  }
  auto keys = fileKeys::New(key, parsed->id);
  if (!keys) return std::unexpected(keys.error());
  if (!internal::Equal((*keys)->check(), parsed->check))
    return std::unexpected(internal::WrongKey());
  if (!(*keys)->HeaderIntact(std::span(region).first<kHeaderSize>())) {
    return std::unexpected(internal::DamagedHeader());
  }
  auto a = (*keys)->ReadSlot(std::span(region).subspan(kSlotAt[0]).first<kSlotSize>());
  auto b = (*keys)->ReadSlot(std::span(region).subspan(kSlotAt[1]).first<kSlotSize>());
  if (!a && !b) return std::unexpected(internal::DamagedHeader());
  const auto& best = !b || (a && a->first > b->first) ? *a : *b;
  return openedFile{key, std::move(*keys), parsed->kdf, best.second};
}

// Removes the journal or WAL beside the database when it holds nothing the
// database needs; refuses when it does.
Error ClearLog(const std::string& path, bool wal, const internal::keyBytes& master) {
  std::expected<int, Error> opened_fd = sys::Open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (!opened_fd) return opened_fd.error().errnum() == ENOENT ? Error{} : opened_fd.error();
  fdHolder f{*opened_fd};
  vfs::Result<int64_t> size = sys::Size(f.fd);
  if (size.err) return size.err;
  bool needed = false;
  // Shorter than its header and slots, it was cut as it was created and
  // holds no record.
  if (size.value >= static_cast<int64_t>(kHeaderRegion)) {
    auto opened = OpenSealed(f.fd, nullptr, &master);
    if (!opened) return opened.error();
    if (opened->size > 0 && wal) needed = true;
    if (opened->size > 0 && !wal) {
      // SQLite's test for a hot journal: its first byte is not zero. A
      // first record that the file's end cuts short is a torn tail, which
      // the sealed file reads as zeros: no hot journal to the engine, which
      // neither plays it back nor removes it, so opening and closing the
      // database would never clear a refusal.
      std::vector<uint8_t> rec(kRecordSize);
      std::vector<uint8_t> plain(kBlockSize);
      auto n = ReadFull(f.fd, rec, internal::RecordAt(0));
      if (!n) return n.error();
      needed = *n == rec.size() && (!opened->keys->Open(0, rec, plain) || plain[0] != 0);
    }
  }
  if (needed) {
    return Error::String(wal ? "sqlite3: sealed database: its WAL holds frames; open and close "
                               "the database first"
                             : "sqlite3: sealed database: hot journal; open and close the "
                               "database first");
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

// Writes the database of db (opened as old) into out, sealed under keys
// with the header of kdf, and syncs it.
Error WriteRekeyed(int db, int out, const openedFile& old, fileKeys& keys,
                   const internal::kdfInfo& kdf) {
  std::array<uint8_t, kHeaderRegion> region{};
  auto header = keys.Header(kdf);
  if (!header) return header.error();
  auto slot = keys.Slot(1, old.size);
  if (!slot) return slot.error();
  std::memcpy(region.data(), header->data(), kHeaderSize);
  std::memcpy(region.data() + kSlotAt[1], slot->data(), kSlotSize);
  if (Error err = sys::WriteAt(out, region, 0)) return err;

  const int64_t blocks = internal::BlocksFor(old.size);
  std::vector<uint8_t> recs(kBatch * kRecordSize);
  struct plainBlock {
    std::vector<uint8_t> bytes = std::vector<uint8_t>(kBlockSize);
    ~plainBlock() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
  } wiped;
  std::vector<uint8_t>& plain = wiped.bytes;
  for (int64_t b = 0; b < blocks; b += kBatch) {
    const int64_t count = std::min(kBatch, blocks - b);
    const std::span<uint8_t> batch(recs.data(), static_cast<size_t>(count * kRecordSize));
    auto n = ReadFull(db, batch, internal::RecordAt(b));
    if (!n) return n.error();
    if (*n < batch.size()) return vfs::AsError(vfs::ErrorCode::IOERR_DATA);
    for (int64_t i = 0; i < count; ++i) {
      const std::span<uint8_t> rec =
          batch.subspan(static_cast<size_t>(i * kRecordSize), kRecordSize);
      if (!old.keys->Open(b + i, rec, plain)) return vfs::AsError(vfs::ErrorCode::IOERR_DATA);
      if (Error err = keys.Seal(b + i, plain, rec)) return err;
    }
    if (Error err = sys::WriteAt(out, batch, internal::RecordAt(b))) return err;
  }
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

  auto old = OpenSealed(db.fd, &current, nullptr, limit);
  if (!old) return old.error();
  if (Error err = ClearLog(path + "-journal", false, old->master)) return err;
  if (Error err = ClearLog(path + "-wal", true, old->master)) return err;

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
