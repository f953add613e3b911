// vfsOS, the operating-system VFS: databases, journals and WALs as ordinary
// files of a POSIX file system. This file holds the VFS-level operations
// (names, open, delete, access) and the name and mode routines under them;
// the open file is vfsFile (file.h).
//
// Names. The engine opens a database under the name FullPathname gives it,
// and derives the journal, WAL and "-shm" names from that. FullPathname
// therefore resolves every symbolic link on the way to the file, the file
// itself included when it is a link: all connections then agree on one name
// and one set of journal files, wherever they came from. Only a final
// element that does not exist yet is kept as it is. Files are then opened
// with O_NOFOLLOW, so a link swapped in after the name was resolved is
// refused rather than followed.
//
// A file that may be read but not written (mode 0444, a read-only mount)
// opens read-only when read-write was asked for, as with SQLite's own VFS;
// the returned flags say so and the engine then refuses to write.
//
// Temporary files (opened without a name) are "<random>.db" under the
// directory a layer above imposes (vfs/temp_dir.h: the C API's
// sqlite3_temp_directory), else SQLITE_TMPDIR, else TMPDIR, else /tmp, created exclusively with
// mode 0600; the engine opens them delete-on-close, so they leave the directory at once and live on
// only through the descriptor.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <deque>
#include <string>
#include <vector>

#include <sys/random.h>
#include <sys/stat.h>

#include "osvfs/file.h"
#include "osvfs/os.h"
#include "osvfs/shm.h"
#include "sys/file_io.h"
#include "vfs/registry.h"
#include "vfs/temp_dir.h"

namespace orvak::vfs::internal {
namespace {

constexpr int kMaxLinks = 255;
constexpr int kTempAttempts = 100;

std::vector<std::string> SplitPath(std::string_view path) {
  std::vector<std::string> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    if (j > i) parts.emplace_back(path.substr(i, j - i));
    i = j + 1;
  }
  return parts;
}

std::string JoinPath(bool absolute, const std::vector<std::string>& parts) {
  std::string out = absolute ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  if (out.empty()) out.push_back('.');
  return out;
}

// The clean form of path: no empty, "." or ".." elements (".." kept only at
// the start of a relative path) and no trailing slash.
std::string CleanPath(std::string_view path) {
  const bool absolute = !path.empty() && path[0] == '/';
  std::vector<std::string> out;
  for (std::string& c : SplitPath(path)) {
    if (c == ".") continue;
    if (c == "..") {
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!absolute) {
        out.push_back(c);
      }
      continue;
    }
    out.push_back(std::move(c));
  }
  return JoinPath(absolute, out);
}

// path with every symbolic link on it resolved, in clean form; relative
// paths stay relative unless a link leads to an absolute target. Every
// element must exist.
std::expected<resolvedPath, Error> ResolveLinks(std::string_view path) {
  bool absolute = !path.empty() && path[0] == '/';
  std::vector<std::string> done;
  std::deque<std::string> todo;
  for (std::string& c : SplitPath(path)) todo.push_back(std::move(c));
  int links = 0;
  while (!todo.empty()) {
    std::string c = std::move(todo.front());
    todo.pop_front();
    if (c == ".") continue;
    if (c == "..") {
      // done holds no links, so its last element's parent is its prefix.
      if (!done.empty() && done.back() != "..") {
        done.pop_back();
      } else if (!absolute) {
        done.push_back(c);
      }
      continue;
    }
    done.push_back(c);
    const std::string candidate = JoinPath(absolute, done);
    struct stat st {};
    if (lstat(candidate.c_str(), &st) != 0) return std::unexpected(sys::ErrnoError("lstat"));
    if (!S_ISLNK(st.st_mode)) continue;
    if (++links > kMaxLinks) return std::unexpected(sys::ErrnoError(ELOOP, "readlink"));
    char target[PATH_MAX];
    const ssize_t n = readlink(candidate.c_str(), target, sizeof target);
    if (n < 0) return std::unexpected(sys::ErrnoError("readlink"));
    const std::string_view t(target, static_cast<size_t>(n));
    done.pop_back();
    if (!t.empty() && t[0] == '/') {
      absolute = true;
      done.clear();
    }
    std::vector<std::string> more = SplitPath(t);
    todo.insert(todo.begin(), more.begin(), more.end());
  }
  return resolvedPath{JoinPath(absolute, done), links > 0};
}

std::string TempDirectory() {
  if (std::string imposed = ImposedTempDirectory(); !imposed.empty()) return imposed;
  for (const char* var : {"SQLITE_TMPDIR", "TMPDIR"}) {
    const char* dir = std::getenv(var);
    if (dir != nullptr && dir[0] != '\0') return dir;
  }
  return "/tmp";
}

std::string RandomName() {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char bytes[16] = {};
  (void)getrandom(bytes, sizeof bytes, 0);
  std::string name;
  for (unsigned char b : bytes) name += kAlphabet[b % (sizeof kAlphabet - 1)];
  return name + ".db";
}

bool IsJournal(OpenFlag flags) {
  return Has(flags, OpenFlag::MAIN_JOURNAL) || Has(flags, OpenFlag::SUPER_JOURNAL) ||
         Has(flags, OpenFlag::WAL);
}

// Failures of a read-write open that a read-only open may not share: the
// file (or its file system) may be read but not written.
bool ReadOnlyMayWork(int errnum) { return errnum == EACCES || errnum == EPERM || errnum == EROFS; }

class osVFS final : public VFS, public VFSFilename {
 public:
  // A name given as a string has no URI parameters: the engine's files come
  // through OpenFilename, and a VFS layered on this one opens files of its
  // own choosing by name (the sealed VFS's journals and WALs).
  std::expected<Opened, Error> Open(std::string_view name, OpenFlag flags) override {
    return openPath(std::string(name), "", flags);
  }

  std::expected<Opened, Error> OpenFilename(const Filename& name, OpenFlag flags) override {
    if (!name) return openPath("", "", flags);
    return openPath(name.String(), name.URIParameter("modeof"), flags);
  }

  Error Delete(std::string_view name, bool sync_dir) override {
    const std::string path(name);
    if (Error err = sys::Remove(path)) {
      if (err.errnum() == ENOENT) return SysError(err, ErrorCode::IOERR_DELETE_NOENT);
      return err;
    }
    if (sync_dir) return sys::SyncDirectory(path);
    return {};
  }

  Result<bool> Access(std::string_view name, AccessFlag flag) override {
    return osAccess(std::string(name), flag);
  }

  // OK_SYMLINK only when a link was really followed, as in SQLite's own VFS:
  // under OPEN_NOFOLLOW the engine refuses exactly those names, and a name
  // that merely needs cleaning ("./a.db", "a//b.db") is no link. The working
  // directory getcwd reports holds no links.
  Result<std::string> FullPathname(std::string_view name) override {
    std::expected<resolvedPath, Error> joined = evalSymlinks(name);
    if (!joined) return {std::string(name), joined.error()};
    std::string full = joined->path;
    if (full.empty() || full[0] != '/') {
      char cwd[PATH_MAX];
      if (getcwd(cwd, sizeof cwd) == nullptr) return {std::string(name), sys::ErrnoError("getcwd")};
      full = CleanPath(std::string(cwd) + "/" + full);
    }
    if (joined->linked) return {full, AsError(ErrorCode::OK_SYMLINK)};
    return {full, {}};
  }

 private:
  // Opens path (a temporary file when empty), giving it the mode of the
  // file modeof names when that is not empty.
  static std::expected<Opened, Error> openPath(std::string path, const std::string& modeof,
                                               OpenFlag flags);
};

std::expected<Opened, Error> osVFS::openPath(std::string path, const std::string& modeof,
                                             OpenFlag flags) {
  int oflags = O_NOFOLLOW | O_CLOEXEC;
  if (Has(flags, OpenFlag::EXCLUSIVE)) oflags |= O_EXCL;
  if (Has(flags, OpenFlag::CREATE)) oflags |= O_CREAT;
  oflags |= Has(flags, OpenFlag::READWRITE) ? O_RDWR : O_RDONLY;

  const bool named = !path.empty();
  int fd = -1;
  if (named) {
    std::expected<int, Error> opened = sys::Open(path, oflags, 0666);
    if (!opened) {
      const Error failed = opened.error();
      const int errnum = failed.errnum();
      if (errnum == EISDIR) return std::unexpected(SysError(failed, ErrorCode::CANTOPEN_ISDIR));
      if (Has(flags, OpenFlag::CREATE) && IsJournal(flags) && errnum == EACCES) {
        Result<bool> exists = osAccess(path, AccessFlag::EXISTS);
        if (!exists.value) return std::unexpected(SysError(failed, ErrorCode::READONLY_DIRECTORY));
      }
      // As SQLite's own VFS does: a file this process may read but not
      // write opens read-only, and the engine, told so by the returned
      // flags, refuses writes with READONLY. An exclusive create must make
      // a new file, so it never falls back to an existing one.
      if (Has(flags, OpenFlag::READWRITE) && !Has(flags, OpenFlag::EXCLUSIVE) &&
          ReadOnlyMayWork(errnum)) {
        opened = sys::Open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
      }
      if (!opened) return std::unexpected(failed);
      flags = (flags & ~(OpenFlag::READWRITE | OpenFlag::CREATE)) | OpenFlag::READONLY;
    }
    fd = *opened;
    // A directory opens fine read-only; refuse it here rather than failing
    // every read later.
    struct stat st {};
    if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
      (void)sys::Close(fd);
      return std::unexpected(SysError(sys::ErrnoError(EISDIR, "open"), ErrorCode::CANTOPEN_ISDIR));
    }
  } else {
    const std::string dir = TempDirectory();
    Error failed = sys::ErrnoError(EEXIST, "open");
    for (int i = 0; i < kTempAttempts && fd < 0 && failed.errnum() == EEXIST; ++i) {
      path = dir + "/" + RandomName();
      std::expected<int, Error> opened =
          sys::Open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (opened) {
        fd = *opened;
      } else {
        failed = opened.error();
      }
    }
    if (fd < 0) return std::unexpected(SysError(failed, ErrorCode::IOERR_GETTEMPPATH));
  }

  if (!modeof.empty()) {
    if (Error err = osSetMode(fd, modeof)) {
      (void)sys::Close(fd);
      return std::unexpected(err);
    }
  }
  if (Has(flags, OpenFlag::DELETEONCLOSE)) (void)sys::Unlink(path);

  uint32_t state = static_cast<uint32_t>(flags) | vfsFile::kPowersafe;
  if (osBatchAtomic(fd)) state |= vfsFile::kBatchAtomic;
  if (Has(flags, OpenFlag::CREATE) && IsJournal(flags)) state |= vfsFile::kSyncDir;
  std::unique_ptr<sharedMemory> shm = NewSharedMemory(path + "-shm", flags);
  return Opened{std::make_unique<vfsFile>(fd, std::move(path), state, std::move(shm)), flags};
}

}  // namespace

Result<bool> osAccess(const std::string& path, AccessFlag flag) {
  int mode = F_OK;
  if (flag == AccessFlag::READWRITE) mode = R_OK | W_OK;
  if (flag == AccessFlag::READ) mode = R_OK;
  if (faccessat(AT_FDCWD, path.c_str(), mode, 0) == 0) return {true, {}};
  const int errnum = errno;
  if (flag == AccessFlag::EXISTS && errnum == ENOENT) return {false, {}};
  if (flag != AccessFlag::EXISTS && errnum == EACCES) return {false, {}};
  return {false, sys::ErrnoError(errnum, "faccessat")};
}

std::expected<resolvedPath, Error> evalSymlinks(std::string_view path) {
  const std::string p(path);
  struct stat st {};
  std::string_view dir = path;
  std::string_view last;
  if (lstat(p.c_str(), &st) != 0) {
    const size_t slash = path.rfind('/');
    dir = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1);
    last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  }
  std::expected<resolvedPath, Error> resolved = ResolveLinks(dir);
  if (!resolved) return resolved;
  if (last.empty()) return resolvedPath{CleanPath(resolved->path), resolved->linked};
  return resolvedPath{CleanPath(resolved->path + "/" + std::string(last)), resolved->linked};
}

Error osSetMode(int fd, const std::string& modeof) {
  struct stat st {};
  if (stat(modeof.c_str(), &st) != 0) {
    return SysError(sys::ErrnoError("stat"), ErrorCode::IOERR_FSTAT);
  }
  // Best effort, as for SQLite's own VFS: a database readable by its group
  // keeps journals readable by it too, where the process is allowed to.
  (void)fchmod(fd, st.st_mode & 07777);
  (void)fchown(fd, st.st_uid, st.st_gid);
  return {};
}

const std::shared_ptr<VFS>& vfsOS() {
  static const std::shared_ptr<VFS> os = [] {
    auto made = std::make_shared<osVFS>();
    InstallOS(made);
    return made;
  }();
  return os;
}

namespace {
// Installed as the program starts, so that "os" is found before anything
// else has asked for the VFS; the driver's open refers to OS(), which keeps
// this file in every program that opens a database.
[[maybe_unused]] const bool osInstalled = (vfsOS(), true);
}  // namespace

}  // namespace orvak::vfs::internal

namespace orvak::vfs {
std::shared_ptr<VFS> OS() { return internal::vfsOS(); }
}  // namespace orvak::vfs
