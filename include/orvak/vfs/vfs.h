// The VFS contract: what a virtual file system implements so that the engine
// can keep its databases, journals and write-ahead logs in it, and the
// process-wide registry of VFSes by name.
//
// A VFS never touches engine memory or result codes itself. The engine's
// file callbacks reach a bridge inside orvak, which reads the engine's
// arguments, calls the operations below with host values and turns their
// results back into what the engine expects.
//
//   class MemVFS final : public orvak::vfs::VFS { ... };
//   orvak::vfs::Register("mem", std::make_shared<MemVFS>());
//   auto conn = orvak::Conn::Open("file:/app.db?vfs=mem");
//
// Errors. Every operation that can fail reports it through an Error (empty on
// success). The bridge gives the engine:
//   - AsError(code) (a vfs::ErrorCode): exactly that code;
//   - SysError(sys, code): code, and sys is recorded for the connection, so
//     the driver's error for an IOERR or CANTOPEN result carries sys's text and
//     unwraps to it;
//   - a bare orvak::ErrorCode or orvak::ExtendedErrorCode: that code;
//   - any other error: the operation's default code (e.g. IOERR_READ for
//     ReadAt, CANTOPEN for Open), and the error itself is recorded as the
//     system error.
// Only the error itself is examined: a code wrapped inside another error
// (Error::Wrap) counts as "any other error".
//
// Exceptions. An exception that an operation (of a VFS, a File or a
// capability) throws fails that operation like any other error: the engine
// gets the operation's default code, and the exception's text (what(), or
// "sqlite3: unknown exception in VFS method") is the recorded system error.
// SectorSize and DeviceCharacteristics have no error to give: one that
// throws answers the engine's defaults, 4096 and no properties. A throwing
// Close still releases the file; a throwing Open keeps no file. An
// orvak::InternalError is not caught this way: exhausted engine memory
// becomes NOMEM, and any other internal fault ends the process.
//
// Ownership and threads. A VFS object is shared (std::shared_ptr) by every
// connection that names it, for the life of the process once registered, so
// its operations may run on several threads at once. A File belongs to the
// one connection that opened it: the bridge owns it from a successful Open
// until the engine closes it (or the connection closes), and calls it only on
// the thread running that connection's engine call, never two calls at once.
#ifndef ORVAK_VFS_VFS_H_
#define ORVAK_VFS_VFS_H_

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orvak/error.h"
#include "orvak/vfs/const.h"

// What follows is orvak's API: exported from a shared liborvak, whose
// own code is otherwise hidden.
#pragma GCC visibility push(default)

namespace orvak::vfs {

namespace internal {
class sharedMemory;
struct filenameAccess;
}  // namespace internal

// An answer that stays meaningful next to an error: value holds what the
// operation's contract says even when err is set (a partial read's count, the
// full name of a symbolic link, an out-value the engine is given regardless).
template <typename T>
struct [[nodiscard]] Result {
  T value{};
  Error err;
};

class File;

// What Open returns on success: the file and the flags it was opened with,
// which the engine is told. Implementations in orvak return the requested
// flags, except that the OS VFS reports READONLY (without READWRITE and
// CREATE) for a file it could open only read-only.
struct Opened {
  std::unique_ptr<File> file;
  OpenFlag flags{};
};

// The engine's name of a file being opened: a handle into the engine's memory,
// through which the name and the URI parameters of the database can be read.
//
// A Filename is made by the bridge for one open. It stays valid while the
// engine keeps that file open (until its Close), and may be copied and kept
// that long; it must be read only on the thread that runs the connection's
// engine calls. A null Filename (default-constructed, or for a nameless
// temporary file) reads as empty everywhere.
class Filename {
 public:
  Filename() = default;

  explicit operator bool() const { return path_ != 0; }
  OpenFlag flags() const { return flags_; }

  // The name; at most 1023 bytes are read, and a name without its NUL within
  // 1024 bytes is an internal fault.
  std::string String() const;

  // The value of the URI parameter key (compared byte for byte, the first
  // occurrence wins), or empty when it is absent, has an empty value, or the
  // name has no parameters.
  std::string URIParameter(std::string_view key) const;

  // The names the engine derives from this one: of the main database, its
  // rollback journal and its write-ahead log. Empty for a null Filename.
  std::string Database() const;
  std::string Journal() const;
  std::string WAL() const;

 private:
  // Only the VFS layer makes Filenames (the bridge, for each open).
  friend struct internal::filenameAccess;
  // The engine instance whose memory holds the name; opaque here.
  struct Engine;
  // zPath is the engine address of the engine's file-name record: the
  // NUL-terminated name followed by the URI parameters in SQLite's layout.
  // A zPath of 0 makes a null Filename.
  Filename(Engine* engine, uint32_t zPath, OpenFlag flags)
      : engine_(zPath == 0 ? nullptr : engine),
        path_(engine == nullptr ? 0 : zPath),
        flags_(flags) {}

  Engine* engine_ = nullptr;
  uint32_t path_ = 0;
  OpenFlag flags_{};
};

// A file system. One object serves every connection that names it; its
// operations may be called from several threads at once.
class VFS {
 public:
  virtual ~VFS() = default;

  // Opens or creates the file. name is the engine's full name of the file
  // (the database's name as FullPathname produced it, or a journal or log
  // name derived from it), or empty for a temporary file the engine asks for
  // without a name. No file is kept on failure.
  virtual std::expected<Opened, Error> Open(std::string_view name, OpenFlag flags) = 0;

  // Removes the file; sync_dir asks that the removal be made durable.
  virtual Error Delete(std::string_view name, bool sync_dir) = 0;

  // For EXISTS whether the file exists, for READWRITE whether it is readable
  // and writable, for READ whether it is readable. A missing file is false
  // with no error. The engine is given value even when err is set.
  virtual Result<bool> Access(std::string_view name, AccessFlag flag) = 0;

  // The canonical full name under which the file is opened. Returning the
  // name with AsError(ErrorCode::OK_SYMLINK) reports success through a
  // symbolic link. The name is handed to the engine when it fits its buffer,
  // also when err is set.
  virtual Result<std::string> FullPathname(std::string_view name) = 0;
};

// Optional capability of a VFS: an Open that sees the engine's name handle,
// and so the URI parameters. When a VFS has it, the bridge calls OpenFilename
// instead of Open; name is null for a nameless temporary file.
class VFSFilename {
 public:
  virtual std::expected<Opened, Error> OpenFilename(const Filename& name, OpenFlag flags) = 0;

 protected:
  ~VFSFilename() = default;
};

// An open file. Used by one connection, on one thread at a time.
//
// The buffers handed to ReadAt and WriteAt are views of the engine's memory,
// valid only during the call: never keep them.
class File {
 public:
  // Releases anything Close has not, quietly. The bridge always calls Close
  // first.
  virtual ~File() = default;

  // Releases the file. May be called twice: the file-control request NULL_IO
  // closes a file early, and the engine's close calls Close again.
  virtual Error Close() = 0;

  // Fills buf from offset. value is the count read; a count below buf.size()
  // must come with an error: EndOfFile() when the file ends inside the range
  // (the bridge zero-fills the rest). A full count with an error is success.
  virtual Result<size_t> ReadAt(std::span<uint8_t> buf, int64_t offset) = 0;

  // Writes all of buf at offset, extending the file as needed.
  virtual Error WriteAt(std::span<const uint8_t> buf, int64_t offset) = 0;

  // Sets the file's size.
  virtual Error Truncate(int64_t size) = 0;

  // Makes written data durable.
  virtual Error Sync(SyncFlag flags) = 0;

  // The file's size in bytes; the engine is given value even when err is set.
  virtual Result<int64_t> Size() = 0;

  // Raises the file lock to level; AsError(ErrorCode::BUSY) when another
  // holder prevents it.
  virtual Error Lock(LockLevel level) = 0;

  // Lowers the file lock to level (SHARED or NONE).
  virtual Error Unlock(LockLevel level) = 0;

  // Whether any connection holds a RESERVED or higher lock on the file; the
  // engine is given value even when err is set.
  virtual Result<bool> CheckReservedLock() = 0;

  // The sector size in bytes.
  virtual int SectorSize() = 0;

  // The device's properties.
  virtual DeviceCharacteristic DeviceCharacteristics() = 0;
};

// Optional capabilities of a File. A file class derives from File and from
// each capability it really has; the bridge looks for them once, when the file
// opens. A file without a capability makes the engine use its own behaviour
// for the request (SQLite's NOTFOUND convention). A wrapper around another
// file must offer a capability only when the file it wraps has it.

// The current lock level (file control LOCKSTATE). A level above EXCLUSIVE
// answers "not handled".
class FileLockState {
 public:
  virtual LockLevel LockState() = 0;

 protected:
  ~FileLockState() = default;
};

// The engine expects the file to grow to size (SIZE_HINT). Default code of
// an error: IOERR_TRUNCATE.
class FileSizeHint {
 public:
  virtual Error SizeHint(int64_t size) = 0;

 protected:
  ~FileSizeHint() = default;
};

// The engine's preferred allocation granule in bytes (CHUNK_SIZE).
class FileChunkSize {
 public:
  virtual void ChunkSize(int size) = 0;

 protected:
  ~FileChunkSize() = default;
};

// Whether the write-ahead log outlives the last connection (PERSIST_WAL).
class FilePersistWAL {
 public:
  virtual bool PersistWAL() = 0;
  virtual void SetPersistWAL(bool keep) = 0;

 protected:
  ~FilePersistWAL() = default;
};

// The powersafe-overwrite property (POWERSAFE_OVERWRITE). The bridge also
// sets it at open from the URI parameter "psow" when it reads as a boolean
// (see ParseBool).
class FilePowersafeOverwrite {
 public:
  virtual bool PowersafeOverwrite() = 0;
  virtual void SetPowersafeOverwrite(bool psow) = 0;

 protected:
  ~FilePowersafeOverwrite() = default;
};

// Answers a file gives the same way for its whole life. The bridge reads them
// once, at open, and the engine then answers those calls itself, without
// calling the file: each call it saves is a crossing out of the engine.
struct FixedAnswers {
  // Lock and Unlock always succeed, CheckReservedLock is always false.
  bool no_locking = false;
  // No journal or WAL file of this database is ever left for this connection
  // to find (Access of those names always answers false), so the engine skips
  // looking for them before each read transaction.
  bool no_leftover_files = false;
  // SectorSize and DeviceCharacteristics never change.
  bool fixed_geometry = false;
  // Nothing but this open handle changes the file while it is open, so its
  // size and bytes are what this handle's own writes and truncations made
  // them. The engine then keeps the size, and the 16 bytes at offset 24 that
  // it reads before each read transaction to learn of other writers, from
  // what it last wrote or read there, and answers those calls itself.
  bool sole_handle = false;
};

class FileFixedAnswers {
 public:
  virtual FixedAnswers Fixed() = 0;

 protected:
  ~FileFixedAnswers() = default;
};

// The engine is about to overwrite the whole file (OVERWRITE). Default code
// of an error: IOERR.
class FileOverwrite {
 public:
  virtual Error Overwrite() = 0;

 protected:
  ~FileOverwrite() = default;
};

// Pragmas the file answers instead of the engine (PRAGMA). name arrives in
// lower case; value is the pragma's argument, empty when it has none.
//   - err empty: the pragma succeeded; value (when not empty) is its result.
//   - err AsError(ErrorCode::NOTFOUND) with an empty text: not this file's
//     pragma; the engine runs its own.
//   - any error that converts to ERROR (including any error that is not a
//     code): the statement fails with the error's text.
//   - any other code: the statement fails with that code and value's text.
class FilePragma {
 public:
  virtual Result<std::string> Pragma(std::string_view name, std::string_view value) = 0;

 protected:
  ~FilePragma() = default;
};

// The connection's busy handler (BUSYHANDLER). Each call of the callback runs
// the handler and returns true when it wants another attempt. The file may
// keep the callback and call it later, but only from inside one of its own
// operations, on that connection's thread.
class FileBusyHandler {
 public:
  virtual void BusyHandler(std::function<bool()> callback) = 0;

 protected:
  ~FileBusyHandler() = default;
};

// Whether the file's name no longer leads to this file (HAS_MOVED). The
// engine is given value even when err is set. Default code: IOERR_FSTAT.
class FileHasMoved {
 public:
  virtual Result<bool> HasMoved() = 0;

 protected:
  ~FileHasMoved() = default;
};

// A sync of the database that names its super-journal (SYNC); the name is
// empty when there is none. Default code: IOERR.
class FileSync {
 public:
  virtual Error SyncSuper(std::string_view super_journal) = 0;

 protected:
  ~FileSync() = default;
};

// The second phase of a commit (COMMIT_PHASETWO). Default code: IOERR.
class FileCommitPhaseTwo {
 public:
  virtual Error CommitPhaseTwo() = 0;

 protected:
  ~FileCommitPhaseTwo() = default;
};

// Batch-atomic writes (BEGIN/COMMIT/ROLLBACK_ATOMIC_WRITE). Default codes:
// IOERR_BEGIN_ATOMIC, IOERR_COMMIT_ATOMIC, IOERR_ROLLBACK_ATOMIC.
class FileBatchAtomicWrite {
 public:
  virtual Error BeginAtomicWrite() = 0;
  virtual Error CommitAtomicWrite() = 0;
  virtual Error RollbackAtomicWrite() = 0;

 protected:
  ~FileBatchAtomicWrite() = default;
};

// Notices around a checkpoint (CKPT_START, CKPT_DONE).
class FileCheckpoint {
 public:
  virtual void CheckpointStart() = 0;
  virtual void CheckpointDone() = 0;

 protected:
  ~FileCheckpoint() = default;
};

// The shared memory of a write-ahead log. Its operations besides Close are
// private to orvak's VFS layer, and only the layer can make one: a VFS
// outside the layer offers shared memory by handing out the layer's own
// implementation. The file that hands it out owns it and closes it when the
// file closes.
class SharedMemory {
 public:
  virtual ~SharedMemory() = default;
  SharedMemory(const SharedMemory&) = delete;
  SharedMemory& operator=(const SharedMemory&) = delete;

  // Releases the shared memory.
  virtual Error Close() = 0;

 private:
  friend class internal::sharedMemory;
  SharedMemory() = default;
};

// A file with shared memory for write-ahead logging. SharedMemory returns the
// file's shared memory, owned by the file and valid until its Close, or null
// when this file has none (then the engine uses WAL only with exclusive
// locking). The answer at open decides for the life of the file.
class FileSharedMemory {
 public:
  virtual vfs::SharedMemory* SharedMemory() = 0;

 protected:
  ~FileSharedMemory() = default;
};

// Makes vfs available under name for files opened from now on, replacing an
// earlier VFS of that name. The reserved names "os" and "" always denote the
// operating-system VFS: registering them does nothing. Entries are never
// removed. Thread-safe.
void Register(std::string_view name, std::shared_ptr<VFS> vfs);

// The VFS registered under name (compared exactly), the operating-system VFS
// for "os" and "", or null. Thread-safe.
std::shared_ptr<VFS> Find(std::string_view name);

// The operating-system VFS, the one "os" and "" denote, for a VFS that wraps
// it. Made and installed under those names before main runs. Thread-safe.
std::shared_ptr<VFS> OS();

// The names registered so far, sorted; the reserved names, which need no
// registration, are not among them. Thread-safe.
std::vector<std::string> Names();

// A boolean as URI parameters and VFS pragmas write it: a first byte '0'
// is false and '1' to '9' true (only that byte counts); otherwise, ignoring
// case, "true", "yes", "on" and "false", "no", "off". No value for anything
// else, including the empty text.
std::optional<bool> ParseBool(std::string_view text);

}  // namespace orvak::vfs

#pragma GCC visibility pop

#endif  // ORVAK_VFS_VFS_H_
