// The sealed VFS: opens every file through its inner VFS (Options::inner_vfs,
// the operating-system VFS by default) and wraps it in a sealedFile
// (sealed_file.h) of the kind its open flags name.
//
//   main database       sealed under the database's key (from the provider)
//   rollback journal    sealed under the key of its database, found by the
//   WAL                 database's path in the table of open databases
//   super-journal       plain: it holds only the names of journals
//   temporary files     sealed under a random key of their own, forgotten
//                       when they close, as they are deleted then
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
    auto inner = openInner(name, flags);
    if (!inner) return inner;
    if (name && Has(flags, OpenFlag::SUPER_JOURNAL)) return inner;
    sealedOpen open;
    open.inner = std::move(inner->file);
    open.table = table_;
    if (name && (Has(flags, OpenFlag::MAIN_JOURNAL) || Has(flags, OpenFlag::WAL))) {
      open.kind = Has(flags, OpenFlag::WAL) ? fileKind::kWal : fileKind::kJournal;
      open.key = table_->Find(name.Database());
      // Never from the engine, which opens a journal or WAL only for its
      // open database.
      if (open.key == nullptr) {
        (void)open.inner->Close();
        return std::unexpected(
            Error::String("sqlite3: sealed database: journal without its open database"));
      }
    } else {
      open.kind = fileKind::kTemp;
      auto key = std::make_shared<dbKey>();
      if (Error err = SecureRandom(key->master.b)) {  // a kernel without getrandom
        (void)open.inner->Close();
        return std::unexpected(err);
      }
      open.key = key;
    }
    auto file = NewSealedFile(std::move(open));
    if (!file) return std::unexpected(file.error());
    return vfs::Opened{std::move(*file), flags};
  }

  Error Delete(std::string_view name, bool sync_dir) override {
    std::shared_ptr<vfs::VFS> in = inner();
    return in != nullptr ? in->Delete(name, sync_dir) : noInner();
  }
  vfs::Result<bool> Access(std::string_view name, vfs::AccessFlag flag) override {
    std::shared_ptr<vfs::VFS> in = inner();
    if (in == nullptr) return {false, noInner()};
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
      open.kind = fileKind::kMain;
      open.secret = *secret;
      open.limit = options_.scrypt_limit;
      open.table = table_;
      open.path = path;
      open.presence_fd = fd;
      auto file = NewSealedFile(std::move(open));
      if (!file) return std::unexpected(file.error());
      return vfs::Opened{std::move(*file), flags};
    }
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
