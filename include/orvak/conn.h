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
// for it are used by one thread at a time. Interrupt is the exception: its
// Cancel may be called from any thread.
#ifndef ORVAK_CONN_H_
#define ORVAK_CONN_H_

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string_view>

#include "orvak/detail/vtab_detail.h"
#include "orvak/error.h"
#include "orvak/func.h"
#include "orvak/hooks.h"
#include "orvak/interrupt.h"
#include "orvak/stmt.h"
#include "orvak/vtab.h"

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

// Receives the engine's log messages: the code's low 16 bits and the text.
using LogFunction = std::function<void(ExtendedErrorCode, std::string_view)>;

struct OpenOptions {
  uint32_t flags = OPEN_READWRITE | OPEN_CREATE | OPEN_URI;
  // Tested while the connection opens: its _pragma parameters and
  // initialisers. After a successful open the connection's context never ends
  // until SetInterrupt gives it another.
  Interrupt interrupt;
  // The most engine memory this connection may use, in 64 KiB pages, 1 to
  // 65535; 0 keeps the default, the largest memory the engine can address
  // (65535 pages, 4 GiB less 64 KiB). The engine's heap limit is set a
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
  Error CreateModule(std::string_view name, VTabConstructor<T> create,
                     VTabConstructor<T> connect) {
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

// Adds an initialiser that runs on every connection opened afterwards, in the
// order added, after the built-in functions are registered. The first error
// fails the open. Thread-safe.
void RegisterExtension(std::function<Error(Conn&)> init);

// Sets (or, with an empty function, clears) the logger that every connection
// opened afterwards installs with ConfigLog. Thread-safe.
void SetDefaultLogger(LogFunction logger);

}  // namespace orvak

#endif  // ORVAK_CONN_H_
