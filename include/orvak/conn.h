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

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string_view>

#include "orvak/error.h"
#include "orvak/interrupt.h"
#include "orvak/stmt.h"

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
  // The most engine memory this connection may use, in 64 KiB pages; 0 keeps
  // the default of 4096 pages (256 MiB). The engine's heap limit is set a
  // little below it, so the page cache gives way before allocations fail.
  int64_t memory_limit_pages = 0;
};

// A prepared statement and the SQL text after it.
struct Prepared;

class Conn {
 public:
  // Opens filename (a path, ":memory:" or a "file:" URI) with read-write,
  // create and URI flags. Every "_pragma" parameter of a "file:" URI runs as
  // PRAGMA value; after the open and before the extension initialisers.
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
  // connection's engine log.
  Error ConfigLog(LogFunction cb);

  // The context tested by this connection's engine calls; see Interrupt.
  void SetInterrupt(Interrupt ctx);
  const Interrupt& GetInterrupt() const;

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
