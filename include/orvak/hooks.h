// Hooks and handlers: what a connection's engine reports while it runs
// (statements traced, WAL growth, commits, rollbacks, row changes) and what
// it asks (whether an action is authorised, how many pages auto-vacuum may
// free, whether to retry a locked database).
//
// Each hook is one slot of its connection, filled and emptied by a Conn member
// (SetAuthorizer, Trace, WalHook, AutoVacuumPages, BusyHandler, CommitHook,
// RollbackHook, UpdateHook, PreUpdateHook). Filling a slot starts the
// engine's callback; emptying it (an empty function) stops it. A hook runs on
// the thread inside an engine call of the connection, during that call, and
// may call that connection itself (see Conn's thread rules); the string
// views it receives are valid only for the duration of the call.
//
// Hooks must not throw. One that does anyway is treated as answering the
// safe way: the authorizer denies, the commit hook rolls back, the WAL hook
// fails the statement, the busy handler gives up; the other hooks' exceptions
// are dropped. InternalError still ends the process.
#ifndef ORVAK_HOOKS_H_
#define ORVAK_HOOKS_H_

#include <cstdint>
#include <functional>
#include <string_view>
#include <variant>

#include "orvak/error.h"
#include "orvak/interrupt.h"

// What follows is orvak's API: exported from a shared liborvak, whose
// own code is otherwise hidden.
#pragma GCC visibility push(default)

namespace orvak {

class Conn;
class Stmt;
namespace internal {
struct HookAccess;
}

// SQLite's trace event codes, a bit set.
enum TraceEvent : uint32_t {
  TRACE_STMT = 1,     // a statement starts running; detail: its own SQL text
  TRACE_PROFILE = 2,  // a statement finished; detail: its run time in ns
  TRACE_ROW = 4,      // a statement produced a row
  TRACE_CLOSE = 8,    // the connection closes; subject: the Conn
};
constexpr TraceEvent operator|(TraceEvent a, TraceEvent b) {
  return static_cast<TraceEvent>(static_cast<uint32_t>(a) | static_cast<uint32_t>(b));
}

// The authorizer's verdict. SQLite fails the statement with "authorizer
// malfunction" for any other value.
enum AuthorizerReturnCode : int32_t {
  AUTH_OK = 0,
  AUTH_DENY = 1,    // the statement fails with "not authorized"
  AUTH_IGNORE = 2,  // the column reads as NULL, or the action is skipped
};

// SQLite's authorizer action codes; also the operation of update and
// pre-update events (AUTH_INSERT, AUTH_DELETE, AUTH_UPDATE).
enum AuthorizerActionCode : int32_t {
  AUTH_CREATE_INDEX = 1,
  AUTH_CREATE_TABLE = 2,
  AUTH_CREATE_TEMP_INDEX = 3,
  AUTH_CREATE_TEMP_TABLE = 4,
  AUTH_CREATE_TEMP_TRIGGER = 5,
  AUTH_CREATE_TEMP_VIEW = 6,
  AUTH_CREATE_TRIGGER = 7,
  AUTH_CREATE_VIEW = 8,
  AUTH_DELETE = 9,
  AUTH_DROP_INDEX = 10,
  AUTH_DROP_TABLE = 11,
  AUTH_DROP_TEMP_INDEX = 12,
  AUTH_DROP_TEMP_TABLE = 13,
  AUTH_DROP_TEMP_TRIGGER = 14,
  AUTH_DROP_TEMP_VIEW = 15,
  AUTH_DROP_TRIGGER = 16,
  AUTH_DROP_VIEW = 17,
  AUTH_INSERT = 18,
  AUTH_PRAGMA = 19,
  AUTH_READ = 20,
  AUTH_SELECT = 21,
  AUTH_TRANSACTION = 22,
  AUTH_UPDATE = 23,
  AUTH_ATTACH = 24,
  AUTH_DETACH = 25,
  AUTH_ALTER_TABLE = 26,
  AUTH_REINDEX = 27,
  AUTH_ANALYZE = 28,
  AUTH_CREATE_VTABLE = 29,
  AUTH_DROP_VTABLE = 30,
  AUTH_FUNCTION = 31,
  AUTH_SAVEPOINT = 32,
  AUTH_RECURSIVE = 33,
};

// Asked while a statement is prepared, once per action. The names depend on
// the action (SQLite's authorizer documentation lists them); a name SQLite
// does not give is empty. schema is the database ("main", "temp", ...), inner
// the innermost trigger or view responsible, if any.
using AuthorizerFunction = std::function<AuthorizerReturnCode(
    AuthorizerActionCode action, std::string_view name3rd, std::string_view name4th,
    std::string_view schema, std::string_view inner)>;

// What a trace event is about: the Stmt, for a statement made by Prepare;
// the Conn for TRACE_CLOSE and for the statements that have no Stmt (those
// Exec and the _pragma parameters run, and the engine's own).
using TraceSubject = std::variant<std::monostate, Conn*, Stmt*>;
// TRACE_STMT: the statement's own SQL text as the engine gives it, without
// any tail after it ("-- " and a text for a trigger or a statement run from
// inside another), a view valid only during the call; TRACE_PROFILE: its run
// time in nanoseconds; nothing for the other events.
using TraceDetail = std::variant<std::monostate, std::string_view, int64_t>;
// Its error is dropped: tracing cannot fail a statement.
using TraceFunction =
    std::function<Error(TraceEvent event, const TraceSubject& subject, const TraceDetail& detail)>;

// Called after a commit has added pages to a write-ahead log; pages is the
// log's size in pages. An error fails the statement that committed (the
// commit itself stays). Installing it replaces SQLite's automatic
// checkpoints, which the hook would otherwise run: checkpoint from it if the
// log must not grow without bound.
using WalFunction = std::function<Error(Conn& conn, std::string_view schema, int pages)>;

// Called while auto-vacuum runs at a commit: how many of free_pages to remove
// (SQLite clamps the answer to free_pages).
using AutoVacuumFunction = std::function<uint32_t(std::string_view schema, uint32_t db_pages,
                                                  uint32_t free_pages, uint32_t bytes_per_page)>;

// Called when a database is locked: true to try again, false to give up with
// BUSY. count is the number of earlier calls for this lock wait. Not called
// once the connection's interrupt context has ended.
using BusyFunction = std::function<bool(const Interrupt& interrupt, int count)>;

// Called before a commit: false turns it into a rollback (the statement then
// fails with CONSTRAINT_COMMITHOOK).
using CommitFunction = std::function<bool()>;
// Called when a transaction rolls back (not for an automatic rollback when
// the connection closes).
using RollbackFunction = std::function<void()>;
// Called for each row a statement inserts, deletes or updates in a rowid
// table (after the change).
using UpdateFunction = std::function<void(AuthorizerActionCode op, std::string_view schema,
                                          std::string_view table, int64_t rowid)>;

// A row about to change, as the pre-update hook reports it.
class PreUpdateData {
 public:
  AuthorizerActionCode Op;  // AUTH_INSERT, AUTH_DELETE or AUTH_UPDATE
  std::string_view Schema;
  std::string_view Table;
  int64_t OldRowID;  // the row's rowid before the change (inserts: undefined)
  int64_t NewRowID;  // the rowid after it (deletes: undefined)

 private:
  friend struct internal::HookAccess;
  PreUpdateData(AuthorizerActionCode op, std::string_view schema, std::string_view table,
                int64_t old_rowid, int64_t new_rowid)
      : Op(op), Schema(schema), Table(table), OldRowID(old_rowid), NewRowID(new_rowid) {}
};

// Called before each row change, also for tables without rowid (their
// rowids are undefined).
using PreUpdateFunction = std::function<void(const PreUpdateData& data)>;

}  // namespace orvak

#pragma GCC visibility pop

#endif  // ORVAK_HOOKS_H_
