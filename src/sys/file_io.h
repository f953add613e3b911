// The operating-system routines of file I/O that the OS VFS and the sealed
// VFS share: opening, positioned reads and writes, syncs of files and their
// directories, sizes, names. Locks on byte ranges are in ofd_lock.h.
//
// Every routine takes a plain descriptor or path and reports failure as an
// Error: either the system error itself, "op: strerror(errno)" (a VFS's
// bridge then applies the operation's default code), or SysError(system
// error, code) where the code is fixed. Error::errnum() of the system error
// gives the errno for callers that tell failures apart.
#ifndef ORVAK_SRC_SYS_FILE_IO_H_
#define ORVAK_SRC_SYS_FILE_IO_H_

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "orvak/error.h"
#include "orvak/vfs/vfs.h"

namespace orvak::sys {

// The system error of errno after op failed.
Error ErrnoError(std::string_view op);
Error ErrnoError(int errnum, std::string_view op);

// The system's page size in bytes.
int64_t PageSize();

// open(2); the descriptor, or the system error of "open". Not retried.
std::expected<int, Error> Open(const std::string& path, int flags, mode_t mode = 0);
// close(2); the descriptor is gone either way.
Error Close(int fd);

// pread until buf is full. A file that ends first gives the count read with
// EndOfFile(); a failure gives the count read before it with the error (a
// device that cannot deliver the data is IOERR_CORRUPTFS).
vfs::Result<size_t> ReadAt(int fd, std::span<uint8_t> buf, int64_t offset);
// pwrite until all of buf is written; a full disk is FULL.
Error WriteAt(int fd, std::span<const uint8_t> buf, int64_t offset);
// fdatasync, repeated after interruption: the data and what is needed to
// read it back (the size included).
Error DataSync(int fd);
// fsync, repeated after interruption: the data and all metadata.
Error FullSync(int fd);
// Opens the directory holding path and syncs it (fdatasync). A directory
// that cannot be opened is not an error; a failing sync is IOERR_DIR_FSYNC.
Error SyncDirectory(const std::string& path);
// The file's size, by seeking to its end.
vfs::Result<int64_t> Size(int fd);
// ftruncate: sets the file's size.
Error Truncate(int fd, int64_t size);
// Makes the file at least size bytes long, allocating what lies past its
// end (fallocate, else ftruncate).
Error Allocate(int fd, int64_t size);

// rename(2): to names from's file from then on.
Error Rename(const std::string& from, const std::string& to);
// unlink(2): removes a name of a file.
Error Unlink(const std::string& path);
// remove(3): removes a name of a file, or an empty directory. Its failure
// is reported as unlink's.
Error Remove(const std::string& path);

}  // namespace orvak::sys

#endif  // ORVAK_SRC_SYS_FILE_IO_H_
