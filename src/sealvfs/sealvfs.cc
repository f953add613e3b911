// The sealed VFS: opens every file through its inner VFS (Options::inner_vfs,
// the operating-system VFS by default) and wraps it in a sealed file
// (sealed_file.h) of the kind its open flags name.
//
//   main database       sealed under the database's key (from the provider)
//   rollback journal    sealed under the key of its database, found by the
//   WAL                 database's path in the table of open databases, and
//                       kept on disk as "<db>-journal-sealed" and
//                       "<db>-wal-sealed", names SQLite never looks for: a
//                       program without this VFS that opens the database
//                       neither plays them back nor deletes them
//   super-journal       plain: it holds only the names of journals
//   temporary files     sealed under a random key of their own, forgotten
//                       when they close, as they are deleted then
//
// The WAL index (the engine's shared memory) holds page numbers and
// checksums of plain pages, so it is not kept beside the database but in
// /dev/shm/orvak-sealed-<uid>/<hash of the database's path>-shm, in a
// folder of mode 0700 that this user owns: the processes of one user on one
// machine share it, and nobody who can only reach the database's files can
// read or change it. Without such a folder there is no shared memory, and
// the engine then takes WAL mode only with exclusive locking.
//
// A main database also gets a presence lock: a read lock on one byte past
// SQLite's lock bytes, on a descriptor of its own, held while the file is
// open. Rekey write-locks that byte, so it can tell that nobody has the
// database open, and an open that finds it write-locked is refused instead
// of reading a file that is about to be replaced. The lock is taken before
// the check that the path still leads to the file the OS VFS opened, so a
// Rekey that renamed a new file into place just before is noticed and the
// open starts over on the new file.
#include "orvak/sealvfs/sealvfs.h"

#include <fcntl.h>

#include <array>
#include <cstring>
#include <string>

#include <sys/stat.h>

#include "orvak/vfs/vfs.h"
#include "sealvfs/sealed_file.h"
#include "sealvfs/secure_memory.h"
#include "sys/file_io.h"
#include "sys/ofd_lock.h"

namespace orvak::sealvfs {

Secret::Secret(std::span<const uint8_t> bytes, bool passphrase, ScryptParams params)
    : passphrase_(passphrase), params_(params) {
  Assign(bytes);
}

Secret Secret::Key(std::span<const uint8_t, kKeySize> key) { return Secret(key, false, {}); }

std::optional<Secret> Secret::HexKey(std::string_view hex) {
  constexpr std::string_view kBlanks = " \t\r\n\f\v";
  const size_t first = hex.find_first_not_of(kBlanks);
  hex = first == std::string_view::npos
            ? std::string_view()
            : hex.substr(first, hex.find_last_not_of(kBlanks) + 1 - first);
  auto digit = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::array<uint8_t, kKeySize> key{};
  bool ok = hex.size() == 2 * key.size();
  for (size_t i = 0; ok && i < key.size(); ++i) {
    const int hi = digit(hex[2 * i]), lo = digit(hex[2 * i + 1]);
    ok = hi >= 0 && lo >= 0;
    key[i] = ok ? static_cast<uint8_t>(hi * 16 + lo) : 0;
  }
  std::optional<Secret> secret;
  if (ok) secret = Key(key);
  explicit_bzero(key.data(), key.size());
  return secret;
}

Secret Secret::Passphrase(std::string_view passphrase, ScryptParams params) {
  return Secret(std::span(reinterpret_cast<const uint8_t*>(passphrase.data()), passphrase.size()),
                true, params);
}

Secret::Secret(const Secret& other) : passphrase_(other.passphrase_), params_(other.params_) {
  Assign(other.bytes());
}

Secret& Secret::operator=(const Secret& other) {
  if (this != &other) {
    Wipe();
    Assign(other.bytes());
    passphrase_ = other.passphrase_;
    params_ = other.params_;
  }
  return *this;
}

Secret::~Secret() { Wipe(); }

void Secret::Assign(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return;
  data_ = static_cast<uint8_t*>(internal::SecureAlloc(bytes.size()));
  std::memcpy(data_, bytes.data(), bytes.size());
  size_ = bytes.size();
}

void Secret::Wipe() {
  internal::SecureFree(data_, size_);  // wipes
  data_ = nullptr;
  size_ = 0;
}

namespace internal {
namespace {

using vfs::OpenFlag;

constexpr int kOpenAttempts = 5;
constexpr sys::LockTimeout kNoWait{0};

// The folder of this user's WAL indexes, made when missing; empty when it
// cannot be had as a folder of this user's that nobody else may enter.
std::string IndexFolder() {
  const std::string dir = "/dev/shm/orvak-sealed-" + std::to_string(geteuid());
  (void)mkdir(dir.c_str(), 0700);
  struct stat st {};
  if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() ||
      (st.st_mode & 077) != 0) {
    return "";
  }
  return dir;
}

// The name whose "-shm" file holds the WAL index of the database at path.
std::string IndexName(const std::string& dir, const std::string& path) {
  const std::array<uint8_t, 32> hash =
      Sha256(std::span(reinterpret_cast<const uint8_t*>(path.data()), path.size()));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string name = dir + "/";
  for (size_t i = 0; i < 16; ++i) {
    name += kHex[hash[i] >> 4];
    name += kHex[hash[i] & 15];
  }
  return name;
}

// The database whose journal (or WAL) name is, when one is open here.
std::string DatabaseOf(std::string_view name, std::string_view suffix, keyTable& table) {
  if (!name.ends_with(suffix)) return "";
  std::string db(name.substr(0, name.size() - suffix.size()));
  return table.Known(db) ? db : "";
}

class sealedVFS final : public vfs::VFS, public vfs::VFSFilename {
 public:
  sealedVFS(KeyProvider provider, const Options& options)
      : provider_(std::move(provider)), options_(options), table_(std::make_shared<keyTable>()) {}

  std::expected<vfs::Opened, Error> Open(std::string_view name, OpenFlag flags) override {
    if (!name.empty()) return std::unexpected(vfs::AsError(vfs::ErrorCode::CANTOPEN));
    return OpenFilename(vfs::Filename(), flags);
  }

  std::expected<vfs::Opened, Error> OpenFilename(const vfs::Filename& name,
                                                 OpenFlag flags) override {
    if (name && Has(flags, OpenFlag::MAIN_DB)) return openMain(name, flags);
    if (name && Has(flags, OpenFlag::SUPER_JOURNAL)) return openInner(name, flags);
    sealedOpen open;
    open.table = table_;
    if (name && (Has(flags, OpenFlag::MAIN_JOURNAL) || Has(flags, OpenFlag::WAL))) {
      const bool wal = Has(flags, OpenFlag::WAL);
      const std::string db = name.Database();
      open.kind = wal ? fileKind::kWal : fileKind::kJournal;
      open.key = table_->Find(db);
      // Never from the engine, which opens a journal or WAL only for its
      // open database.
      if (open.key == nullptr) {
        return std::unexpected(
            Error::String("sqlite3: sealed database: journal without its open database"));
      }
      std::shared_ptr<vfs::VFS> in = inner();
      if (in == nullptr) return std::unexpected(noInner());
      auto inner = in->Open(wal ? WalName(db) : JournalName(db), flags);
      if (!inner) return inner;
      open.inner = std::move(inner->file);
      flags = inner->flags;
      open.path = db;
      open.hint = table_->Hint(db);
      open.writable = Has(flags, OpenFlag::READWRITE);
      open.open_db = [db, in]() -> std::expected<std::unique_ptr<vfs::File>, Error> {
        auto f = in->Open(db, OpenFlag::READWRITE | OpenFlag::MAIN_DB);
        if (!f) return std::unexpected(f.error());
        return std::move(f->file);
      };
      auto file = NewSealedLog(std::move(open));
      if (!file) return std::unexpected(file.error());
      return vfs::Opened{std::move(*file), flags};
    }
    auto inner = openInner(name, flags);
    if (!inner) return inner;
    open.inner = std::move(inner->file);
    open.kind = fileKind::kTemp;
    auto key = std::make_shared<dbKey>();
    if (Error err = SecureRandom(key->master.b)) {  // a kernel without getrandom
      (void)open.inner->Close();
      return std::unexpected(err);
    }
    open.key = key;
    auto file = NewSealedTemp(std::move(open));
    if (!file) return std::unexpected(file.error());
    return vfs::Opened{std::move(*file), inner->flags};
  }

  // A journal's removal ends its transaction, a WAL's its frames: the
  // database says so (R, W) before the file goes.
  Error Delete(std::string_view name, bool sync_dir) override {
    std::shared_ptr<vfs::VFS> in = inner();
    if (in == nullptr) return noInner();
    if (std::string db = DatabaseOf(name, "-journal", *table_); !db.empty()) {
      if (dbWriter* writer = table_->Writer(db)) {
        if (Error err = writer->JournalFinished()) return err;
      }
      return in->Delete(JournalName(db), sync_dir);
    }
    if (std::string db = DatabaseOf(name, "-wal", *table_); !db.empty()) {
      if (dbWriter* writer = table_->Writer(db)) {
        if (Error err = writer->WalGone()) return err;
      }
      return in->Delete(WalName(db), sync_dir);
    }
    return in->Delete(name, sync_dir);
  }
  vfs::Result<bool> Access(std::string_view name, vfs::AccessFlag flag) override {
    std::shared_ptr<vfs::VFS> in = inner();
    if (in == nullptr) return {false, noInner()};
    if (std::string db = DatabaseOf(name, "-journal", *table_); !db.empty()) {
      return in->Access(JournalName(db), flag);
    }
    if (std::string db = DatabaseOf(name, "-wal", *table_); !db.empty()) {
      return in->Access(WalName(db), flag);
    }
    return in->Access(name, flag);
  }
  vfs::Result<std::string> FullPathname(std::string_view name) override {
    std::shared_ptr<vfs::VFS> in = inner();
    if (in == nullptr) return {{}, noInner()};
    return in->FullPathname(name);
  }

 private:
  std::shared_ptr<vfs::VFS> inner() const { return vfs::Find(options_.inner_vfs); }
  Error noInner() const {
    return Error::String("sqlite3: sealed database: no VFS named " + options_.inner_vfs);
  }

  std::expected<vfs::Opened, Error> openInner(const vfs::Filename& name, OpenFlag flags) const {
    std::shared_ptr<vfs::VFS> in = inner();
    if (in == nullptr) return std::unexpected(noInner());
    if (auto* vf = dynamic_cast<vfs::VFSFilename*>(in.get())) return vf->OpenFilename(name, flags);
    return in->Open(name.String(), flags);
  }

  std::expected<vfs::Opened, Error> openMain(const vfs::Filename& name, OpenFlag flags) {
    const std::string path = name.String();
    std::expected<Secret, Error> secret = provider_(path);
    if (!secret) return std::unexpected(secret.error());
    for (int attempt = 0;; ++attempt) {
      auto inner = openInner(name, flags);
      if (!inner) return inner;
      std::expected<int, Error> presence = sys::Open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
      const int fd = presence.value_or(-1);
      Error err = presence ? sys::ReadLock(fd, kPresenceByte, 1, kNoWait, vfs::ErrorCode::CANTOPEN)
                           : presence.error();
      bool moved = false;
      if (!err) {
        if (auto* hm = dynamic_cast<vfs::FileHasMoved*>(inner->file.get())) {
          vfs::Result<bool> r = hm->HasMoved();
          err = r.err;
          moved = r.value;
        }
      }
      // The file was renamed or replaced between the open and the lock: a
      // race with another process, which no test provokes.
      if (err || moved) {
        if (fd >= 0) (void)sys::Close(fd);
        (void)inner->file->Close();
        if (err) return std::unexpected(err);
        if (attempt + 1 < kOpenAttempts) continue;
        return std::unexpected(vfs::AsError(vfs::ErrorCode::BUSY));
      }
      sealedOpen open;
      open.inner = std::move(inner->file);
      open.vfs = this->inner();
      open.kind = fileKind::kMain;
      open.secret = *secret;
      open.limit = options_.scrypt_limit;
      open.table = table_;
      open.path = path;
      open.presence_fd = fd;
      std::array<uint8_t, kHeaderSize> head{};
      vfs::Result<size_t> r = open.inner->ReadAt(head, 0);
      if (r.err && r.err.kind() != Error::Kind::kEndOfFile) {
        (void)open.inner->Close();
        (void)sys::Close(fd);
        return std::unexpected(r.err);
      }
      if (VersionOf(std::span(head).first(r.value)) == 1) return openLegacy(std::move(open), flags);
      open.on_open = options_.on_open;
      if (const std::string dir = IndexFolder(); !dir.empty()) {
        // The WAL index's "-shm" file comes with a main file of that name,
        // which nothing else uses.
        const std::string holder = IndexName(dir, path);
        auto f = open.vfs->Open(holder, OpenFlag::READWRITE | OpenFlag::CREATE | OpenFlag::MAIN_DB);
        if (f) {
          open.shm_holder = std::move(f->file);
          (void)open.vfs->Delete(holder, false);
          open.hint = sharedHint::Open(holder + "-seal");
        }
      }
      auto file = NewSealedDb(std::move(open));
      if (!file) return std::unexpected(file.error());
      return vfs::Opened{std::move(*file), flags};
    }
  }

  // A database of format version 1: read only, and refused while a journal
  // or WAL of that version lies beside it, which only a build that writes
  // version 1 can play back.
  std::expected<vfs::Opened, Error> openLegacy(sealedOpen open, OpenFlag flags) {
    for (const char* suffix : {"-journal", "-wal"}) {
      vfs::Result<bool> there = open.vfs->Access(open.path + suffix, vfs::AccessFlag::EXISTS);
      if (there.err || there.value) {
        (void)open.inner->Close();
        if (open.presence_fd >= 0) (void)sys::Close(open.presence_fd);
        if (there.err) return std::unexpected(there.err);
        return std::unexpected(
            Error::String(std::string("sqlite3: sealed database: format version 1 with a ") +
                          (suffix[1] == 'j' ? "journal" : "WAL") +
                          " beside it, which only a build that writes version 1 plays back"));
      }
    }
    auto file = NewLegacyDb(std::move(open));
    if (!file) return std::unexpected(file.error());
    flags = (flags & ~(OpenFlag::READWRITE | OpenFlag::CREATE)) | OpenFlag::READONLY;
    return vfs::Opened{std::move(*file), flags};
  }

  const KeyProvider provider_;
  const Options options_;
  const std::shared_ptr<keyTable> table_;
};

}  // namespace
}  // namespace internal

void Register(std::string_view name, KeyProvider provider, const Options& options) {
  vfs::Register(name, std::make_shared<internal::sealedVFS>(std::move(provider), options));
}

}  // namespace orvak::sealvfs
