// File I/O of the OS VFS on Linux: positioned reads and writes, data syncs,
// space allocation and the sync of a file's directory.
//
// Only a few calls are retried after EINTR: fdatasync and fallocate, which a
// signal may interrupt before they did anything, and reads and writes that
// return early (a short count or EINTR) and simply continue where they
// stopped. Nothing else is retried here.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "osvfs/os.h"

namespace orvak::vfs::internal {

Error osError(int errnum, std::string_view op) { return Error::System(errnum, op); }
Error osError(std::string_view op) { return Error::System(errno, op); }

int64_t osPageSize() {
  static const int64_t page = sysconf(_SC_PAGESIZE);
  return page;
}

Result<size_t> osReadAt(int fd, std::span<uint8_t> buf, int64_t offset) {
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
        return {done, SysError(osError("pread"), ErrorCode::IOERR_CORRUPTFS)};
      }
      // Never otherwise: the descriptor is ours and readable, and open
      // refuses a directory.
      return {done, osError("pread")};
    }
    if (n == 0) return {done, EndOfFile()};
    done += static_cast<size_t>(n);
  }
  return {done, {}};
}

Error osWriteAt(int fd, std::span<const uint8_t> buf, int64_t offset) {
  size_t done = 0;
  while (done < buf.size()) {
    const ssize_t n = pwrite(fd, buf.data() + done, buf.size() - done,
                             static_cast<off_t>(offset + static_cast<int64_t>(done)));
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == ENOSPC) return SysError(osError("pwrite"), ErrorCode::FULL);
      return osError("pwrite");
    }
    // pwrite answers 0 only for an empty request; guard against a loop all
    // the same.
    if (n == 0) return SysError(osError(ENOSPC, "pwrite"), ErrorCode::FULL);
    done += static_cast<size_t>(n);
  }
  return {};
}

Error osSync(int fd) {
  // The engine's sync flags make no difference: fdatasync also writes the
  // metadata needed to read the data back, the size included.
  int rc;
  do {
    rc = fdatasync(fd);
  } while (rc != 0 && errno == EINTR);
  return rc == 0 ? Error() : osError("fdatasync");
}

Error osSyncDirectory(const std::string& path) {
  const size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
  if (dir.empty()) dir.push_back('/');
  const int fd = open(dir.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECTORY);
  // Some file systems cannot open directories at all; the file's data is
  // synced already, so carry on as SQLite does.
  if (fd < 0) return {};
  Error err = osSync(fd);
  close(fd);
  if (!err.ok()) return SysError(err, ErrorCode::IOERR_DIR_FSYNC);
  return {};
}

Result<int64_t> osSize(int fd) {
  const off_t end = lseek(fd, 0, SEEK_END);
  if (end < 0) return {0, osError("lseek")};
  return {static_cast<int64_t>(end), {}};
}

Error osAllocate(int fd, int64_t size) {
  if (size == 0) return {};
  int rc;
  do {
    rc = fallocate(fd, 0, 0, static_cast<off_t>(size));
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return {};
  if (errno != EOPNOTSUPP) return osError("fallocate");
  // No preallocation on this file system (tmpfs before 3.5, some FUSE file
  // systems): extending the size at least makes later writes inside it fit.
  Result<int64_t> cur = osSize(fd);
  if (!cur.err.ok()) return cur.err;  // fstat of our descriptor: never
  if (cur.value < size && ftruncate(fd, static_cast<off_t>(size)) != 0) {
    return osError("ftruncate");
  }
  return {};
}

}  // namespace orvak::vfs::internal
