// Error values of the driver and the VFS layer.
//
// An operation that can fail returns an Error, empty on success, or a
// std::expected<T, Error>. An Error is a cheap-to-copy handle to an immutable
// record; an empty one costs one null pointer and a tag.
//
// Every message begins with "sqlite3: ", and the text of every result code
// comes from one table (ErrorCodeString); ErrorMessage gives an error's
// message as SQLite words it, without that prefix. Errors can be matched
// against codes and unwrapped down their chain of causes:
//
//   Error err = stmt->Reset();
//   if (err.Is(ErrorCode::CONSTRAINT)) ...          // primary code
//   if (err.Is(ExtendedErrorCode::CONSTRAINT_UNIQUE)) ...
//   std::optional<ExtendedErrorCode> code = err.As<ExtendedErrorCode>();
//
// Programming errors and exhausted engine memory are not error values: they
// are thrown as InternalError, exhausted memory as its OutOfMemoryError.
// orvak catches only OutOfMemoryError, at the edge of an engine callback
// (which then fails with the engine's NOMEM, for the statement to raise once)
// and in an open (which returns NOMEM).
#ifndef ORVAK_ERROR_H_
#define ORVAK_ERROR_H_

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>

// What follows is orvak's API: exported from a shared liborvak, whose
// own code is otherwise hidden.
#pragma GCC visibility push(default)

namespace orvak {

namespace vfs {
enum class ErrorCode : uint32_t;  // orvak/vfs/const.h
}  // namespace vfs

// An engine result code as the engine returns it: the low 8 bits are the
// primary code, the whole value the extended code.
using Res_t = int32_t;

// Primary result codes, SQLite's values.
enum class ErrorCode : uint8_t {
  ERROR = 1,
  INTERNAL = 2,
  PERM = 3,
  ABORT = 4,
  BUSY = 5,
  LOCKED = 6,
  NOMEM = 7,
  READONLY = 8,
  INTERRUPT = 9,
  IOERR = 10,
  CORRUPT = 11,
  NOTFOUND = 12,
  FULL = 13,
  CANTOPEN = 14,
  PROTOCOL = 15,
  EMPTY = 16,
  SCHEMA = 17,
  TOOBIG = 18,
  CONSTRAINT = 19,
  MISMATCH = 20,
  MISUSE = 21,
  NOLFS = 22,
  AUTH = 23,
  FORMAT = 24,
  RANGE = 25,
  NOTADB = 26,
  NOTICE = 27,
  WARNING = 28,
};

// Extended result codes, SQLite's values (primary + 256 * subcode).
enum class ExtendedErrorCode : uint16_t {
  ERROR_MISSING_COLLSEQ = 1 | (1 << 8),
  ERROR_RETRY = 1 | (2 << 8),
  ERROR_SNAPSHOT = 1 | (3 << 8),
  ERROR_RESERVESIZE = 1 | (4 << 8),
  ERROR_KEY = 1 | (5 << 8),
  ERROR_UNABLE = 1 | (6 << 8),
  IOERR_READ = 10 | (1 << 8),
  IOERR_SHORT_READ = 10 | (2 << 8),
  IOERR_WRITE = 10 | (3 << 8),
  IOERR_FSYNC = 10 | (4 << 8),
  IOERR_DIR_FSYNC = 10 | (5 << 8),
  IOERR_TRUNCATE = 10 | (6 << 8),
  IOERR_FSTAT = 10 | (7 << 8),
  IOERR_UNLOCK = 10 | (8 << 8),
  IOERR_RDLOCK = 10 | (9 << 8),
  IOERR_DELETE = 10 | (10 << 8),
  IOERR_BLOCKED = 10 | (11 << 8),
  IOERR_NOMEM = 10 | (12 << 8),
  IOERR_ACCESS = 10 | (13 << 8),
  IOERR_CHECKRESERVEDLOCK = 10 | (14 << 8),
  IOERR_LOCK = 10 | (15 << 8),
  IOERR_CLOSE = 10 | (16 << 8),
  IOERR_DIR_CLOSE = 10 | (17 << 8),
  IOERR_SHMOPEN = 10 | (18 << 8),
  IOERR_SHMSIZE = 10 | (19 << 8),
  IOERR_SHMLOCK = 10 | (20 << 8),
  IOERR_SHMMAP = 10 | (21 << 8),
  IOERR_SEEK = 10 | (22 << 8),
  IOERR_DELETE_NOENT = 10 | (23 << 8),
  IOERR_MMAP = 10 | (24 << 8),
  IOERR_GETTEMPPATH = 10 | (25 << 8),
  IOERR_CONVPATH = 10 | (26 << 8),
  IOERR_VNODE = 10 | (27 << 8),
  IOERR_AUTH = 10 | (28 << 8),
  IOERR_BEGIN_ATOMIC = 10 | (29 << 8),
  IOERR_COMMIT_ATOMIC = 10 | (30 << 8),
  IOERR_ROLLBACK_ATOMIC = 10 | (31 << 8),
  IOERR_DATA = 10 | (32 << 8),
  IOERR_CORRUPTFS = 10 | (33 << 8),
  IOERR_IN_PAGE = 10 | (34 << 8),
  IOERR_BADKEY = 10 | (35 << 8),
  IOERR_CODEC = 10 | (36 << 8),
  LOCKED_SHAREDCACHE = 6 | (1 << 8),
  LOCKED_VTAB = 6 | (2 << 8),
  BUSY_RECOVERY = 5 | (1 << 8),
  BUSY_SNAPSHOT = 5 | (2 << 8),
  BUSY_TIMEOUT = 5 | (3 << 8),
  CANTOPEN_NOTEMPDIR = 14 | (1 << 8),
  CANTOPEN_ISDIR = 14 | (2 << 8),
  CANTOPEN_FULLPATH = 14 | (3 << 8),
  CANTOPEN_CONVPATH = 14 | (4 << 8),
  CANTOPEN_SYMLINK = 14 | (6 << 8),
  CORRUPT_VTAB = 11 | (1 << 8),
  CORRUPT_SEQUENCE = 11 | (2 << 8),
  CORRUPT_INDEX = 11 | (3 << 8),
  READONLY_RECOVERY = 8 | (1 << 8),
  READONLY_CANTLOCK = 8 | (2 << 8),
  READONLY_ROLLBACK = 8 | (3 << 8),
  READONLY_DBMOVED = 8 | (4 << 8),
  READONLY_CANTINIT = 8 | (5 << 8),
  READONLY_DIRECTORY = 8 | (6 << 8),
  ABORT_ROLLBACK = 4 | (2 << 8),
  CONSTRAINT_CHECK = 19 | (1 << 8),
  CONSTRAINT_COMMITHOOK = 19 | (2 << 8),
  CONSTRAINT_FOREIGNKEY = 19 | (3 << 8),
  CONSTRAINT_FUNCTION = 19 | (4 << 8),
  CONSTRAINT_NOTNULL = 19 | (5 << 8),
  CONSTRAINT_PRIMARYKEY = 19 | (6 << 8),
  CONSTRAINT_TRIGGER = 19 | (7 << 8),
  CONSTRAINT_UNIQUE = 19 | (8 << 8),
  CONSTRAINT_VTAB = 19 | (9 << 8),
  CONSTRAINT_ROWID = 19 | (10 << 8),
  CONSTRAINT_PINNED = 19 | (11 << 8),
  CONSTRAINT_DATATYPE = 19 | (12 << 8),
  NOTICE_RECOVER_WAL = 27 | (1 << 8),
  NOTICE_RECOVER_ROLLBACK = 27 | (2 << 8),
  NOTICE_RBU = 27 | (3 << 8),
  WARNING_AUTOINDEX = 28 | (1 << 8),
  AUTH_USER = 23 | (1 << 8),
};

// The fixed text of a result code of any width, e.g. "sqlite3: database is
// locked" for 5. The codes 100, 101 and 516 are matched whole, every other
// code by its low 8 bits.
std::string_view ErrorCodeString(int64_t code);
inline std::string_view ErrorCodeString(ErrorCode code) {
  return ErrorCodeString(static_cast<int64_t>(code));
}
inline std::string_view ErrorCodeString(ExtendedErrorCode code) {
  return ErrorCodeString(static_cast<int64_t>(code));
}

// text without the "sqlite3: " that begins orvak's texts, which leaves
// SQLite's own wording (a code's text as sqlite3_errstr gives it, say); a
// text without it is returned as it is.
constexpr std::string_view WithoutErrorPrefix(std::string_view text) {
  constexpr std::string_view kPrefix = "sqlite3: ";
  return text.starts_with(kPrefix) ? text.substr(kPrefix.size()) : text;
}

class [[nodiscard]] Error {
 public:
  // What an error value is. Matching and unwrapping depend on it.
  enum class Kind : uint8_t {
    kNone,          // success
    kCode,          // a bare ErrorCode
    kExtendedCode,  // a bare ExtendedErrorCode
    kVfsCode,       // a VFS result code, any SQLite code (vfs::ErrorCode)
    kText,          // a text that is its own error (Error::String)
    kRecord,        // the engine's report: sys, msg, sql, code
    kWrapped,       // a text in front of a cause, which Unwrap returns
    kSystem,        // an operating-system error (errno) of a named operation
    kSysError,      // a system error paired with the result code it stands for
    kEndOfFile,     // the one end-of-file value, recognised by identity
    kJoined,        // several errors reported together (Join)
  };

  Error() = default;  // success
  Error(ErrorCode code) : kind_(Kind::kCode), code_(static_cast<uint32_t>(code)) {}
  Error(ExtendedErrorCode code) : kind_(Kind::kExtendedCode), code_(static_cast<uint32_t>(code)) {}

  // A text that is its own error value.
  static Error String(std::string text);
  // The engine's failure report (see Conn): its text is the code's text, then
  // ": msg" when msg is not empty, then ": " and the text of sys when present.
  static Error Record(Error sys, std::string msg, std::string sql, Res_t code);
  // text, with cause as what Unwrap returns.
  static Error Wrap(std::string text, Error cause);
  // An operating-system error: the text is "op: strerror(errnum)", or just
  // strerror's text when op is empty.
  static Error System(int errnum, std::string_view op = {});
  // A VFS result code (32-bit); its text is ErrorCodeString(code).
  static Error VfsCode(uint32_t code);
  // A system error standing for a result code; its text is sys's text and
  // Unwrap returns sys.
  static Error SysError(Error sys, uint32_t code);
  // The shared end-of-file value; only this value is end of file.
  static Error EndOfFile();
  // Several failures of one operation as one error. Empty members are
  // dropped: none left is success, a single one is returned as it is. The
  // text is the members' texts separated by newlines; Is and As search every
  // member in order, each down its own chain. Unwrap of a joined error is
  // empty.
  static Error Join(std::initializer_list<Error> errs);

  bool ok() const { return kind_ == Kind::kNone; }
  explicit operator bool() const { return !ok(); }
  Kind kind() const { return kind_; }

  // The error's full text; empty for success.
  std::string Text() const;

  // The next error down the chain: a record's sys, a wrapped error's cause,
  // a SysError's system error. Empty for anything else.
  Error Unwrap() const;

  // Whether this error, or any error down its chain, matches the target: the
  // same code of the same width, or a wider code whose low bits are it. A
  // record, a VFS code and a SysError stand for a whole result code, so they
  // match both widths.
  bool Is(ErrorCode target) const;
  bool Is(ExtendedErrorCode target) const;
  // A VFS code target is a primary code up to 255 and an extended one above.
  bool Is(vfs::ErrorCode target) const;
  // Identity for end of file and shared records; value equality for codes.
  bool Is(const Error& target) const;

  // The first code of the slot's kind that this error, or one down its chain,
  // can give: a record, an extended code, a VFS code or a SysError fills an
  // ErrorCode slot with its low 8 bits, an ExtendedErrorCode slot with its
  // low 16 bits.
  template <typename T>
  std::optional<T> As() const;

  // Fields of a record (kRecord); empty or 0 for other kinds.
  const Error& sys() const;
  std::string_view msg() const;
  std::string_view sql() const;
  // The result code this error stands for: a record's or a SysError's code,
  // a bare code's value, 0 for anything else.
  Res_t code() const;
  ErrorCode Code() const { return static_cast<ErrorCode>(code() & 0xff); }
  ExtendedErrorCode ExtendedCode() const { return static_cast<ExtendedErrorCode>(code() & 0xffff); }
  // The errno of a kSystem error, else 0.
  int errnum() const;

 private:
  struct Rep;
  Error(Kind kind, std::shared_ptr<const Rep> rep);
  std::optional<uint16_t> CodeOfWidth(int bits) const;

  Kind kind_ = Kind::kNone;
  uint32_t code_ = 0;
  std::shared_ptr<const Rep> rep_;
};

template <>
std::optional<ErrorCode> Error::As<ErrorCode>() const;
template <>
std::optional<ExtendedErrorCode> Error::As<ExtendedErrorCode>() const;

// The message SQLite gives for err, as sqlite3_errmsg would after the call
// that failed with it: a record's message when it has one, else the text of
// the result code err stands for (Error::code), else err's text; each
// without the "sqlite3: " prefix. "not an error" for success.
std::string ErrorMessage(const Error& err);

// The texts of internal faults.
inline constexpr std::string_view kOutOfMemory = "sqlite3: out of memory";
inline constexpr std::string_view kNilPointer =
    "sqlite3: invalid memory address or null pointer dereference";
inline constexpr std::string_view kMissingNul = "sqlite3: missing NUL terminator";

// The one exception type of orvak: programming errors (a null engine address,
// a handle of the wrong kind, a broken precondition) and exhausted engine
// memory. Its texts are fixed, e.g. kNilPointer.
class InternalError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// Exhausted engine memory, the one internal fault that is not a programming
// error: its type tells it from the others. Its text is kOutOfMemory.
class OutOfMemoryError : public InternalError {
 public:
  OutOfMemoryError() : InternalError(std::string(kOutOfMemory)) {}
};

// Propagates a failed Error out of the calling function.
#define ORVAK_RETURN_IF_ERROR(expr)           \
  do {                                        \
    if (::orvak::Error orvak_err_ = (expr)) { \
      return orvak_err_;                      \
    }                                         \
  } while (0)

}  // namespace orvak

#pragma GCC visibility pop

#endif  // ORVAK_ERROR_H_
