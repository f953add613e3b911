// File I/O on Linux: positioned reads and writes, syncs, sizes, space
// allocation and names.
//
// Only a few calls are retried after EINTR: fdatasync, fsync and fallocate,
// which a signal may interrupt before they did anything, and reads and
// writes that return early (a short count or EINTR) and simply continue
// where they stopped. Nothing else is retried here.
#include "sys/file_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace orvak::sys {

Error ErrnoError(int errnum, std::string_view op) { return Error::System(errnum, op); }
Error ErrnoError(std::string_view op) { return Error::System(errno, op); }

int64_t PageSize() {
  static const int64_t page = sysconf(_SC_PAGESIZE);
  return page;
}

std::expected<int, Error> Open(const std::string& path, int flags, mode_t mode) {
  const int fd = open(path.c_str(), flags, mode);
  if (fd < 0) return std::unexpected(ErrnoError("open"));
  return fd;
}

Error Close(int fd) {
  if (close(fd) != 0) return ErrnoError("close");
  return {};
}

vfs::Result<size_t> ReadAt(int fd, std::span<uint8_t> buf, int64_t offset) {
  size_t done = 0;
  while (done < buf.size()) {
    const ssize_t n = pread(fd, buf.data() + done, buf.size() - done,
                            static_cast<off_t>(offset + static_cast<int64_t>(done)));
    if (n < 0) {
      if (errno == EINTR) continue;  // never for a regular file
      // A device that cannot deliver the data is a damaged file system, not a
      // failing call: the engine reports corruption rather than retrying.
      // (Only a failing device gives these; no test has one.)
      if (errno == EIO || errno == ENXIO || errno == ERANGE) {
        return {done, vfs::SysError(ErrnoError("pread"), vfs::ErrorCode::IOERR_CORRUPTFS)};
      }
      // Never otherwise: the descriptor is ours and readable, and the VFSes
      // refuse directories.
      return {done, ErrnoError("pread")};
    }
    if (n == 0) return {done, vfs::EndOfFile()};
    done += static_cast<size_t>(n);
  }
  return {done, {}};
}

Error WriteAt(int fd, std::span<const uint8_t> buf, int64_t offset) {
  size_t done = 0;
  while (done < buf.size()) {
    const ssize_t n = pwrite(fd, buf.data() + done, buf.size() - done,
                             static_cast<off_t>(offset + static_cast<int64_t>(done)));
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == ENOSPC) return vfs::SysError(ErrnoError("pwrite"), vfs::ErrorCode::FULL);
      return ErrnoError("pwrite");
    }
    // pwrite answers 0 only for an empty request; guard against a loop all
    // the same.
    if (n == 0) return vfs::SysError(ErrnoError(ENOSPC, "pwrite"), vfs::ErrorCode::FULL);
    done += static_cast<size_t>(n);
  }
  return {};
}

Error DataSync(int fd) {
  int rc;
  do {
    rc = fdatasync(fd);
  } while (rc != 0 && errno == EINTR);
  return rc == 0 ? Error() : ErrnoError("fdatasync");
}

Error FullSync(int fd) {
  int rc;
  do {
    rc = fsync(fd);
  } while (rc != 0 && errno == EINTR);
  return rc == 0 ? Error() : ErrnoError("fsync");
}

Error SyncDirectory(const std::string& path) {
  const size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
  if (dir.empty()) dir.push_back('/');
  const int fd = open(dir.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECTORY);
  // Some file systems cannot open directories at all; the file's data is
  // synced already, so carry on as SQLite does.
  if (fd < 0) return {};
  Error err = DataSync(fd);
  close(fd);
  if (!err.ok()) return vfs::SysError(err, vfs::ErrorCode::IOERR_DIR_FSYNC);
  return {};
}

vfs::Result<int64_t> Size(int fd) {
  const off_t end = lseek(fd, 0, SEEK_END);
  if (end < 0) return {0, ErrnoError("lseek")};
  return {static_cast<int64_t>(end), {}};
}

Error Truncate(int fd, int64_t size) {
  if (ftruncate(fd, static_cast<off_t>(size)) != 0) return ErrnoError("ftruncate");
  return {};
}

Error Allocate(int fd, int64_t size) {
  vfs::Result<int64_t> cur = Size(fd);
  if (!cur.err.ok()) return cur.err;  // lseek of our descriptor: never
  if (cur.value >= size) return {};
  // Only what lies past the end: fallocate walks every page of its range, so
  // a range from 0 costs each hint time in proportion to the whole file.
  int rc;
  do {
    rc = fallocate(fd, 0, static_cast<off_t>(cur.value), static_cast<off_t>(size - cur.value));
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return {};
  if (errno != EOPNOTSUPP) return ErrnoError("fallocate");
  // No preallocation on this file system (tmpfs before 3.5, some FUSE file
  // systems): extending the size at least makes later writes inside it fit.
  return Truncate(fd, size);
}

Error Rename(const std::string& from, const std::string& to) {
  if (rename(from.c_str(), to.c_str()) != 0) return ErrnoError("rename");
  return {};
}

Error Unlink(const std::string& path) {
  if (unlink(path.c_str()) != 0) return ErrnoError("unlink");
  return {};
}

Error Remove(const std::string& path) {
  if (remove(path.c_str()) != 0) return ErrnoError("unlink");
  return {};
}

}  // namespace orvak::sys
