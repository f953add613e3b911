// The SQLite values of the public API (error codes, flags, options, counters
// and the VFS contract's constants), which the driver and the VFS layers
// pass to and from the engine unchanged, checked against the engine's own
// sqlite3.h. Only the enumerators of orvak's own making (FUNCTION_NONE,
// INDEX_SCAN_NONE) are not SQLite's.
#include "engine/sqlite_abi.h"
#include "orvak/conn.h"
#include "orvak/error.h"
#include "orvak/func.h"
#include "orvak/hooks.h"
#include "orvak/stmt.h"
#include "orvak/value.h"
#include "orvak/vfs/const.h"
#include "orvak/vtab.h"

namespace orvak {
namespace {

// Turns an enumerator into an int64_t so one form of check serves scoped enums, which have no
// implicit conversion to an integer, and unscoped ones alike. It must stay constexpr: a
// static_assert accepts nothing that has to wait for run time.
template <typename E>
constexpr int64_t V(E e) {
  // Sixty-four bits hold the whole range of a signed and of an unsigned 32-bit enum. An enumerator
  // of 0x80000000 in an unsigned enum stays 2147483648 here and does not turn negative, so the
  // comparison with the engine's constant is one of true values.
  return static_cast<int64_t>(e);
}

// ErrorCode (orvak/error.h)
static_assert(V(ErrorCode::ERROR) == SQLITE_ERROR);
// The checks emit no code and cost nothing at run time. When an enumerator and the engine's macro
// differ, the build stops at the line that names them both, so a new sqlite3.h that disagrees with
// the headers cannot be built in unnoticed.
static_assert(V(ErrorCode::INTERNAL) == SQLITE_INTERNAL);
static_assert(V(ErrorCode::PERM) == SQLITE_PERM);
static_assert(V(ErrorCode::ABORT) == SQLITE_ABORT);
// BUSY (5) is a lock held through another connection, LOCKED (6) a conflict within the same
// connection or a shared cache. The two are neighbours in value, so a slip of one in the enum
// would still give a plausible error; the check is what catches it.
static_assert(V(ErrorCode::BUSY) == SQLITE_BUSY);
static_assert(V(ErrorCode::LOCKED) == SQLITE_LOCKED);
static_assert(V(ErrorCode::NOMEM) == SQLITE_NOMEM);
static_assert(V(ErrorCode::READONLY) == SQLITE_READONLY);
static_assert(V(ErrorCode::INTERRUPT) == SQLITE_INTERRUPT);
static_assert(V(ErrorCode::IOERR) == SQLITE_IOERR);
static_assert(V(ErrorCode::CORRUPT) == SQLITE_CORRUPT);
// NOTFOUND (12) doubles as the reply of a VFS to a file-control opcode it does not know, so the
// same number is checked again for vfs::ErrorCode further down.
static_assert(V(ErrorCode::NOTFOUND) == SQLITE_NOTFOUND);
static_assert(V(ErrorCode::FULL) == SQLITE_FULL);
static_assert(V(ErrorCode::CANTOPEN) == SQLITE_CANTOPEN);
static_assert(V(ErrorCode::PROTOCOL) == SQLITE_PROTOCOL);
static_assert(V(ErrorCode::EMPTY) == SQLITE_EMPTY);
static_assert(V(ErrorCode::SCHEMA) == SQLITE_SCHEMA);
static_assert(V(ErrorCode::TOOBIG) == SQLITE_TOOBIG);
static_assert(V(ErrorCode::CONSTRAINT) == SQLITE_CONSTRAINT);
static_assert(V(ErrorCode::MISMATCH) == SQLITE_MISMATCH);
static_assert(V(ErrorCode::MISUSE) == SQLITE_MISUSE);
static_assert(V(ErrorCode::NOLFS) == SQLITE_NOLFS);
static_assert(V(ErrorCode::AUTH) == SQLITE_AUTH);
static_assert(V(ErrorCode::FORMAT) == SQLITE_FORMAT);
static_assert(V(ErrorCode::RANGE) == SQLITE_RANGE);
static_assert(V(ErrorCode::NOTADB) == SQLITE_NOTADB);
// NOTICE (27) and WARNING (28) reach a program through SQLite's error log callback, not as the
// result of an ordinary API call.
static_assert(V(ErrorCode::NOTICE) == SQLITE_NOTICE);
static_assert(V(ErrorCode::WARNING) == SQLITE_WARNING);

// ExtendedErrorCode (orvak/error.h)
static_assert(V(ExtendedErrorCode::ERROR_MISSING_COLLSEQ) == SQLITE_ERROR_MISSING_COLLSEQ);
// An extended code keeps its primary code in the low 8 bits and a subcode above them: ERROR_RETRY
// is 1 | (2 << 8) = 513, and 513 & 0xff gives back 1, ERROR. Code that reduces an extended code to
// its primary one rests on this layout, which holds for the enumerators as long as these checks
// pass.
static_assert(V(ExtendedErrorCode::ERROR_RETRY) == SQLITE_ERROR_RETRY);
static_assert(V(ExtendedErrorCode::ERROR_SNAPSHOT) == SQLITE_ERROR_SNAPSHOT);
static_assert(V(ExtendedErrorCode::ERROR_RESERVESIZE) == SQLITE_ERROR_RESERVESIZE);
static_assert(V(ExtendedErrorCode::ERROR_KEY) == SQLITE_ERROR_KEY);
static_assert(V(ExtendedErrorCode::ERROR_UNABLE) == SQLITE_ERROR_UNABLE);
static_assert(V(ExtendedErrorCode::IOERR_READ) == SQLITE_IOERR_READ);
// IOERR_SHORT_READ is 10 | (2 << 8) = 522. A VFS returns it when a read goes past the end of the
// file, and must fill the rest of the buffer with zeros; the engine treats it apart from other
// read errors, so it must not be confused with IOERR_READ, 266.
static_assert(V(ExtendedErrorCode::IOERR_SHORT_READ) == SQLITE_IOERR_SHORT_READ);
static_assert(V(ExtendedErrorCode::IOERR_WRITE) == SQLITE_IOERR_WRITE);
static_assert(V(ExtendedErrorCode::IOERR_FSYNC) == SQLITE_IOERR_FSYNC);
static_assert(V(ExtendedErrorCode::IOERR_DIR_FSYNC) == SQLITE_IOERR_DIR_FSYNC);
static_assert(V(ExtendedErrorCode::IOERR_TRUNCATE) == SQLITE_IOERR_TRUNCATE);
static_assert(V(ExtendedErrorCode::IOERR_FSTAT) == SQLITE_IOERR_FSTAT);
static_assert(V(ExtendedErrorCode::IOERR_UNLOCK) == SQLITE_IOERR_UNLOCK);
static_assert(V(ExtendedErrorCode::IOERR_RDLOCK) == SQLITE_IOERR_RDLOCK);
static_assert(V(ExtendedErrorCode::IOERR_DELETE) == SQLITE_IOERR_DELETE);
static_assert(V(ExtendedErrorCode::IOERR_BLOCKED) == SQLITE_IOERR_BLOCKED);
// IOERR_NOMEM is 10 | (12 << 8) = 3082. Its low byte is IOERR (10), not NOMEM (7), so masking it
// down to the primary code does not show that memory ran out.
static_assert(V(ExtendedErrorCode::IOERR_NOMEM) == SQLITE_IOERR_NOMEM);
static_assert(V(ExtendedErrorCode::IOERR_ACCESS) == SQLITE_IOERR_ACCESS);
static_assert(V(ExtendedErrorCode::IOERR_CHECKRESERVEDLOCK) == SQLITE_IOERR_CHECKRESERVEDLOCK);
static_assert(V(ExtendedErrorCode::IOERR_LOCK) == SQLITE_IOERR_LOCK);
static_assert(V(ExtendedErrorCode::IOERR_CLOSE) == SQLITE_IOERR_CLOSE);
static_assert(V(ExtendedErrorCode::IOERR_DIR_CLOSE) == SQLITE_IOERR_DIR_CLOSE);
static_assert(V(ExtendedErrorCode::IOERR_SHMOPEN) == SQLITE_IOERR_SHMOPEN);
static_assert(V(ExtendedErrorCode::IOERR_SHMSIZE) == SQLITE_IOERR_SHMSIZE);
static_assert(V(ExtendedErrorCode::IOERR_SHMLOCK) == SQLITE_IOERR_SHMLOCK);
static_assert(V(ExtendedErrorCode::IOERR_SHMMAP) == SQLITE_IOERR_SHMMAP);
static_assert(V(ExtendedErrorCode::IOERR_SEEK) == SQLITE_IOERR_SEEK);
// IOERR_DELETE_NOENT, 10 | (23 << 8) = 5898, tells that the file to delete was already absent,
// which the engine can accept where a plain IOERR_DELETE (2570) is a failure.
static_assert(V(ExtendedErrorCode::IOERR_DELETE_NOENT) == SQLITE_IOERR_DELETE_NOENT);
static_assert(V(ExtendedErrorCode::IOERR_MMAP) == SQLITE_IOERR_MMAP);
static_assert(V(ExtendedErrorCode::IOERR_GETTEMPPATH) == SQLITE_IOERR_GETTEMPPATH);
static_assert(V(ExtendedErrorCode::IOERR_CONVPATH) == SQLITE_IOERR_CONVPATH);
static_assert(V(ExtendedErrorCode::IOERR_VNODE) == SQLITE_IOERR_VNODE);
static_assert(V(ExtendedErrorCode::IOERR_AUTH) == SQLITE_IOERR_AUTH);
static_assert(V(ExtendedErrorCode::IOERR_BEGIN_ATOMIC) == SQLITE_IOERR_BEGIN_ATOMIC);
static_assert(V(ExtendedErrorCode::IOERR_COMMIT_ATOMIC) == SQLITE_IOERR_COMMIT_ATOMIC);
static_assert(V(ExtendedErrorCode::IOERR_ROLLBACK_ATOMIC) == SQLITE_IOERR_ROLLBACK_ATOMIC);
static_assert(V(ExtendedErrorCode::IOERR_DATA) == SQLITE_IOERR_DATA);
static_assert(V(ExtendedErrorCode::IOERR_CORRUPTFS) == SQLITE_IOERR_CORRUPTFS);
static_assert(V(ExtendedErrorCode::IOERR_IN_PAGE) == SQLITE_IOERR_IN_PAGE);
static_assert(V(ExtendedErrorCode::IOERR_BADKEY) == SQLITE_IOERR_BADKEY);
static_assert(V(ExtendedErrorCode::IOERR_CODEC) == SQLITE_IOERR_CODEC);
// From here the low byte changes with the family: LOCKED_SHAREDCACHE is 6 | (1 << 8) = 262, while
// BUSY_RECOVERY below is 5 | (1 << 8) = 261. Subcodes start again at small numbers in each family,
// so a subcode means nothing without its primary code.
static_assert(V(ExtendedErrorCode::LOCKED_SHAREDCACHE) == SQLITE_LOCKED_SHAREDCACHE);
static_assert(V(ExtendedErrorCode::LOCKED_VTAB) == SQLITE_LOCKED_VTAB);
static_assert(V(ExtendedErrorCode::BUSY_RECOVERY) == SQLITE_BUSY_RECOVERY);
// BUSY_SNAPSHOT is 5 | (2 << 8) = 517: a read transaction in WAL mode tried to write after another
// connection had changed the database. Waiting does not help, the transaction has to be started
// again, which is why a caller may need to tell it from a plain BUSY.
static_assert(V(ExtendedErrorCode::BUSY_SNAPSHOT) == SQLITE_BUSY_SNAPSHOT);
static_assert(V(ExtendedErrorCode::BUSY_TIMEOUT) == SQLITE_BUSY_TIMEOUT);
static_assert(V(ExtendedErrorCode::CANTOPEN_NOTEMPDIR) == SQLITE_CANTOPEN_NOTEMPDIR);
static_assert(V(ExtendedErrorCode::CANTOPEN_ISDIR) == SQLITE_CANTOPEN_ISDIR);
static_assert(V(ExtendedErrorCode::CANTOPEN_FULLPATH) == SQLITE_CANTOPEN_FULLPATH);
static_assert(V(ExtendedErrorCode::CANTOPEN_CONVPATH) == SQLITE_CANTOPEN_CONVPATH);
// Subcodes need not be consecutive: CANTOPEN_CONVPATH is 14 | (4 << 8) = 1038 and CANTOPEN_SYMLINK
// is 14 | (6 << 8) = 1550. An enumerator given no explicit value, and so counting on from the one
// before, would not arrive at the right number.
static_assert(V(ExtendedErrorCode::CANTOPEN_SYMLINK) == SQLITE_CANTOPEN_SYMLINK);
static_assert(V(ExtendedErrorCode::CORRUPT_VTAB) == SQLITE_CORRUPT_VTAB);
static_assert(V(ExtendedErrorCode::CORRUPT_SEQUENCE) == SQLITE_CORRUPT_SEQUENCE);
static_assert(V(ExtendedErrorCode::CORRUPT_INDEX) == SQLITE_CORRUPT_INDEX);
static_assert(V(ExtendedErrorCode::READONLY_RECOVERY) == SQLITE_READONLY_RECOVERY);
static_assert(V(ExtendedErrorCode::READONLY_CANTLOCK) == SQLITE_READONLY_CANTLOCK);
static_assert(V(ExtendedErrorCode::READONLY_ROLLBACK) == SQLITE_READONLY_ROLLBACK);
static_assert(V(ExtendedErrorCode::READONLY_DBMOVED) == SQLITE_READONLY_DBMOVED);
static_assert(V(ExtendedErrorCode::READONLY_CANTINIT) == SQLITE_READONLY_CANTINIT);
static_assert(V(ExtendedErrorCode::READONLY_DIRECTORY) == SQLITE_READONLY_DIRECTORY);
// ABORT_ROLLBACK is 4 | (2 << 8) = 516, the family's subcode starting at 2 and not at 1.
static_assert(V(ExtendedErrorCode::ABORT_ROLLBACK) == SQLITE_ABORT_ROLLBACK);
static_assert(V(ExtendedErrorCode::CONSTRAINT_CHECK) == SQLITE_CONSTRAINT_CHECK);
static_assert(V(ExtendedErrorCode::CONSTRAINT_COMMITHOOK) == SQLITE_CONSTRAINT_COMMITHOOK);
static_assert(V(ExtendedErrorCode::CONSTRAINT_FOREIGNKEY) == SQLITE_CONSTRAINT_FOREIGNKEY);
static_assert(V(ExtendedErrorCode::CONSTRAINT_FUNCTION) == SQLITE_CONSTRAINT_FUNCTION);
static_assert(V(ExtendedErrorCode::CONSTRAINT_NOTNULL) == SQLITE_CONSTRAINT_NOTNULL);
// A duplicate key gives one of several codes by the kind of key: CONSTRAINT_PRIMARYKEY is 19 | (6
// << 8) = 1555, CONSTRAINT_UNIQUE is 19 | (8 << 8) = 2067 and CONSTRAINT_ROWID is 19 | (10 << 8) =
// 2579. A caller that looks for duplicates by extended code has to consider them together.
static_assert(V(ExtendedErrorCode::CONSTRAINT_PRIMARYKEY) == SQLITE_CONSTRAINT_PRIMARYKEY);
static_assert(V(ExtendedErrorCode::CONSTRAINT_TRIGGER) == SQLITE_CONSTRAINT_TRIGGER);
static_assert(V(ExtendedErrorCode::CONSTRAINT_UNIQUE) == SQLITE_CONSTRAINT_UNIQUE);
static_assert(V(ExtendedErrorCode::CONSTRAINT_VTAB) == SQLITE_CONSTRAINT_VTAB);
static_assert(V(ExtendedErrorCode::CONSTRAINT_ROWID) == SQLITE_CONSTRAINT_ROWID);
static_assert(V(ExtendedErrorCode::CONSTRAINT_PINNED) == SQLITE_CONSTRAINT_PINNED);
static_assert(V(ExtendedErrorCode::CONSTRAINT_DATATYPE) == SQLITE_CONSTRAINT_DATATYPE);
static_assert(V(ExtendedErrorCode::NOTICE_RECOVER_WAL) == SQLITE_NOTICE_RECOVER_WAL);
static_assert(V(ExtendedErrorCode::NOTICE_RECOVER_ROLLBACK) == SQLITE_NOTICE_RECOVER_ROLLBACK);
static_assert(V(ExtendedErrorCode::NOTICE_RBU) == SQLITE_NOTICE_RBU);
static_assert(V(ExtendedErrorCode::WARNING_AUTOINDEX) == SQLITE_WARNING_AUTOINDEX);
static_assert(V(ExtendedErrorCode::AUTH_USER) == SQLITE_AUTH_USER);

// OpenFlag (orvak/conn.h)
static_assert(V(OPEN_READONLY) == SQLITE_OPEN_READONLY);
// Open flags are single bits joined with OR: OPEN_READWRITE | OPEN_CREATE is 2 | 4 = 6. CREATE has
// effect with READWRITE and is not a mode by itself.
static_assert(V(OPEN_READWRITE) == SQLITE_OPEN_READWRITE);
static_assert(V(OPEN_CREATE) == SQLITE_OPEN_CREATE);
static_assert(V(OPEN_URI) == SQLITE_OPEN_URI);
static_assert(V(OPEN_MEMORY) == SQLITE_OPEN_MEMORY);
// NOMUTEX (0x8000) and FULLMUTEX (0x10000) choose the threading mode of one connection. With the
// wrong bit a connection could run without the mutex its caller counts on, and nothing would
// report it.
static_assert(V(OPEN_NOMUTEX) == SQLITE_OPEN_NOMUTEX);
static_assert(V(OPEN_FULLMUTEX) == SQLITE_OPEN_FULLMUTEX);
static_assert(V(OPEN_SHAREDCACHE) == SQLITE_OPEN_SHAREDCACHE);
static_assert(V(OPEN_PRIVATECACHE) == SQLITE_OPEN_PRIVATECACHE);
static_assert(V(OPEN_NOFOLLOW) == SQLITE_OPEN_NOFOLLOW);
// OPEN_EXRESCODE (0x02000000) makes the connection return extended result codes from the start, so
// 2067 may come back where 19 would have. Comparisons with primary codes then need the low byte
// only.
static_assert(V(OPEN_EXRESCODE) == SQLITE_OPEN_EXRESCODE);

// PrepareFlag (orvak/conn.h)
static_assert(V(PREPARE_PERSISTENT) == SQLITE_PREPARE_PERSISTENT);
static_assert(V(PREPARE_NORMALIZE) == SQLITE_PREPARE_NORMALIZE);
static_assert(V(PREPARE_NO_VTAB) == SQLITE_PREPARE_NO_VTAB);
// The bits are not contiguous: PREPARE_NO_VTAB is 0x04 and PREPARE_DONT_LOG 0x10, with 0x08
// between them. Doubling the previous value would give the wrong flag.
static_assert(V(PREPARE_DONT_LOG) == SQLITE_PREPARE_DONT_LOG);
static_assert(V(PREPARE_FROM_DDL) == SQLITE_PREPARE_FROM_DDL);

// LimitCategory (orvak/conn.h)
static_assert(V(LimitCategory::LENGTH) == SQLITE_LIMIT_LENGTH);
// Limit categories are indexes that count up from LENGTH at 0, not bits, and are passed one at a
// time. Swapping two of them would still be accepted by the engine and would change another limit
// than the one asked for.
static_assert(V(LimitCategory::SQL_LENGTH) == SQLITE_LIMIT_SQL_LENGTH);
static_assert(V(LimitCategory::COLUMN) == SQLITE_LIMIT_COLUMN);
static_assert(V(LimitCategory::EXPR_DEPTH) == SQLITE_LIMIT_EXPR_DEPTH);
static_assert(V(LimitCategory::COMPOUND_SELECT) == SQLITE_LIMIT_COMPOUND_SELECT);
static_assert(V(LimitCategory::VDBE_OP) == SQLITE_LIMIT_VDBE_OP);
static_assert(V(LimitCategory::FUNCTION_ARG) == SQLITE_LIMIT_FUNCTION_ARG);
static_assert(V(LimitCategory::ATTACHED) == SQLITE_LIMIT_ATTACHED);
static_assert(V(LimitCategory::LIKE_PATTERN_LENGTH) == SQLITE_LIMIT_LIKE_PATTERN_LENGTH);
// VARIABLE_NUMBER (9) bounds the highest parameter number of a statement, not how many parameters
// it uses: a lone ?500 needs a limit of at least 500.
static_assert(V(LimitCategory::VARIABLE_NUMBER) == SQLITE_LIMIT_VARIABLE_NUMBER);
static_assert(V(LimitCategory::TRIGGER_DEPTH) == SQLITE_LIMIT_TRIGGER_DEPTH);
static_assert(V(LimitCategory::WORKER_THREADS) == SQLITE_LIMIT_WORKER_THREADS);
static_assert(V(LimitCategory::PARSER_DEPTH) == SQLITE_LIMIT_PARSER_DEPTH);

// DbConfigOption (orvak/conn.h)
static_assert(V(DbConfigOption::ENABLE_FKEY) == SQLITE_DBCONFIG_ENABLE_FKEY);
// The options are numbers in the 1000s, ENABLE_TRIGGER being 1003, and pick how sqlite3_db_config
// reads its variable arguments. The C compiler cannot check those arguments against the option, so
// a wrong number could make the engine read arguments of another type.
static_assert(V(DbConfigOption::ENABLE_TRIGGER) == SQLITE_DBCONFIG_ENABLE_TRIGGER);
// NO_CKPT_ON_CLOSE is 1006 while ENABLE_TRIGGER above is 1003; the numbers between belong to other
// SQLite options, so the enum cannot simply count up here.
static_assert(V(DbConfigOption::NO_CKPT_ON_CLOSE) == SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE);
static_assert(V(DbConfigOption::ENABLE_QPSG) == SQLITE_DBCONFIG_ENABLE_QPSG);
static_assert(V(DbConfigOption::TRIGGER_EQP) == SQLITE_DBCONFIG_TRIGGER_EQP);
// RESET_DATABASE (1009) arms a mode and does not clear anything itself: the database is emptied by
// a VACUUM run while it is on, after which it has to be turned off again.
static_assert(V(DbConfigOption::RESET_DATABASE) == SQLITE_DBCONFIG_RESET_DATABASE);
static_assert(V(DbConfigOption::DEFENSIVE) == SQLITE_DBCONFIG_DEFENSIVE);
static_assert(V(DbConfigOption::WRITABLE_SCHEMA) == SQLITE_DBCONFIG_WRITABLE_SCHEMA);
static_assert(V(DbConfigOption::LEGACY_ALTER_TABLE) == SQLITE_DBCONFIG_LEGACY_ALTER_TABLE);
// Double-quoted string literals have two switches, DQS_DML (1013) for statements such as SELECT
// and INSERT, and DQS_DDL (1014) for CREATE statements; setting one leaves the other as it was.
static_assert(V(DbConfigOption::DQS_DML) == SQLITE_DBCONFIG_DQS_DML);
static_assert(V(DbConfigOption::DQS_DDL) == SQLITE_DBCONFIG_DQS_DDL);
static_assert(V(DbConfigOption::ENABLE_VIEW) == SQLITE_DBCONFIG_ENABLE_VIEW);
static_assert(V(DbConfigOption::LEGACY_FILE_FORMAT) == SQLITE_DBCONFIG_LEGACY_FILE_FORMAT);
static_assert(V(DbConfigOption::TRUSTED_SCHEMA) == SQLITE_DBCONFIG_TRUSTED_SCHEMA);
static_assert(V(DbConfigOption::STMT_SCANSTATUS) == SQLITE_DBCONFIG_STMT_SCANSTATUS);
static_assert(V(DbConfigOption::REVERSE_SCANORDER) == SQLITE_DBCONFIG_REVERSE_SCANORDER);
static_assert(V(DbConfigOption::ENABLE_ATTACH_CREATE) == SQLITE_DBCONFIG_ENABLE_ATTACH_CREATE);
static_assert(V(DbConfigOption::ENABLE_ATTACH_WRITE) == SQLITE_DBCONFIG_ENABLE_ATTACH_WRITE);
static_assert(V(DbConfigOption::ENABLE_COMMENTS) == SQLITE_DBCONFIG_ENABLE_COMMENTS);

// DbStatus (orvak/conn.h)
static_assert(V(DbStatus::LOOKASIDE_USED) == SQLITE_DBSTATUS_LOOKASIDE_USED);
// Counters are selected by index, from LOOKASIDE_USED at 0. A shifted index would return a real
// number of another kind, such as bytes of schema in place of bytes of page cache.
static_assert(V(DbStatus::CACHE_USED) == SQLITE_DBSTATUS_CACHE_USED);
static_assert(V(DbStatus::SCHEMA_USED) == SQLITE_DBSTATUS_SCHEMA_USED);
static_assert(V(DbStatus::STMT_USED) == SQLITE_DBSTATUS_STMT_USED);
static_assert(V(DbStatus::LOOKASIDE_HIT) == SQLITE_DBSTATUS_LOOKASIDE_HIT);
// The lookaside HIT, MISS_SIZE and MISS_FULL counters (4, 5 and 6) report through the high-water
// value of sqlite3_db_status; the current value is always zero for them.
static_assert(V(DbStatus::LOOKASIDE_MISS_SIZE) == SQLITE_DBSTATUS_LOOKASIDE_MISS_SIZE);
static_assert(V(DbStatus::LOOKASIDE_MISS_FULL) == SQLITE_DBSTATUS_LOOKASIDE_MISS_FULL);
static_assert(V(DbStatus::CACHE_HIT) == SQLITE_DBSTATUS_CACHE_HIT);
static_assert(V(DbStatus::CACHE_MISS) == SQLITE_DBSTATUS_CACHE_MISS);
static_assert(V(DbStatus::CACHE_WRITE) == SQLITE_DBSTATUS_CACHE_WRITE);
// DEFERRED_FKS (10) is a yes-or-no answer rather than an amount: zero means that no foreign key
// constraint is left unresolved.
static_assert(V(DbStatus::DEFERRED_FKS) == SQLITE_DBSTATUS_DEFERRED_FKS);
static_assert(V(DbStatus::CACHE_USED_SHARED) == SQLITE_DBSTATUS_CACHE_USED_SHARED);
static_assert(V(DbStatus::CACHE_SPILL) == SQLITE_DBSTATUS_CACHE_SPILL);
static_assert(V(DbStatus::TEMPBUF_SPILL) == SQLITE_DBSTATUS_TEMPBUF_SPILL);

// FunctionFlag (orvak/func.h)
static_assert(V(DETERMINISTIC) == SQLITE_DETERMINISTIC);
// Function flags are joined with OR to the text encoding in one argument of
// sqlite3_create_function_v2. They lie above the encoding's low bits: DIRECTONLY is 0x80000, so
// with SQLITE_UTF8 (1) the argument becomes 0x80001. A flag with a wrong low bit would change the
// encoding.
static_assert(V(DIRECTONLY) == SQLITE_DIRECTONLY);
static_assert(V(SUBTYPE) == SQLITE_SUBTYPE);
static_assert(V(INNOCUOUS) == SQLITE_INNOCUOUS);
// RESULT_SUBTYPE (0x1000000) is for a function that sets a subtype on its result, SUBTYPE
// (0x100000) for one that reads the subtypes of its arguments. They differ by a single hexadecimal
// zero.
static_assert(V(RESULT_SUBTYPE) == SQLITE_RESULT_SUBTYPE);
static_assert(V(SELFORDER1) == SQLITE_SELFORDER1);

// TraceEvent (orvak/hooks.h)
static_assert(V(TRACE_STMT) == SQLITE_TRACE_STMT);
// Trace events are bits, both in the mask that registers a callback and in the event passed to it:
// TRACE_STMT | TRACE_PROFILE is 1 | 2 = 3, and the callback then receives 1 or 2, one event at a
// time.
static_assert(V(TRACE_PROFILE) == SQLITE_TRACE_PROFILE);
static_assert(V(TRACE_ROW) == SQLITE_TRACE_ROW);
static_assert(V(TRACE_CLOSE) == SQLITE_TRACE_CLOSE);

// AuthorizerReturnCode (orvak/hooks.h)
static_assert(V(AUTH_OK) == SQLITE_OK);
// AUTH_DENY (1) makes the preparation of the whole statement fail; AUTH_IGNORE (2) lets it go on,
// with a column read as NULL, for example. Exchanging them would turn a refusal into silence.
static_assert(V(AUTH_DENY) == SQLITE_DENY);
static_assert(V(AUTH_IGNORE) == SQLITE_IGNORE);

// AuthorizerActionCode (orvak/hooks.h)
static_assert(V(AUTH_CREATE_INDEX) == SQLITE_CREATE_INDEX);
// Action codes are a plain sequence from CREATE_INDEX at 1. They overlap the return codes above,
// AUTH_CREATE_TABLE and AUTH_IGNORE both being 2, so a number can be read only with the knowledge
// of which of the two enums it comes from.
static_assert(V(AUTH_CREATE_TABLE) == SQLITE_CREATE_TABLE);
static_assert(V(AUTH_CREATE_TEMP_INDEX) == SQLITE_CREATE_TEMP_INDEX);
static_assert(V(AUTH_CREATE_TEMP_TABLE) == SQLITE_CREATE_TEMP_TABLE);
static_assert(V(AUTH_CREATE_TEMP_TRIGGER) == SQLITE_CREATE_TEMP_TRIGGER);
static_assert(V(AUTH_CREATE_TEMP_VIEW) == SQLITE_CREATE_TEMP_VIEW);
static_assert(V(AUTH_CREATE_TRIGGER) == SQLITE_CREATE_TRIGGER);
static_assert(V(AUTH_CREATE_VIEW) == SQLITE_CREATE_VIEW);
static_assert(V(AUTH_DELETE) == SQLITE_DELETE);
static_assert(V(AUTH_DROP_INDEX) == SQLITE_DROP_INDEX);
static_assert(V(AUTH_DROP_TABLE) == SQLITE_DROP_TABLE);
static_assert(V(AUTH_DROP_TEMP_INDEX) == SQLITE_DROP_TEMP_INDEX);
static_assert(V(AUTH_DROP_TEMP_TABLE) == SQLITE_DROP_TEMP_TABLE);
static_assert(V(AUTH_DROP_TEMP_TRIGGER) == SQLITE_DROP_TEMP_TRIGGER);
static_assert(V(AUTH_DROP_TEMP_VIEW) == SQLITE_DROP_TEMP_VIEW);
static_assert(V(AUTH_DROP_TRIGGER) == SQLITE_DROP_TRIGGER);
static_assert(V(AUTH_DROP_VIEW) == SQLITE_DROP_VIEW);
static_assert(V(AUTH_INSERT) == SQLITE_INSERT);
static_assert(V(AUTH_PRAGMA) == SQLITE_PRAGMA);
// AUTH_READ (20) is asked for each column a statement refers to, AUTH_SELECT (21) for the SELECT
// itself, so an authorizer that restricts columns has to handle READ.
static_assert(V(AUTH_READ) == SQLITE_READ);
static_assert(V(AUTH_SELECT) == SQLITE_SELECT);
static_assert(V(AUTH_TRANSACTION) == SQLITE_TRANSACTION);
static_assert(V(AUTH_UPDATE) == SQLITE_UPDATE);
static_assert(V(AUTH_ATTACH) == SQLITE_ATTACH);
static_assert(V(AUTH_DETACH) == SQLITE_DETACH);
static_assert(V(AUTH_ALTER_TABLE) == SQLITE_ALTER_TABLE);
static_assert(V(AUTH_REINDEX) == SQLITE_REINDEX);
static_assert(V(AUTH_ANALYZE) == SQLITE_ANALYZE);
// The virtual table actions follow ANALYZE, at 29 and 30, and do not stand beside the other CREATE
// and DROP codes: the sequence is not grouped by meaning.
static_assert(V(AUTH_CREATE_VTABLE) == SQLITE_CREATE_VTABLE);
static_assert(V(AUTH_DROP_VTABLE) == SQLITE_DROP_VTABLE);
static_assert(V(AUTH_FUNCTION) == SQLITE_FUNCTION);
static_assert(V(AUTH_SAVEPOINT) == SQLITE_SAVEPOINT);
static_assert(V(AUTH_RECURSIVE) == SQLITE_RECURSIVE);

// StmtStatus (orvak/stmt.h)
static_assert(V(StmtStatus::FULLSCAN_STEP) == SQLITE_STMTSTATUS_FULLSCAN_STEP);
static_assert(V(StmtStatus::SORT) == SQLITE_STMTSTATUS_SORT);
static_assert(V(StmtStatus::AUTOINDEX) == SQLITE_STMTSTATUS_AUTOINDEX);
static_assert(V(StmtStatus::VM_STEP) == SQLITE_STMTSTATUS_VM_STEP);
static_assert(V(StmtStatus::REPREPARE) == SQLITE_STMTSTATUS_REPREPARE);
static_assert(V(StmtStatus::RUN) == SQLITE_STMTSTATUS_RUN);
static_assert(V(StmtStatus::FILTER_MISS) == SQLITE_STMTSTATUS_FILTER_MISS);
static_assert(V(StmtStatus::FILTER_HIT) == SQLITE_STMTSTATUS_FILTER_HIT);
// MEMUSED is 99, far from FILTER_HIT at 8, so it needs a value of its own in the enum. It is also
// no counter: it tells the memory the statement holds, and asking for a reset does not clear it.
static_assert(V(StmtStatus::MEMUSED) == SQLITE_STMTSTATUS_MEMUSED);

// Datatype (orvak/value.h)
static_assert(V(Datatype::INTEGER) == SQLITE_INTEGER);
// The types are numbered 1 to 5, from INTEGER to NULL; zero is none of them, so a zero-initialised
// number is not a valid type.
static_assert(V(Datatype::FLOAT) == SQLITE_FLOAT);
static_assert(V(Datatype::TEXT) == SQLITE_TEXT);
static_assert(V(Datatype::BLOB) == SQLITE_BLOB);
// The enumerator has a trailing underscore because NULL is a macro of the standard headers and
// would be replaced before the compiler saw the name.
static_assert(V(Datatype::NULL_) == SQLITE_NULL);

// IndexConstraintOp (orvak/vtab.h)
static_assert(V(INDEX_CONSTRAINT_EQ) == SQLITE_INDEX_CONSTRAINT_EQ);
static_assert(V(INDEX_CONSTRAINT_GT) == SQLITE_INDEX_CONSTRAINT_GT);
static_assert(V(INDEX_CONSTRAINT_LE) == SQLITE_INDEX_CONSTRAINT_LE);
static_assert(V(INDEX_CONSTRAINT_LT) == SQLITE_INDEX_CONSTRAINT_LT);
static_assert(V(INDEX_CONSTRAINT_GE) == SQLITE_INDEX_CONSTRAINT_GE);
// Up to here the operators are powers of two, EQ being 2 and GE 32. From MATCH (64) they count by
// one, LIKE being 65 and GLOB 66, so an operator must be compared for equality and not tested as a
// bit: 65 & 64 is not zero although LIKE is not MATCH.
static_assert(V(INDEX_CONSTRAINT_MATCH) == SQLITE_INDEX_CONSTRAINT_MATCH);
static_assert(V(INDEX_CONSTRAINT_LIKE) == SQLITE_INDEX_CONSTRAINT_LIKE);
static_assert(V(INDEX_CONSTRAINT_GLOB) == SQLITE_INDEX_CONSTRAINT_GLOB);
static_assert(V(INDEX_CONSTRAINT_REGEXP) == SQLITE_INDEX_CONSTRAINT_REGEXP);
static_assert(V(INDEX_CONSTRAINT_NE) == SQLITE_INDEX_CONSTRAINT_NE);
static_assert(V(INDEX_CONSTRAINT_ISNOT) == SQLITE_INDEX_CONSTRAINT_ISNOT);
static_assert(V(INDEX_CONSTRAINT_ISNOTNULL) == SQLITE_INDEX_CONSTRAINT_ISNOTNULL);
static_assert(V(INDEX_CONSTRAINT_ISNULL) == SQLITE_INDEX_CONSTRAINT_ISNULL);
static_assert(V(INDEX_CONSTRAINT_IS) == SQLITE_INDEX_CONSTRAINT_IS);
// LIMIT (73) and OFFSET (74) are not conditions on a column, so the column number that comes with
// such a constraint has no meaning.
static_assert(V(INDEX_CONSTRAINT_LIMIT) == SQLITE_INDEX_CONSTRAINT_LIMIT);
static_assert(V(INDEX_CONSTRAINT_OFFSET) == SQLITE_INDEX_CONSTRAINT_OFFSET);
// FUNCTION (150) is the first of a range: a virtual table's xFindFunction may return 150 to 255
// for an overloaded function, and that number then appears as the operator of a constraint. Code
// that knows only the named operators must allow for the others.
static_assert(V(INDEX_CONSTRAINT_FUNCTION) == SQLITE_INDEX_CONSTRAINT_FUNCTION);

// IndexScanFlag (orvak/vtab.h)
static_assert(V(INDEX_SCAN_UNIQUE) == SQLITE_INDEX_SCAN_UNIQUE);
// INDEX_SCAN_UNIQUE (1) and INDEX_SCAN_HEX (2) are bits of one field and can be set together as 3.
// HEX concerns how the index number is shown by EXPLAIN QUERY PLAN, not the scan.
static_assert(V(INDEX_SCAN_HEX) == SQLITE_INDEX_SCAN_HEX);

// VTabConfigOption (orvak/vtab.h)
static_assert(V(VTAB_CONSTRAINT_SUPPORT) == SQLITE_VTAB_CONSTRAINT_SUPPORT);
// These options are a sequence and not bits: VTAB_DIRECTONLY is 3, which must not be taken for
// CONSTRAINT_SUPPORT (1) joined with INNOCUOUS (2). Each is set by a call of its own.
static_assert(V(VTAB_INNOCUOUS) == SQLITE_VTAB_INNOCUOUS);
static_assert(V(VTAB_DIRECTONLY) == SQLITE_VTAB_DIRECTONLY);
static_assert(V(VTAB_USES_ALL_SCHEMAS) == SQLITE_VTAB_USES_ALL_SCHEMAS);

// VTabConflictMode (orvak/vtab.h)
static_assert(V(VTAB_ROLLBACK) == SQLITE_ROLLBACK);
// VTAB_IGNORE is checked against the same macro as AUTH_IGNORE, and VTAB_ABORT below against that
// of ErrorCode::ABORT: SQLite uses one number, 2 or 4, in several places, and the separate enums
// keep the meanings apart.
static_assert(V(VTAB_IGNORE) == SQLITE_IGNORE);
static_assert(V(VTAB_FAIL) == SQLITE_FAIL);
static_assert(V(VTAB_ABORT) == SQLITE_ABORT);
static_assert(V(VTAB_REPLACE) == SQLITE_REPLACE);

// vfs::OpenFlag (orvak/vfs/const.h)
static_assert(V(vfs::OpenFlag::READONLY) == SQLITE_OPEN_READONLY);
// A VFS receives these bits in xOpen. The ones shared with the connection's flags are checked
// against the same macros as there, so both enums agree with each other as well as with the
// engine.
static_assert(V(vfs::OpenFlag::READWRITE) == SQLITE_OPEN_READWRITE);
static_assert(V(vfs::OpenFlag::CREATE) == SQLITE_OPEN_CREATE);
static_assert(V(vfs::OpenFlag::DELETEONCLOSE) == SQLITE_OPEN_DELETEONCLOSE);
static_assert(V(vfs::OpenFlag::EXCLUSIVE) == SQLITE_OPEN_EXCLUSIVE);
static_assert(V(vfs::OpenFlag::AUTOPROXY) == SQLITE_OPEN_AUTOPROXY);
static_assert(V(vfs::OpenFlag::URI) == SQLITE_OPEN_URI);
static_assert(V(vfs::OpenFlag::MEMORY) == SQLITE_OPEN_MEMORY);
// From MAIN_DB (0x100) to SUPER_JOURNAL (0x4000), and again at WAL (0x80000), a bit tells the VFS
// what kind of file is opened. A main database opened for writing and creation arrives as 0x100 |
// 2 | 4 = 0x106.
static_assert(V(vfs::OpenFlag::MAIN_DB) == SQLITE_OPEN_MAIN_DB);
static_assert(V(vfs::OpenFlag::TEMP_DB) == SQLITE_OPEN_TEMP_DB);
static_assert(V(vfs::OpenFlag::TRANSIENT_DB) == SQLITE_OPEN_TRANSIENT_DB);
static_assert(V(vfs::OpenFlag::MAIN_JOURNAL) == SQLITE_OPEN_MAIN_JOURNAL);
static_assert(V(vfs::OpenFlag::TEMP_JOURNAL) == SQLITE_OPEN_TEMP_JOURNAL);
static_assert(V(vfs::OpenFlag::SUBJOURNAL) == SQLITE_OPEN_SUBJOURNAL);
static_assert(V(vfs::OpenFlag::SUPER_JOURNAL) == SQLITE_OPEN_SUPER_JOURNAL);
static_assert(V(vfs::OpenFlag::NOMUTEX) == SQLITE_OPEN_NOMUTEX);
static_assert(V(vfs::OpenFlag::FULLMUTEX) == SQLITE_OPEN_FULLMUTEX);
static_assert(V(vfs::OpenFlag::SHAREDCACHE) == SQLITE_OPEN_SHAREDCACHE);
static_assert(V(vfs::OpenFlag::PRIVATECACHE) == SQLITE_OPEN_PRIVATECACHE);
static_assert(V(vfs::OpenFlag::WAL) == SQLITE_OPEN_WAL);
static_assert(V(vfs::OpenFlag::NOFOLLOW) == SQLITE_OPEN_NOFOLLOW);
static_assert(V(vfs::OpenFlag::EXRESCODE) == SQLITE_OPEN_EXRESCODE);

// vfs::AccessFlag (orvak/vfs/const.h)
static_assert(V(vfs::AccessFlag::EXISTS) == SQLITE_ACCESS_EXISTS);
// EXISTS is 0, so an access flag cannot be tested as a bit; READWRITE is 1 and READ is 2, which is
// not the order one would expect from the open flags.
static_assert(V(vfs::AccessFlag::READWRITE) == SQLITE_ACCESS_READWRITE);
static_assert(V(vfs::AccessFlag::READ) == SQLITE_ACCESS_READ);

// vfs::SyncFlag (orvak/vfs/const.h)
static_assert(V(vfs::SyncFlag::NORMAL) == SQLITE_SYNC_NORMAL);
// FULL is 3 and NORMAL is 2, so FULL contains NORMAL's bit, and testing flags & 2 does not tell
// them apart. DATAONLY (0x10) is joined to either, so the low four bits have to be masked out
// first: 0x13 & 0x0f is 3, FULL.
static_assert(V(vfs::SyncFlag::FULL) == SQLITE_SYNC_FULL);
static_assert(V(vfs::SyncFlag::DATAONLY) == SQLITE_SYNC_DATAONLY);

// vfs::LockLevel (orvak/vfs/const.h)
static_assert(V(vfs::LockLevel::NONE) == SQLITE_LOCK_NONE);
// The order matters as much as the values: levels rise from NONE (0) to EXCLUSIVE (4), and lock
// code can compare them with < and >, a request at or below the level held needing no work.
static_assert(V(vfs::LockLevel::SHARED) == SQLITE_LOCK_SHARED);
static_assert(V(vfs::LockLevel::RESERVED) == SQLITE_LOCK_RESERVED);
static_assert(V(vfs::LockLevel::PENDING) == SQLITE_LOCK_PENDING);
static_assert(V(vfs::LockLevel::EXCLUSIVE) == SQLITE_LOCK_EXCLUSIVE);

// vfs::DeviceCharacteristic (orvak/vfs/const.h)
static_assert(V(vfs::DeviceCharacteristic::ATOMIC) == SQLITE_IOCAP_ATOMIC);
// ATOMIC512 to ATOMIC64K are one bit for each size, doubling together: 512 bytes is 0x2, 1K is
// 0x4, 4K is 0x10 and 64K is 0x100. A device that writes several sizes atomically sets several
// bits.
static_assert(V(vfs::DeviceCharacteristic::ATOMIC512) == SQLITE_IOCAP_ATOMIC512);
static_assert(V(vfs::DeviceCharacteristic::ATOMIC1K) == SQLITE_IOCAP_ATOMIC1K);
static_assert(V(vfs::DeviceCharacteristic::ATOMIC2K) == SQLITE_IOCAP_ATOMIC2K);
static_assert(V(vfs::DeviceCharacteristic::ATOMIC4K) == SQLITE_IOCAP_ATOMIC4K);
static_assert(V(vfs::DeviceCharacteristic::ATOMIC8K) == SQLITE_IOCAP_ATOMIC8K);
static_assert(V(vfs::DeviceCharacteristic::ATOMIC16K) == SQLITE_IOCAP_ATOMIC16K);
static_assert(V(vfs::DeviceCharacteristic::ATOMIC32K) == SQLITE_IOCAP_ATOMIC32K);
static_assert(V(vfs::DeviceCharacteristic::ATOMIC64K) == SQLITE_IOCAP_ATOMIC64K);
static_assert(V(vfs::DeviceCharacteristic::SAFE_APPEND) == SQLITE_IOCAP_SAFE_APPEND);
static_assert(V(vfs::DeviceCharacteristic::SEQUENTIAL) == SQLITE_IOCAP_SEQUENTIAL);
static_assert(V(vfs::DeviceCharacteristic::UNDELETABLE_WHEN_OPEN) ==
              SQLITE_IOCAP_UNDELETABLE_WHEN_OPEN);
// A promise to the engine that a power loss in the middle of a write leaves the bytes outside the
// written range unchanged. The engine writes less to its journal when it sees this bit, so a wrong
// bit here could cost data after a crash.
static_assert(V(vfs::DeviceCharacteristic::POWERSAFE_OVERWRITE) ==
              SQLITE_IOCAP_POWERSAFE_OVERWRITE);
static_assert(V(vfs::DeviceCharacteristic::IMMUTABLE) == SQLITE_IOCAP_IMMUTABLE);
static_assert(V(vfs::DeviceCharacteristic::BATCH_ATOMIC) == SQLITE_IOCAP_BATCH_ATOMIC);
static_assert(V(vfs::DeviceCharacteristic::SUBPAGE_READ) == SQLITE_IOCAP_SUBPAGE_READ);

// vfs::ShmFlag (orvak/vfs/const.h)
static_assert(V(vfs::ShmFlag::UNLOCK) == SQLITE_SHM_UNLOCK);
// The flags come in pairs, one of LOCK or UNLOCK with one of SHARED or EXCLUSIVE: taking a shared
// lock is 2 | 4 = 6 and releasing an exclusive one is 1 | 8 = 9.
static_assert(V(vfs::ShmFlag::LOCK) == SQLITE_SHM_LOCK);
static_assert(V(vfs::ShmFlag::SHARED) == SQLITE_SHM_SHARED);
static_assert(V(vfs::ShmFlag::EXCLUSIVE) == SQLITE_SHM_EXCLUSIVE);

// vfs::FcntlOpcode (orvak/vfs/const.h)
static_assert(V(vfs::FcntlOpcode::LOCKSTATE) == SQLITE_FCNTL_LOCKSTATE);
static_assert(V(vfs::FcntlOpcode::GET_LOCKPROXYFILE) == SQLITE_FCNTL_GET_LOCKPROXYFILE);
static_assert(V(vfs::FcntlOpcode::SET_LOCKPROXYFILE) == SQLITE_FCNTL_SET_LOCKPROXYFILE);
static_assert(V(vfs::FcntlOpcode::LAST_ERRNO) == SQLITE_FCNTL_LAST_ERRNO);
static_assert(V(vfs::FcntlOpcode::SIZE_HINT) == SQLITE_FCNTL_SIZE_HINT);
static_assert(V(vfs::FcntlOpcode::CHUNK_SIZE) == SQLITE_FCNTL_CHUNK_SIZE);
static_assert(V(vfs::FcntlOpcode::FILE_POINTER) == SQLITE_FCNTL_FILE_POINTER);
static_assert(V(vfs::FcntlOpcode::SYNC_OMITTED) == SQLITE_FCNTL_SYNC_OMITTED);
static_assert(V(vfs::FcntlOpcode::WIN32_AV_RETRY) == SQLITE_FCNTL_WIN32_AV_RETRY);
static_assert(V(vfs::FcntlOpcode::PERSIST_WAL) == SQLITE_FCNTL_PERSIST_WAL);
static_assert(V(vfs::FcntlOpcode::OVERWRITE) == SQLITE_FCNTL_OVERWRITE);
static_assert(V(vfs::FcntlOpcode::VFSNAME) == SQLITE_FCNTL_VFSNAME);
static_assert(V(vfs::FcntlOpcode::POWERSAFE_OVERWRITE) == SQLITE_FCNTL_POWERSAFE_OVERWRITE);
static_assert(V(vfs::FcntlOpcode::PRAGMA) == SQLITE_FCNTL_PRAGMA);
static_assert(V(vfs::FcntlOpcode::BUSYHANDLER) == SQLITE_FCNTL_BUSYHANDLER);
static_assert(V(vfs::FcntlOpcode::TEMPFILENAME) == SQLITE_FCNTL_TEMPFILENAME);
// MMAP_SIZE is 18 while TEMPFILENAME above is 16: the opcode numbers skip 17, so the enum must set
// this value and not count on from the previous one.
static_assert(V(vfs::FcntlOpcode::MMAP_SIZE) == SQLITE_FCNTL_MMAP_SIZE);
static_assert(V(vfs::FcntlOpcode::TRACE) == SQLITE_FCNTL_TRACE);
static_assert(V(vfs::FcntlOpcode::HAS_MOVED) == SQLITE_FCNTL_HAS_MOVED);
static_assert(V(vfs::FcntlOpcode::SYNC) == SQLITE_FCNTL_SYNC);
static_assert(V(vfs::FcntlOpcode::COMMIT_PHASETWO) == SQLITE_FCNTL_COMMIT_PHASETWO);
static_assert(V(vfs::FcntlOpcode::WIN32_SET_HANDLE) == SQLITE_FCNTL_WIN32_SET_HANDLE);
static_assert(V(vfs::FcntlOpcode::WAL_BLOCK) == SQLITE_FCNTL_WAL_BLOCK);
static_assert(V(vfs::FcntlOpcode::ZIPVFS) == SQLITE_FCNTL_ZIPVFS);
static_assert(V(vfs::FcntlOpcode::RBU) == SQLITE_FCNTL_RBU);
static_assert(V(vfs::FcntlOpcode::VFS_POINTER) == SQLITE_FCNTL_VFS_POINTER);
static_assert(V(vfs::FcntlOpcode::JOURNAL_POINTER) == SQLITE_FCNTL_JOURNAL_POINTER);
static_assert(V(vfs::FcntlOpcode::WIN32_GET_HANDLE) == SQLITE_FCNTL_WIN32_GET_HANDLE);
static_assert(V(vfs::FcntlOpcode::PDB) == SQLITE_FCNTL_PDB);
// Batch atomic writes use three opcodes in order, 31 to begin, 32 to commit and 33 to roll back,
// and the engine sends them to a file whose device characteristics include BATCH_ATOMIC.
static_assert(V(vfs::FcntlOpcode::BEGIN_ATOMIC_WRITE) == SQLITE_FCNTL_BEGIN_ATOMIC_WRITE);
static_assert(V(vfs::FcntlOpcode::COMMIT_ATOMIC_WRITE) == SQLITE_FCNTL_COMMIT_ATOMIC_WRITE);
static_assert(V(vfs::FcntlOpcode::ROLLBACK_ATOMIC_WRITE) == SQLITE_FCNTL_ROLLBACK_ATOMIC_WRITE);
static_assert(V(vfs::FcntlOpcode::LOCK_TIMEOUT) == SQLITE_FCNTL_LOCK_TIMEOUT);
static_assert(V(vfs::FcntlOpcode::DATA_VERSION) == SQLITE_FCNTL_DATA_VERSION);
static_assert(V(vfs::FcntlOpcode::SIZE_LIMIT) == SQLITE_FCNTL_SIZE_LIMIT);
static_assert(V(vfs::FcntlOpcode::CKPT_DONE) == SQLITE_FCNTL_CKPT_DONE);
static_assert(V(vfs::FcntlOpcode::RESERVE_BYTES) == SQLITE_FCNTL_RESERVE_BYTES);
static_assert(V(vfs::FcntlOpcode::CKPT_START) == SQLITE_FCNTL_CKPT_START);
static_assert(V(vfs::FcntlOpcode::EXTERNAL_READER) == SQLITE_FCNTL_EXTERNAL_READER);
static_assert(V(vfs::FcntlOpcode::CKSM_FILE) == SQLITE_FCNTL_CKSM_FILE);
static_assert(V(vfs::FcntlOpcode::RESET_CACHE) == SQLITE_FCNTL_RESET_CACHE);
static_assert(V(vfs::FcntlOpcode::NULL_IO) == SQLITE_FCNTL_NULL_IO);

// vfs::ErrorCode (orvak/vfs/const.h)
static_assert(V(vfs::ErrorCode::OK) == SQLITE_OK);
// A VFS method hands its result straight to the engine as an int, so these numbers decide how the
// engine reacts. The codes that ErrorCode and ExtendedErrorCode also have are compared with the
// same macros.
static_assert(V(vfs::ErrorCode::ERROR) == SQLITE_ERROR);
static_assert(V(vfs::ErrorCode::PERM) == SQLITE_PERM);
static_assert(V(vfs::ErrorCode::BUSY) == SQLITE_BUSY);
static_assert(V(vfs::ErrorCode::READONLY) == SQLITE_READONLY);
static_assert(V(vfs::ErrorCode::IOERR) == SQLITE_IOERR);
static_assert(V(vfs::ErrorCode::NOTFOUND) == SQLITE_NOTFOUND);
static_assert(V(vfs::ErrorCode::FULL) == SQLITE_FULL);
static_assert(V(vfs::ErrorCode::CANTOPEN) == SQLITE_CANTOPEN);
// From here the list goes by value and not by family: IOERR_READ is 266, OK_SYMLINK 512,
// IOERR_SHORT_READ 522, CANTOPEN_ISDIR 526 and IOERR_WRITE 778.
static_assert(V(vfs::ErrorCode::IOERR_READ) == SQLITE_IOERR_READ);
// OK_SYMLINK is 0 | (2 << 8) = 512, a success whose low byte is OK: xFullPathname returns it when
// it resolved a symbolic link. A test for a result other than zero would wrongly take it for an
// error.
static_assert(V(vfs::ErrorCode::OK_SYMLINK) == SQLITE_OK_SYMLINK);
static_assert(V(vfs::ErrorCode::IOERR_SHORT_READ) == SQLITE_IOERR_SHORT_READ);
static_assert(V(vfs::ErrorCode::CANTOPEN_ISDIR) == SQLITE_CANTOPEN_ISDIR);
static_assert(V(vfs::ErrorCode::IOERR_WRITE) == SQLITE_IOERR_WRITE);
static_assert(V(vfs::ErrorCode::CANTOPEN_FULLPATH) == SQLITE_CANTOPEN_FULLPATH);
static_assert(V(vfs::ErrorCode::IOERR_FSYNC) == SQLITE_IOERR_FSYNC);
static_assert(V(vfs::ErrorCode::READONLY_CANTINIT) == SQLITE_READONLY_CANTINIT);
static_assert(V(vfs::ErrorCode::IOERR_DIR_FSYNC) == SQLITE_IOERR_DIR_FSYNC);
static_assert(V(vfs::ErrorCode::READONLY_DIRECTORY) == SQLITE_READONLY_DIRECTORY);
static_assert(V(vfs::ErrorCode::IOERR_TRUNCATE) == SQLITE_IOERR_TRUNCATE);
static_assert(V(vfs::ErrorCode::IOERR_FSTAT) == SQLITE_IOERR_FSTAT);
static_assert(V(vfs::ErrorCode::IOERR_UNLOCK) == SQLITE_IOERR_UNLOCK);
static_assert(V(vfs::ErrorCode::IOERR_RDLOCK) == SQLITE_IOERR_RDLOCK);
static_assert(V(vfs::ErrorCode::IOERR_DELETE) == SQLITE_IOERR_DELETE);
static_assert(V(vfs::ErrorCode::IOERR_ACCESS) == SQLITE_IOERR_ACCESS);
static_assert(V(vfs::ErrorCode::IOERR_CHECKRESERVEDLOCK) == SQLITE_IOERR_CHECKRESERVEDLOCK);
static_assert(V(vfs::ErrorCode::IOERR_LOCK) == SQLITE_IOERR_LOCK);
static_assert(V(vfs::ErrorCode::IOERR_CLOSE) == SQLITE_IOERR_CLOSE);
static_assert(V(vfs::ErrorCode::IOERR_SHMOPEN) == SQLITE_IOERR_SHMOPEN);
static_assert(V(vfs::ErrorCode::IOERR_SHMSIZE) == SQLITE_IOERR_SHMSIZE);
static_assert(V(vfs::ErrorCode::IOERR_SHMLOCK) == SQLITE_IOERR_SHMLOCK);
static_assert(V(vfs::ErrorCode::IOERR_SHMMAP) == SQLITE_IOERR_SHMMAP);
static_assert(V(vfs::ErrorCode::IOERR_SEEK) == SQLITE_IOERR_SEEK);
static_assert(V(vfs::ErrorCode::IOERR_DELETE_NOENT) == SQLITE_IOERR_DELETE_NOENT);
static_assert(V(vfs::ErrorCode::IOERR_GETTEMPPATH) == SQLITE_IOERR_GETTEMPPATH);
// The results of the three batch atomic steps are consecutive subcodes, BEGIN 10 | (29 << 8) =
// 7434, COMMIT 7690 and ROLLBACK 7946, so each failure names the step at which it happened.
static_assert(V(vfs::ErrorCode::IOERR_BEGIN_ATOMIC) == SQLITE_IOERR_BEGIN_ATOMIC);
static_assert(V(vfs::ErrorCode::IOERR_COMMIT_ATOMIC) == SQLITE_IOERR_COMMIT_ATOMIC);
static_assert(V(vfs::ErrorCode::IOERR_ROLLBACK_ATOMIC) == SQLITE_IOERR_ROLLBACK_ATOMIC);
static_assert(V(vfs::ErrorCode::IOERR_DATA) == SQLITE_IOERR_DATA);
static_assert(V(vfs::ErrorCode::IOERR_CORRUPTFS) == SQLITE_IOERR_CORRUPTFS);

}  // namespace
}  // namespace orvak
