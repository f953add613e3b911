// Connections.
//
// A Conn is a connection to one database. Each connection owns a complete,
// private SQLite engine with its own memory: connections share no engine state
// and no engine lock, and one connection's engine cannot reach the memory of
// another or of the host.
//
//   auto conn = orvak::Conn::Open("file:app.db?_pragma=busy_timeout(5000)");
//   if (!conn) return conn.error();
//   if (orvak::Error err = (*conn)->Exec("CREATE TABLE t(x)")) ...
//
// Thread rules: a Conn, its statements and everything the engine calls back
// for it are used by one thread at a time; a connection may be handed to
// another thread between calls. The connection enforces this: a call made
// while another thread is inside the connection is refused and never
// reaches the engine. Calls with an error value fail with MISUSE, "sqlite3:
// connection in use by another thread"; the queries without one answer as
// on a closed connection. A callback that calls its own connection on the
// thread that runs it is inside the same use, and passes. Destructors of the
// objects made from a connection cannot report a refusal, and wait for the
// other thread to leave. Interrupt is the exception: its Cancel may be
// called from any thread.
//
// Lifetimes: the statements, blobs and backups of a Conn are closed when it
// is destroyed, and their calls return MISUSE afterwards; Transaction and
// Savepoint guards then return MISUSE and do nothing when destroyed; Values
// read as the empty value. All of them may outlive the Conn object.
#ifndef ORVAK_CONN_H_
#define ORVAK_CONN_H_

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orvak/detail/vtab_detail.h"
#include "orvak/error.h"
#include "orvak/func.h"
#include "orvak/hooks.h"
#include "orvak/interrupt.h"
#include "orvak/stmt.h"
#include "orvak/vtab.h"

// What follows is orvak's API: exported from a shared liborvak, whose
// own code is otherwise hidden.
#pragma GCC visibility push(default)

namespace orvak {

namespace internal {
struct ConnState;
struct ConnAccess;
}  // namespace internal

// SQLite's open flags.
enum OpenFlag : uint32_t {
  OPEN_READONLY = 0x00000001,
  OPEN_READWRITE = 0x00000002,
  OPEN_CREATE = 0x00000004,
  OPEN_URI = 0x00000040,
  OPEN_MEMORY = 0x00000080,
  OPEN_NOMUTEX = 0x00008000,
  OPEN_FULLMUTEX = 0x00010000,
  OPEN_SHAREDCACHE = 0x00020000,
  OPEN_PRIVATECACHE = 0x00040000,
  OPEN_NOFOLLOW = 0x01000000,
  OPEN_EXRESCODE = 0x02000000,
};

// SQLite's prepare flags.
enum PrepareFlag : uint32_t {
  PREPARE_PERSISTENT = 0x01,
  PREPARE_NORMALIZE = 0x02,
  PREPARE_NO_VTAB = 0x04,
  PREPARE_DONT_LOG = 0x10,
  PREPARE_FROM_DDL = 0x20,
};

// SQLite's run-time limits (sqlite3_limit), SQLite's values.
enum class LimitCategory : int32_t {
  LENGTH = 0,
  SQL_LENGTH = 1,
  COLUMN = 2,
  EXPR_DEPTH = 3,
  COMPOUND_SELECT = 4,
  VDBE_OP = 5,
  FUNCTION_ARG = 6,
  ATTACHED = 7,
  LIKE_PATTERN_LENGTH = 8,
  VARIABLE_NUMBER = 9,
  TRIGGER_DEPTH = 10,
  WORKER_THREADS = 11,
  PARSER_DEPTH = 12,
};

// The on/off switches of sqlite3_db_config, SQLite's values.
enum class DbConfigOption : int32_t {
  ENABLE_FKEY = 1002,
  ENABLE_TRIGGER = 1003,
  NO_CKPT_ON_CLOSE = 1006,
  ENABLE_QPSG = 1007,
  TRIGGER_EQP = 1008,
  RESET_DATABASE = 1009,
  DEFENSIVE = 1010,
  WRITABLE_SCHEMA = 1011,
  LEGACY_ALTER_TABLE = 1012,
  DQS_DML = 1013,
  DQS_DDL = 1014,
  ENABLE_VIEW = 1015,
  LEGACY_FILE_FORMAT = 1016,
  TRUSTED_SCHEMA = 1017,
  STMT_SCANSTATUS = 1018,
  REVERSE_SCANORDER = 1019,
  ENABLE_ATTACH_CREATE = 1020,
  ENABLE_ATTACH_WRITE = 1021,
  ENABLE_COMMENTS = 1022,
};

// SQLite's connection counters (sqlite3_db_status), SQLite's values.
enum class DbStatus : int32_t {
  LOOKASIDE_USED = 0,
  CACHE_USED = 1,
  SCHEMA_USED = 2,
  STMT_USED = 3,
  LOOKASIDE_HIT = 4,
  LOOKASIDE_MISS_SIZE = 5,
  LOOKASIDE_MISS_FULL = 6,
  CACHE_HIT = 7,
  CACHE_MISS = 8,
  CACHE_WRITE = 9,
  DEFERRED_FKS = 10,
  CACHE_USED_SHARED = 11,
  CACHE_SPILL = 12,
  TEMPBUF_SPILL = 13,
};

struct StatusCounter {
  int64_t current = 0;
  int64_t highwater = 0;
};

// What sqlite3_table_column_metadata tells of a column.
struct ColumnMetadata {
  std::string decltype_;  // declared type; empty when none
  std::string collation;  // name of its default collating sequence
  bool not_null = false;
  bool primary_key = false;
  bool autoincrement = false;
};

// Receives the engine's log messages: the code's low 16 bits and the text.
using LogFunction = std::function<void(ExtendedErrorCode, std::string_view)>;

struct OpenOptions {
  uint32_t flags = OPEN_READWRITE | OPEN_CREATE | OPEN_URI;
  // Tested while the connection opens: its _pragma parameters and
  // initialisers. After a successful open the connection's context never ends
  // until SetInterrupt gives it another.
  Interrupt interrupt;
  // The most engine memory this connection may use, in 64 KiB pages, 1 to
  // 65535, beside the engine's stack of 8 MiB (whose pages are committed only
  // as they are used); 0 keeps the default, the largest memory the engine can
  // address (65535 pages, 4 GiB less 64 KiB). The engine's heap limit is set a
  // little below a limit, so the page cache gives way before allocations
  // fail. Any other value fails the open with MISUSE.
  int64_t memory_limit_pages = 0;
};

// A prepared statement and the SQL text after it.
struct Prepared;

class Conn {
 public:
  // Opens filename (a path, ":memory:" or a "file:" URI) with read-write,
  // create and URI flags. Every "_pragma" parameter of a "file:" URI runs as
  // PRAGMA value; after the open and before the extension initialisers, each
  // as exactly one statement. A value with ";", "--" or "/*" outside quoted
  // text, or a "_pragma" pair that cannot be decoded, fails the open with
  // "sqlite3: invalid _pragma: ..." before any of them runs.
  // An open that cannot get its engine memory (no address space left for the
  // reservation, or a limit too small to open the database) fails with
  // NOMEM.
  //
  // Shared in-memory databases. A "file:" URI that SQLite opens as a shared
  // in-memory database ("file::memory:?cache=shared",
  // "file:name?mode=memory&cache=shared", or a "file:" URI opened with
  // OPEN_MEMORY | OPEN_SHAREDCACHE) names one database for every connection
  // of the process that opens the same name (the URI's path, compared byte
  // for byte after decoding). Each connection reaches it through its own
  // engine, as a file in process memory with SQLite's rollback-journal locks:
  // not a shared cache, so two writers, or a commit beside an open read
  // transaction, meet BUSY as they would on a file (a busy timeout waits).
  // The database lives while a connection has it open and is gone after the
  // last one closes. Its journal mode is DELETE; "journal_mode = WAL" leaves
  // it so (the file has no shared memory), as SQLite refuses WAL for an
  // in-memory database. The "vfs" parameter of such a URI is ignored, and
  // ATTACH of such a URI stays private to the connection. ":memory:",
  // "file::memory:" and "mode=memory" without a shared cache stay private.
  static std::expected<std::unique_ptr<Conn>, Error> Open(std::string_view filename);
  static std::expected<std::unique_ptr<Conn>, Error> Open(std::string_view filename,
                                                          const OpenOptions& options);

  // Closes quietly when Close was not called; statements still open are
  // finalized first.
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Closes the connection and releases its engine. Refused with BUSY while a
  // statement is open; the connection then stays usable. Closing again does
  // nothing.
  Error Close();

  // Runs every statement of sql, discarding rows.
  Error Exec(std::string_view sql);
  // Runs the one statement of sql with args bound to its parameters 1, 2,
  // ... (see Stmt::Bind), discarding rows. A text with a second statement
  // after the first is MISUSE, and nothing runs, even when the second would
  // not prepare.
  template <typename... Args>
  requires(sizeof...(Args) > 0) Error Exec(std::string_view sql, const Args&... args);

  // Prepares the first statement of sql; see Prepared. A text holding only
  // blanks or comments yields no statement and no error.
  std::expected<Prepared, Error> PrepareFlags(std::string_view sql, uint32_t flags);
  std::expected<Prepared, Error> Prepare(std::string_view sql);

  // Installs (or, with an empty function, removes) the receiver of this
  // connection's engine log. MISUSE once the connection has closed.
  Error ConfigLog(LogFunction cb);

  // The context tested by this connection's engine calls; see Interrupt.
  void SetInterrupt(Interrupt ctx);
  const Interrupt& GetInterrupt() const;

  // Statement-level state of the connection. On a closed connection the
  // queries answer 0 (and true for GetAutocommit) and BusyTimeout is MISUSE.
  //
  // The rowid of the most recent successful INSERT into a rowid table.
  int64_t LastInsertRowID() const;
  // Rows changed by the most recent INSERT, UPDATE or DELETE, and by all of
  // them since the connection opened.
  int64_t Changes() const;
  int64_t TotalChanges() const;
  // False inside an explicit transaction (after BEGIN, before COMMIT).
  bool GetAutocommit() const;
  // Lets the engine wait up to timeout for a locked database before BUSY,
  // replacing any busy handler; zero or less turns waiting off.
  Error BusyTimeout(std::chrono::milliseconds timeout);

  // ---- Limits, switches, counters and metadata ----
  //
  // Sets the limit to value (when value is 0 or more; larger values are cut
  // to the compiled-in maximum) and returns the limit as it was; -1 on a
  // closed connection.
  int Limit(LimitCategory category, int value = -1);
  // Turns a switch on (1), off (0) or leaves it (-1), and returns whether it
  // is now on. MISUSE on a closed connection.
  std::expected<bool, Error> DbConfig(DbConfigOption option, int value = -1);
  // A connection counter, set back to zero after reading when reset is true
  // (for the counters that have a high-water mark or can be reset).
  std::expected<StatusCounter, Error> Status(DbStatus op, bool reset = false);
  // The declaration of column in table of database schema ("main", "temp",
  // an attached name, or empty to search them all); ERROR with the engine's
  // message when there is no such table or column.
  std::expected<ColumnMetadata, Error> TableColumnMetadata(std::string_view schema,
                                                           std::string_view table,
                                                           std::string_view column);
  // The file name of database schema, empty for a temporary or in-memory
  // database and for a schema that does not exist.
  std::string Filename(std::string_view schema = "main") const;
  // Whether database schema is read-only; nullopt when there is no such
  // database (or the connection is closed).
  std::optional<bool> ReadOnly(std::string_view schema = "main") const;

  // ---- Copies of a database ----
  //
  // The bytes of database schema as they would be on disk (sqlite3_serialize):
  // a copy in host memory. Engine memory exhausted by the copy is an internal
  // fault, as everywhere.
  std::expected<std::vector<uint8_t>, Error> Serialize(std::string_view schema = "main");
  // Replaces database schema with an in-memory database holding bytes (a
  // database image such as Serialize makes); the engine owns its copy and
  // lets it grow, unless read_only. The schema's previous content is
  // dropped; BUSY while the schema is in use. An image that is not a
  // database fails at the first statement that reads it (NOTADB).
  Error Deserialize(std::string_view schema, std::span<const uint8_t> bytes,
                    bool read_only = false);

  // ---- User functions and collations (func.h) ----
  //
  // Each registration replaces one of the same name (and, for functions, of
  // the same argument count); an empty function removes it. nArg is the
  // argument count, -1 for any. An empty name, one with a NUL, a function
  // name longer than 255 bytes, or an nArg outside -1..127 fails with MISUSE
  // and a text naming the fault. While statements are running, changing a
  // function or collation that they may use fails with BUSY; a refused
  // registration keeps nothing. A closed connection gives MISUSE.
  Error CreateFunction(std::string_view name, int nArg, FunctionFlag flag, ScalarFunction fn);
  // ctor makes one AggregateFunction per group.
  Error CreateAggregateFunction(std::string_view name, int nArg, FunctionFlag flag,
                                AggregateConstructor ctor);
  // The same, also usable as a window function; ctor should make
  // WindowFunction instances (a frame that must drop a row from an instance
  // without Inverse fails with "may not be used as a window function").
  Error CreateWindowFunction(std::string_view name, int nArg, FunctionFlag flag,
                             AggregateConstructor ctor);
  Error CreateCollation(std::string_view name, CollatingFunction fn);
  // Fills the slot consulted when a statement names a missing collation.
  Error CollationNeeded(CollationNeededFunction fn);

  // ---- Hooks and handlers (hooks.h) ----
  //
  // Each fills (or, with an empty function, empties) one slot and starts (or
  // stops) the engine's callback for it. They fail only on a closed
  // connection (MISUSE).
  Error SetAuthorizer(AuthorizerFunction fn);
  // Traces the events in mask; a mask of 0 or an empty fn stops tracing.
  Error Trace(TraceEvent mask, TraceFunction fn);
  Error WalHook(WalFunction fn);
  Error AutoVacuumPages(AutoVacuumFunction fn);
  // Replaces any busy timeout (PRAGMA busy_timeout), and a later timeout
  // replaces it.
  Error BusyHandler(BusyFunction fn);
  Error CommitHook(CommitFunction fn);
  Error RollbackHook(RollbackFunction fn);
  Error UpdateHook(UpdateFunction fn);
  Error PreUpdateHook(PreUpdateFunction fn);

  // ---- Virtual tables (vtab.h) ----
  //
  // Registers (or replaces) the module name, whose tables are objects of
  // type T; the capabilities T derives from decide what the engine may ask
  // of them. create makes a table for CREATE VIRTUAL TABLE; without one the
  // module is eponymous only: its single table has the module's name and
  // exists in every schema without being created. connect opens a table that
  // exists (and the eponymous one); it must be given (MISUSE otherwise).
  // Tables already connected keep a replaced module's constructors until they
  // are disconnected. Both constructors empty remove the module.
  template <std::derived_from<VTab> T>
  Error CreateModule(std::string_view name, VTabConstructor<T> create, VTabConstructor<T> connect) {
    uint32_t caps = detail::VTabCapabilitiesOf<T>();
    if (create) caps |= detail::kVTabCreate;
    return detail::CreateModule(*this, name, caps,
                                detail::EraseVTabConstructor<T>(std::move(create)),
                                detail::EraseVTabConstructor<T>(std::move(connect)));
  }
  // Declares the columns of the table being constructed, as the body of a
  // CREATE TABLE statement ("CREATE TABLE x(a, b HIDDEN, ...)"; the name is
  // ignored). Only inside a constructor; elsewhere MISUSE.
  Error DeclareVTab(std::string_view sql);
  // Configures the table being constructed; arg is read by
  // VTAB_CONSTRAINT_SUPPORT only. Only inside a constructor; elsewhere MISUSE.
  Error VTabConfig(VTabConfigOption op, int arg = 0);
  // The ON CONFLICT mode of the statement whose Update is running; only
  // meaningful there, and after VTabConfig(VTAB_CONSTRAINT_SUPPORT, 1).
  VTabConflictMode VTabOnConflict() const;

  // ---- Page checksums ----
  //
  // Sets the number of bytes reserved at the end of every page of the main
  // database to n (0 to 255) and rewrites the database (VACUUM) so that
  // every page has them. With 8, the database carries a checksum per page,
  // written on every write and verified on every read of a page by the
  // wrapper every main database passes through; a page that fails it reads
  // as an IOERR_DATA error. The pragma "checksum_verification" (ON, OFF or
  // no value) then turns verification on or off for this connection and
  // answers "1" or "0". RANGE for n outside 0..255; the VACUUM's errors
  // otherwise (it fails inside a transaction, for instance).
  Error SetReserveBytes(int n);

 private:
  friend struct internal::ConnAccess;
  Conn();
  std::unique_ptr<internal::ConnState> s_;
};

struct Prepared {
  std::unique_ptr<Stmt> stmt;  // null when the text held no statement
  std::string_view tail;       // the rest of the caller's text after it
};

template <typename... Args>
requires(sizeof...(Args) > 0) Error Conn::Exec(std::string_view sql, const Args&... args) {
  auto p = Prepare(sql);
  if (!p) return p.error();
  if (p->stmt == nullptr) return {};
  if (p->tail.find_first_not_of(" \t\r\n;") != std::string_view::npos) {
    // More than blanks and comments after the statement is a second one,
    // whether or not it would prepare.
    auto rest = Prepare(p->tail);
    if (!rest || rest->stmt != nullptr)
      return Error::Record({}, "Exec with arguments runs one statement", std::string(p->tail),
                           static_cast<Res_t>(ErrorCode::MISUSE));
  }
  Stmt& s = *p->stmt;
  ORVAK_RETURN_IF_ERROR(s.BindAll(args...));
  while (s.Step()) {
  }
  if (Error err = s.Err()) return err;
  return s.Close();
}

// Adds an initialiser that runs on every connection opened afterwards, in the
// order added, after the built-in functions are registered. The first error
// fails the open. Thread-safe.
void RegisterExtension(std::function<Error(Conn&)> init);

// Sets (or, with an empty function, clears) the logger that every connection
// opened afterwards installs with ConfigLog. Thread-safe.
void SetDefaultLogger(LogFunction logger);

}  // namespace orvak

#pragma GCC visibility pop

#endif  // ORVAK_CONN_H_
