// Flags, enumerations and result codes of the VFS contract.
//
// Every type here is unsigned 32-bit and carries SQLite's numeric values
// unchanged, so values pass between the engine and a VFS without translation.
// The enumerators drop SQLite's prefix and their category, which the type
// already names: SQLITE_OPEN_MAIN_DB is OpenFlag::MAIN_DB, SQLITE_LOCK_SHARED
// is LockLevel::SHARED, SQLITE_SHM_LOCK is ShmFlag::LOCK (which also keeps
// clear of the SHM_LOCK macro of <sys/shm.h>).
//
// Bit sets (OpenFlag, SyncFlag, DeviceCharacteristic, ShmFlag) combine with
// |, & and ~; Has(set, bits) asks whether every bit of bits is in set. Values
// the engine sets that have no enumerator here pass through untouched.
#ifndef ORVAK_VFS_CONST_H_
#define ORVAK_VFS_CONST_H_

#include <cstdint>
#include <type_traits>

#include "orvak/error.h"

// What follows is orvak's API: exported from a shared liborvak, whose
// own code is otherwise hidden.
#pragma GCC visibility push(default)

namespace orvak::vfs {

// SQLite's SQLITE_OPEN_* bits.
enum class OpenFlag : uint32_t {
  READONLY = 0x00000001,
  READWRITE = 0x00000002,
  CREATE = 0x00000004,
  DELETEONCLOSE = 0x00000008,
  EXCLUSIVE = 0x00000010,
  AUTOPROXY = 0x00000020,
  URI = 0x00000040,
  MEMORY = 0x00000080,
  MAIN_DB = 0x00000100,
  TEMP_DB = 0x00000200,
  TRANSIENT_DB = 0x00000400,
  MAIN_JOURNAL = 0x00000800,
  TEMP_JOURNAL = 0x00001000,
  SUBJOURNAL = 0x00002000,
  SUPER_JOURNAL = 0x00004000,
  NOMUTEX = 0x00008000,
  FULLMUTEX = 0x00010000,
  SHAREDCACHE = 0x00020000,
  PRIVATECACHE = 0x00040000,
  WAL = 0x00080000,
  NOFOLLOW = 0x01000000,
  EXRESCODE = 0x02000000,
};

// SQLite's SQLITE_ACCESS_* values: what VFS::Access asks about a file.
enum class AccessFlag : uint32_t {
  EXISTS = 0,
  READWRITE = 1,
  READ = 2,
};

// SQLite's SQLITE_SYNC_* bits. FULL includes NORMAL's bit.
enum class SyncFlag : uint32_t {
  NORMAL = 0x00002,
  FULL = 0x00003,
  DATAONLY = 0x00010,
};

// SQLite's SQLITE_LOCK_* levels, in order; compare them with < and >.
enum class LockLevel : uint32_t {
  NONE = 0,
  SHARED = 1,
  RESERVED = 2,
  PENDING = 3,
  EXCLUSIVE = 4,
};

// The bytes of a database file that SQLite's byte-range locks take, from
// its file format: the PENDING byte at 1 GiB, the RESERVED byte after it,
// then the 510 bytes of the shared range. The page holding them never holds
// data, so a lock there never blocks a read or write of data.
inline constexpr int64_t kPendingByte = 0x40000000;
inline constexpr int64_t kReservedByte = kPendingByte + 1;
inline constexpr int64_t kSharedFirst = kPendingByte + 2;
inline constexpr int64_t kSharedSize = 510;

// SQLite's SQLITE_IOCAP_* bits: the properties File::DeviceCharacteristics
// reports.
enum class DeviceCharacteristic : uint32_t {
  ATOMIC = 0x00000001,
  ATOMIC512 = 0x00000002,
  ATOMIC1K = 0x00000004,
  ATOMIC2K = 0x00000008,
  ATOMIC4K = 0x00000010,
  ATOMIC8K = 0x00000020,
  ATOMIC16K = 0x00000040,
  ATOMIC32K = 0x00000080,
  ATOMIC64K = 0x00000100,
  SAFE_APPEND = 0x00000200,
  SEQUENTIAL = 0x00000400,
  UNDELETABLE_WHEN_OPEN = 0x00000800,
  POWERSAFE_OVERWRITE = 0x00001000,
  IMMUTABLE = 0x00002000,
  BATCH_ATOMIC = 0x00004000,
  SUBPAGE_READ = 0x00008000,
};

// SQLite's SQLITE_SHM_* bits of a shared-memory lock request. A request
// carries exactly one of UNLOCK and LOCK and exactly one of SHARED and
// EXCLUSIVE.
enum class ShmFlag : uint32_t {
  UNLOCK = 1,
  LOCK = 2,
  SHARED = 4,
  EXCLUSIVE = 8,
};

// SQLite's SQLITE_FCNTL_* file-control opcodes.
enum class FcntlOpcode : uint32_t {
  LOCKSTATE = 1,
  GET_LOCKPROXYFILE = 2,
  SET_LOCKPROXYFILE = 3,
  LAST_ERRNO = 4,
  SIZE_HINT = 5,
  CHUNK_SIZE = 6,
  FILE_POINTER = 7,
  SYNC_OMITTED = 8,
  WIN32_AV_RETRY = 9,
  PERSIST_WAL = 10,
  OVERWRITE = 11,
  VFSNAME = 12,
  POWERSAFE_OVERWRITE = 13,
  PRAGMA = 14,
  BUSYHANDLER = 15,
  TEMPFILENAME = 16,
  MMAP_SIZE = 18,
  TRACE = 19,
  HAS_MOVED = 20,
  SYNC = 21,
  COMMIT_PHASETWO = 22,
  WIN32_SET_HANDLE = 23,
  WAL_BLOCK = 24,
  ZIPVFS = 25,
  RBU = 26,
  VFS_POINTER = 27,
  JOURNAL_POINTER = 28,
  WIN32_GET_HANDLE = 29,
  PDB = 30,
  BEGIN_ATOMIC_WRITE = 31,
  COMMIT_ATOMIC_WRITE = 32,
  ROLLBACK_ATOMIC_WRITE = 33,
  LOCK_TIMEOUT = 34,
  DATA_VERSION = 35,
  SIZE_LIMIT = 36,
  CKPT_DONE = 37,
  RESERVE_BYTES = 38,
  CKPT_START = 39,
  EXTERNAL_READER = 40,
  CKSM_FILE = 41,
  RESET_CACHE = 42,
  NULL_IO = 43,
};

// A VFS result code: any SQLite result code, primary or extended. Turned
// into an error value with AsError, its text is ErrorCodeString of the same
// code, so every IOERR_* code reads "sqlite3: disk I/O error". These are the
// codes the VFS layer itself uses; any other SQLite code may be cast in.
enum class ErrorCode : uint32_t {
  OK = 0,
  ERROR = 1,
  PERM = 3,
  BUSY = 5,
  READONLY = 8,
  IOERR = 10,
  NOTFOUND = 12,
  FULL = 13,
  CANTOPEN = 14,
  IOERR_READ = 266,
  OK_SYMLINK = 512,
  IOERR_SHORT_READ = 522,
  CANTOPEN_ISDIR = 526,
  IOERR_WRITE = 778,
  CANTOPEN_FULLPATH = 782,
  IOERR_FSYNC = 1034,
  READONLY_CANTINIT = 1288,
  IOERR_DIR_FSYNC = 1290,
  READONLY_DIRECTORY = 1544,
  IOERR_TRUNCATE = 1546,
  IOERR_FSTAT = 1802,
  IOERR_UNLOCK = 2058,
  IOERR_RDLOCK = 2314,
  IOERR_DELETE = 2570,
  IOERR_ACCESS = 3338,
  IOERR_CHECKRESERVEDLOCK = 3594,
  IOERR_LOCK = 3850,
  IOERR_CLOSE = 4106,
  IOERR_SHMOPEN = 4618,
  IOERR_SHMSIZE = 4874,
  IOERR_SHMLOCK = 5130,
  IOERR_SHMMAP = 5386,
  IOERR_SEEK = 5642,
  IOERR_DELETE_NOENT = 5898,
  IOERR_GETTEMPPATH = 6410,
  IOERR_BEGIN_ATOMIC = 7434,
  IOERR_COMMIT_ATOMIC = 7690,
  IOERR_ROLLBACK_ATOMIC = 7946,
  IOERR_DATA = 8202,
  IOERR_CORRUPTFS = 8458,
};

// The error value of a VFS result code (Error::Kind::kVfsCode). The bridge
// hands exactly this code to the engine.
inline Error AsError(ErrorCode code) { return Error::VfsCode(static_cast<uint32_t>(code)); }

// An operating-system error standing for a result code: the engine gets
// code, and the connection's error report carries sys. Its text is sys's
// text and Unwrap returns sys.
inline Error SysError(Error sys, ErrorCode code) {
  return Error::SysError(std::move(sys), static_cast<uint32_t>(code));
}

// The one end-of-file value. File::ReadAt returns it when the file ends
// inside the range read; it is recognised by identity (Error::Is), never by
// its text, and a wrapped EndOfFile is not end of file.
inline Error EndOfFile() { return Error::EndOfFile(); }

// Bit operations on the bit-set types above.
template <typename E>
struct IsBitSet : std::false_type {};
template <>
struct IsBitSet<OpenFlag> : std::true_type {};
template <>
struct IsBitSet<SyncFlag> : std::true_type {};
template <>
struct IsBitSet<DeviceCharacteristic> : std::true_type {};
template <>
struct IsBitSet<ShmFlag> : std::true_type {};

template <typename E>
requires IsBitSet<E>::value constexpr E operator|(E a, E b) {
  return static_cast<E>(static_cast<uint32_t>(a) | static_cast<uint32_t>(b));
}
template <typename E>
requires IsBitSet<E>::value constexpr E operator&(E a, E b) {
  return static_cast<E>(static_cast<uint32_t>(a) & static_cast<uint32_t>(b));
}
template <typename E>
requires IsBitSet<E>::value constexpr E operator~(E a) {
  return static_cast<E>(~static_cast<uint32_t>(a));
}
template <typename E>
requires IsBitSet<E>::value constexpr E& operator|=(E& a, E b) { return a = a | b; }
template <typename E>
requires IsBitSet<E>::value constexpr E& operator&=(E& a, E b) { return a = a & b; }
// Whether every bit of bits is set in set.
template <typename E>
requires IsBitSet<E>::value constexpr bool Has(E set, E bits) { return (set & bits) == bits; }

}  // namespace orvak::vfs

#pragma GCC visibility pop

#endif  // ORVAK_VFS_CONST_H_
