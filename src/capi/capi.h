// The handles of SQLite's C API on orvak, shared by the files of the C API,
// one file per group of functions.
//
// A sqlite3 is an orvak::Conn, with its own engine, plus what the C API keeps
// beside the engine: its mutex, its statements, the error mask, and an error
// of its own for the failures that never reached the engine (an open that
// failed, a refusal of the driver, memory). Every other error is the engine's
// own: sqlite3_errcode and sqlite3_errmsg ask the engine, so codes, messages
// and offsets are SQLite's. A sqlite3_stmt is an orvak::Stmt, whose column
// reads are served from the row it fills; text and blobs point straight into
// engine memory, valid as long as SQLite keeps them.
//
// Calls into a connection: CApiCall holds the connection's mutex (for a
// serialized connection, SQLITE_OPEN_FULLMUTEX, the default) and turns the
// driver's internal faults (exhausted engine memory) into SQLITE_NOMEM, as no
// exception may cross the C API.
#ifndef ORVAK_SRC_CAPI_CAPI_H_
#define ORVAK_SRC_CAPI_CAPI_H_

#include <atomic>
#include <bit>
#include <cstdarg>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "capi/native.h"
#include "driver/conn_state.h"
#include "orvak/conn.h"
#include "orvak/error.h"
#include "orvak/sqlite3.h"
#include "orvak/stmt.h"

// A mutex of sqlite3_mutex_alloc, and the one of each connection: recursive,
// so that a callback may call its own connection on the thread that runs it.
struct sqlite3_mutex {
  explicit sqlite3_mutex(int k) : kind(k) {}
  void Enter();
  bool TryEnter();
  void Leave();
  bool Held() const;

  const int kind;
  std::mutex m;
  std::atomic<const void*> owner{nullptr};  // the holding thread's tag
  uint32_t depth = 0;                       // entries of the holder
};

// A value handed to the user: a column's (sqlite3_column_value), a
// callback's argument, or an owned copy (sqlite3_value_dup). It names the
// engine value by the connection's id, so a copy that outlives its
// connection reads as NULL instead of reaching a released engine.
struct sqlite3_value {
  uint64_t conn = 0;   // the connection's id (internal::ConnState::id)
  uint32_t addr = 0;   // the engine's value object; 0 for none
  bool owned = false;  // made by sqlite3_value_dup; freed by sqlite3_value_free
};

// The result side of a user function call: the engine's context record.
struct sqlite3_context {
  sqlite3* db = nullptr;
  uint32_t addr = 0;
};

struct sqlite3_stmt {
  sqlite3* db = nullptr;
  std::unique_ptr<orvak::Stmt> s;
  uint32_t h = 0;  // the engine's statement
  // The connection's statements, newest first (sqlite3_next_stmt).
  sqlite3_stmt* prev = nullptr;
  sqlite3_stmt* next = nullptr;
  // The values of sqlite3_column_value, one per column once asked for.
  std::unique_ptr<sqlite3_value[]> cols;
  uint32_t ncols = 0;
};

struct sqlite3 {
  enum class State : uint8_t {
    kOpen,    // usable
    kSick,    // the open failed: only the error functions and close work
    kZombie,  // closed by sqlite3_close_v2 with statements left; gone with the last
  };

  std::unique_ptr<orvak::Conn> conn;  // null when the open failed
  orvak::internal::ConnState* s = nullptr;
  State state = State::kOpen;
  bool serialized = true;  // SQLITE_OPEN_FULLMUTEX: the mutex serializes calls
  uint32_t mask = 0xff;    // the result-code mask: 0xffffffff with extended codes
  sqlite3_mutex mutex{SQLITE_MUTEX_RECURSIVE};
  sqlite3_stmt* stmts = nullptr;  // newest first

  // The error of a failure that the engine never saw, reported instead of
  // the engine's until the next call that reaches it.
  bool own_error = false;
  int own_code = 0;  // extended
  std::string own_msg;
  // The offset of sqlite3_interrupt's flag in the engine's connection
  // record, found at the first open (db.cc).
  uint32_t interrupt_flag = 0;
  // sqlite3_busy_handler's callback.
  int (*busy)(void*, int) = nullptr;
  void* busy_arg = nullptr;
};

namespace orvak::capi {

using internal::ConnState;
using internal::Ptr_t;

// SQLite's UTF-16 in the machine's byte order.
inline constexpr unsigned char kUtf16Native =
    std::endian::native == std::endian::little ? SQLITE_UTF16LE : SQLITE_UTF16BE;

// The engine instance and connection of an open db.
inline Z_engine_instance_t* ModuleOf(sqlite3* db) { return db->s->wrp->Module(); }
inline Ptr_t HandleOf(sqlite3* db) { return db->s->handle; }
inline internal::Memory& MemoryOf(sqlite3* db) { return db->s->wrp->memory(); }

// A host pointer to the NUL-terminated text at engine address p; null for 0.
inline const char* TextAt(sqlite3* db, Ptr_t p) {
  if (p == 0) return nullptr;
  return MemoryOf(db).StringView(p, Stmt::kMaxLength).data();
}

// Whether db may be used: SQLite's API armor (sqlite3SafetyCheckOk).
inline bool Usable(const sqlite3* db) {
  return db != nullptr && db->state == sqlite3::State::kOpen;
}

// Holds db's mutex for a call of a serialized connection.
class MutexHold {
 public:
  explicit MutexHold(sqlite3* db) : db_(db->serialized ? db : nullptr) {
    if (db_ != nullptr) db_->mutex.Enter();
  }
  ~MutexHold() {
    if (db_ != nullptr) db_->mutex.Leave();
  }
  MutexHold(const MutexHold&) = delete;
  MutexHold& operator=(const MutexHold&) = delete;

 private:
  sqlite3* db_;
};

// Sets db's own error: extended code rc and SQLite's message (the code's text
// when msg is null).
void SetOwnError(sqlite3* db, int rc, const char* msg = nullptr);
inline void SetOwnError(sqlite3* db, int rc, const std::string& msg) {
  SetOwnError(db, rc, msg.c_str());
}
// The next call that reaches the engine reports the engine's error again.
inline void ClearOwnError(sqlite3* db) {
  if (db->own_error) [[unlikely]]
    db->own_error = false;
}

// The message of a driver error without the driver's "sqlite3: " prefix:
// SQLite's text for it.
// TODO(capi): switch to the driver's own function for the bare message once
// it exists; this is the one place that strips the prefix.
std::string MessageOf(const Error& err);

// The result code for a driver error, masked as db reports codes: the
// engine's code when the engine has it as its error, else db's own error set
// to the driver's. 0 for none.
int CodeOf(sqlite3* db, const Error& err);
inline int Rc(sqlite3* db, const Error& err) {
  if (err.ok()) [[likely]]
    return SQLITE_OK;
  return CodeOf(db, err);
}

// The masked form of an extended result code.
inline int Masked(const sqlite3* db, int rc) { return static_cast<int>(rc & db->mask); }

// Runs body for a call into db with the mutex held, as SQLite's API armor
// has it: MISUSE for a connection that is not open. An internal fault (out
// of engine memory) becomes SQLITE_NOMEM.
template <typename F>
int Call(sqlite3* db, F&& body) {
  if (!Usable(db)) [[unlikely]]
    return SQLITE_MISUSE;
  MutexHold hold(db);
  try {
    ClearOwnError(db);
    return body();
  } catch (const InternalError& e) {
    SetOwnError(db, SQLITE_NOMEM);
    return SQLITE_NOMEM;
  }
}

// A call that answers a value; fallback when db is not open or memory ran out.
template <typename R, typename F>
R Query(sqlite3* db, R fallback, F&& body) {
  if (!Usable(db)) [[unlikely]]
    return fallback;
  MutexHold hold(db);
  try {
    return body();
  } catch (const InternalError&) {
    return fallback;
  }
}

// The statement's call: db's mutex held; MISUSE for a null statement.
template <typename F>
int StmtCall(sqlite3_stmt* stmt, F&& body) {
  if (stmt == nullptr) [[unlikely]]
    return SQLITE_MISUSE;
  sqlite3* db = stmt->db;
  MutexHold hold(db);
  try {
    ClearOwnError(db);
    return body(db);
  } catch (const InternalError&) {
    SetOwnError(db, SQLITE_NOMEM);
    return SQLITE_NOMEM;
  }
}

template <typename R, typename F>
R StmtQuery(sqlite3_stmt* stmt, R fallback, F&& body) {
  if (stmt == nullptr) [[unlikely]]
    return fallback;
  MutexHold hold(stmt->db);
  try {
    return body();
  } catch (const InternalError&) {
    return fallback;
  }
}

// Unlinks stmt from its connection's statements and deletes it (db.cc).
void UnlinkStmt(sqlite3_stmt* stmt);

// The C API's allocator (memory.cc).
void* Malloc(uint64_t n);
void Free(void* p);
// A sqlite3_malloc'd NUL-terminated copy of text; null when out of memory.
char* MallocCopy(std::string_view text);

// The native code's allocator (native.h) is installed before its first use.
inline void NativeReady() {
  static const bool ready = (orvak_native_init(), true);
  (void)ready;
}

}  // namespace orvak::capi

#endif  // ORVAK_SRC_CAPI_CAPI_H_
