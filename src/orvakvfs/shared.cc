// The VFS of shared in-memory databases: block files that every open of one
// name in the process shares, with SQLite's rollback-journal locks between
// the opens.
//
// Every connection owns its engine, so two connections of one in-memory
// database cannot share a page cache as SQLite's shared cache does. They
// share the file instead, as two connections share a database on disk: the
// driver opens a shared in-memory database (see Conn::Open) as a file of
// this VFS, each connection through its own engine, and the files' locks
// keep their transactions apart.
//
// Names. A name denotes one sharedFile from its first open, which makes it
// empty, until it is dropped: a main database when the last handle of it
// closes, and with it every file whose name is the database's name, "-" and
// more (its journal, super-journals); any other file when it is deleted, or
// at its last close while no database it belongs to is open. So a database
// lives while a connection has it open, and a journal that an I/O error
// left behind stays for the next connection to roll back, as on a disk, but
// never outlives its database. Delete drops a name at once; handles still
// open keep the file they have, as on POSIX. A nameless open makes a
// private file.
//
// Locks. Each handle holds one of SQLite's levels, and the file keeps the
// highest level any handle holds and how many hold SHARED or more. The rules
// are those of SQLite's unix VFS between the connections of one process:
//   1. A handle gets SHARED unless another holds PENDING or EXCLUSIVE.
//   2. A handle gets RESERVED, PENDING or EXCLUSIVE only while no other
//      holds more than SHARED; so at most one handle is above SHARED, and
//      the file's level is that handle's (or SHARED, or NONE).
//   3. EXCLUSIVE passes through PENDING, which keeps new SHARED locks out:
//      a request that finds other SHARED holders fails with BUSY and leaves
//      the handle PENDING, and a later request succeeds once they are gone.
//   4. The file's count of SHARED holders includes the handle above SHARED.
// A conflict answers BUSY at once; the engine's busy handler waits and asks
// again. The files have no shared memory, so write-ahead logging needs
// exclusive locking mode, as for any file of a block VFS.
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "base/fault.h"
#include "orvak/orvakvfs/orvakvfs.h"
#include "orvakvfs/orvakvfs_internal.h"

#define GUARDED_BY(x)  // documents the lock that guards a member

namespace orvak::orvakvfs::internal {
namespace {

using vfs::AccessFlag;
using vfs::DeviceCharacteristic;
using vfs::File;
using vfs::LockLevel;
using vfs::OpenFlag;
using vfs::Result;
using vfs::SyncFlag;

// One named file: its bytes, and the locks its handles hold.
struct sharedFile {
  explicit sharedFile(std::unique_ptr<File> b) : bytes(std::move(b)) {}

  const std::unique_ptr<File> bytes;  // a plain block file, with a mutex of its own
  std::mutex mu;
  LockLevel level GUARDED_BY(mu) = LockLevel::NONE;  // the highest level held
  int shared GUARDED_BY(mu) = 0;                     // handles at SHARED or above
};

// The names, shared by the VFS and every handle it opened.
struct sharedNames {
  std::mutex mu;
  struct entry {
    std::shared_ptr<sharedFile> file;
    int handles = 0;
    bool main_db = false;  // opened as a main database
  };
  std::unordered_map<std::string, entry> files GUARDED_BY(mu);

  // The close of one handle of file, opened under name.
  void Release(const std::string& name, const sharedFile* file) {
    std::lock_guard lock(mu);
    auto it = files.find(name);
    // A deleted name may have been made again: that file is another one.
    if (it == files.end() || it->second.file.get() != file) return;
    if (--it->second.handles > 0) return;
    if (!it->second.main_db) {
      if (!openDatabaseOf(name)) files.erase(it);
      return;
    }
    files.erase(it);
    const std::string prefix = name + "-";
    std::erase_if(
        files, [&](const auto& e) { return e.second.handles == 0 && e.first.starts_with(prefix); });
  }

 private:
  // Whether a main database that name belongs to is open (mu held).
  bool openDatabaseOf(const std::string& name) {
    for (const auto& [db, e] : files) {
      if (e.main_db && e.handles > 0 && name.size() > db.size() && name[db.size()] == '-' &&
          name.starts_with(db)) {
        return true;
      }
    }
    return false;
  }
};

class sharedHandle final : public File, public vfs::FileFixedAnswers, public vfs::FileLockState {
 public:
  sharedHandle(std::shared_ptr<sharedNames> names, std::string name,
               std::shared_ptr<sharedFile> file)
      : names_(std::move(names)), name_(std::move(name)), file_(std::move(file)) {}
  ~sharedHandle() override { (void)Close(); }

  Error Close() override {
    if (closed_) return {};
    closed_ = true;
    (void)Unlock(LockLevel::NONE);
    names_->Release(name_, file_.get());
    return {};
  }

  Result<size_t> ReadAt(std::span<uint8_t> buf, int64_t offset) override {
    return file_->bytes->ReadAt(buf, offset);
  }
  Error WriteAt(std::span<const uint8_t> buf, int64_t offset) override {
    return file_->bytes->WriteAt(buf, offset);
  }
  Error Truncate(int64_t size) override { return file_->bytes->Truncate(size); }
  Error Sync(SyncFlag) override { return {}; }
  Result<int64_t> Size() override { return file_->bytes->Size(); }

  Error Lock(LockLevel want) override {
    sharedFile& f = *file_;
    std::lock_guard lock(f.mu);
    if (level_ >= want) return {};
    // Rules 1 and 2: another handle above SHARED is the file's level.
    if (f.level != level_ && (f.level >= LockLevel::PENDING || want > LockLevel::SHARED)) {
      return vfs::AsError(vfs::ErrorCode::BUSY);
    }
    if (want == LockLevel::SHARED) {
      ++f.shared;
      level_ = LockLevel::SHARED;
      if (f.level < LockLevel::SHARED) f.level = LockLevel::SHARED;
      return {};
    }
    // The engine asks for more than SHARED only while it holds SHARED.
    orvak::internal::Check(level_ >= LockLevel::SHARED);
    if (want == LockLevel::RESERVED) {
      level_ = f.level = LockLevel::RESERVED;
      return {};
    }
    // Rule 3.
    level_ = f.level = LockLevel::PENDING;
    if (f.shared > 1) return vfs::AsError(vfs::ErrorCode::BUSY);
    level_ = f.level = want;
    return {};
  }

  Error Unlock(LockLevel want) override {
    sharedFile& f = *file_;
    std::lock_guard lock(f.mu);
    if (level_ <= want) return {};
    // Rule 2: this handle was the one above SHARED.
    if (level_ > LockLevel::SHARED) level_ = f.level = LockLevel::SHARED;
    if (want == LockLevel::NONE) {
      level_ = LockLevel::NONE;
      if (--f.shared == 0) f.level = LockLevel::NONE;
    }
    return {};
  }

  Result<bool> CheckReservedLock() override {
    std::lock_guard lock(file_->mu);
    return {file_->level > LockLevel::SHARED, {}};
  }

  // Asked only by the LOCKSTATE file control, which orvak's API does not send.
  LockLevel LockState() override {
    std::lock_guard lock(file_->mu);
    return level_;
  }

  int SectorSize() override { return file_->bytes->SectorSize(); }
  DeviceCharacteristic DeviceCharacteristics() override {
    return file_->bytes->DeviceCharacteristics();
  }
  // Other handles change the file and hold locks, and journals are left for
  // them to find: only the geometry is fixed.
  vfs::FixedAnswers Fixed() override { return {.fixed_geometry = true}; }

 private:
  const std::shared_ptr<sharedNames> names_;
  const std::string name_;
  const std::shared_ptr<sharedFile> file_;
  LockLevel level_ GUARDED_BY(file_->mu) = LockLevel::NONE;
  bool closed_ = false;
};

class sharedVFS final : public vfs::VFS {
 public:
  std::expected<vfs::Opened, Error> Open(std::string_view name, OpenFlag flags) override {
    if (name.empty()) {
      auto file = NewBlockFile(false);
      if (!file) return std::unexpected(file.error());
      return vfs::Opened{std::move(*file), flags};
    }
    std::lock_guard lock(names_->mu);
    sharedNames::entry& e = names_->files[std::string(name)];
    if (!e.file) {
      auto bytes = NewBlockFile(false);
      if (!bytes) {  // never: without a cipher it cannot fail
        names_->files.erase(std::string(name));
        return std::unexpected(bytes.error());
      }
      e.file = std::make_shared<sharedFile>(std::move(*bytes));
    }
    ++e.handles;
    if (vfs::Has(flags, OpenFlag::MAIN_DB)) e.main_db = true;
    return vfs::Opened{std::make_unique<sharedHandle>(names_, std::string(name), e.file), flags};
  }

  Error Delete(std::string_view name, bool) override {
    std::lock_guard lock(names_->mu);
    names_->files.erase(std::string(name));
    return {};
  }

  Result<bool> Access(std::string_view name, AccessFlag) override {
    std::lock_guard lock(names_->mu);
    return {names_->files.contains(std::string(name)), {}};
  }

  Result<std::string> FullPathname(std::string_view name) override {
    return {std::string(name), {}};
  }

 private:
  const std::shared_ptr<sharedNames> names_ = std::make_shared<sharedNames>();
};

}  // namespace
}  // namespace orvak::orvakvfs::internal

namespace orvak::orvakvfs {

void RegisterSharedMemory() {
  static std::once_flag once;
  std::call_once(once,
                 [] { vfs::Register(kSharedMemoryVFS, std::make_shared<internal::sharedVFS>()); });
}

}  // namespace orvak::orvakvfs
