// The handles of SQLite's C API on orvak, shared by the files of the C API,
// one file per group of functions.
//
// A sqlite3 is an orvak::Conn, with its own engine, plus what the C API keeps
// beside the engine: its mutex, its statements, the error mask, and an error
// of its own for the failures that never reached the engine (an open that
// failed, a refusal of the driver, memory). Every other error is the engine's
// own: sqlite3_errcode and sqlite3_errmsg ask the engine, so codes, messages
// and offsets are SQLite's. A sqlite3_stmt is an orvak::Stmt and the
// engine's statement beside it (see below); text and blobs point straight
// into engine memory, valid as long as SQLite keeps them.
//
// Calls into a connection (Call, Query, StmtCall, StmtQuery) serialize a
// serialized connection's calls (SQLITE_OPEN_FULLMUTEX, the default; see
// Entry) and turn the driver's internal faults (exhausted engine memory)
// into SQLITE_NOMEM, as no exception may cross the C API.
#ifndef ORVAK_SRC_CAPI_CAPI_H_
#define ORVAK_SRC_CAPI_CAPI_H_

#include <atomic>
#include <bit>
#include <cstdarg>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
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
  // The connection whose mutex this is (sqlite3_db_mutex), or null. A
  // connection's calls hold it only when contended, so the user's entry
  // also waits for a call of another thread that is inside.
  sqlite3* db = nullptr;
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

namespace orvak::capi {
struct Function;   // a user function's registration (callbacks.h)
struct Group;      // one group of an aggregate's calls (callbacks.h)
struct Callbacks;  // a connection's callbacks and their state (callbacks.h)
struct CallbacksDeleter {
  void operator()(Callbacks* c) const;
};
}  // namespace orvak::capi

// The result side of a user function call: the engine's context record.
struct sqlite3_context {
  sqlite3* db = nullptr;
  uint32_t addr = 0;
  // The registration whose callback received the context and, for an
  // aggregate, the group; null for the contexts of virtual tables.
  const orvak::capi::Function* func = nullptr;
  orvak::capi::Group* group = nullptr;
};

// A prepared statement. Its orvak::Stmt makes it, closes it and answers
// what it tells of itself; stepping, resetting, binding and reading columns
// go to the engine directly (stmt.cc, bind.cc, column.cc), the calls a
// program makes most. A step that returns a row fills it in one more engine
// call when the rows before were read through enough of their columns, as
// orvak::Stmt does: the reads that convert nothing are then served from the
// filled row, without a call.
struct sqlite3_stmt {
  sqlite3* db = nullptr;
  std::unique_ptr<orvak::Stmt> s;
  uint32_t h = 0;  // the engine's statement
  // The connection's statements, newest first (sqlite3_next_stmt).
  sqlite3_stmt* prev = nullptr;
  sqlite3_stmt* next = nullptr;

  // The filled row: 16-byte entries (see glue_stmt.c's sqlite3_row_host) in
  // engine memory at row_buf, seen from the host at row; row_cols is 0 while
  // no row is filled.
  uint8_t* row = nullptr;
  const uint8_t* base = nullptr;  // engine memory, and its size when filled
  uint64_t size = 0;
  uint32_t row_buf = 0;
  uint32_t row_cap = 0;
  uint32_t row_cols = 0;
  uint32_t reads = 0;       // column reads on the current row
  uint32_t last_reads = 0;  // on the last row that had any
  uint32_t width = 0;       // columns of the last row filled
  // The size of the column last read as text or blob, which
  // sqlite3_column_bytes answers without another call; -1 for none.
  int32_t sized_col = -1;
  uint32_t sized_bytes = 0;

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
  bool serialized = true;  // SQLITE_OPEN_FULLMUTEX: calls wait for each other (Entry)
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

  // The user's functions, collations, hooks and tracing, and what
  // deserialize keeps: made at the first use (callbacks.h).
  std::unique_ptr<orvak::capi::Callbacks, orvak::capi::CallbacksDeleter> callbacks;
  // Blobs and unfinished backups (into or out of the connection): close is
  // BUSY while any is open, and close_v2 leaves a zombie.
  uint32_t others = 0;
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

// The calling thread's tag, as sqlite3_mutex knows its holder (mutex.cc).
const void* ThisThread();

// Holds db's mutex across a sequence of calls of a serialized connection
// (sqlite3_exec, sqlite3_get_table): the other threads' calls wait for it.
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

// One call into a connection, holding it for this thread (internal::InUse:
// the driver lets one thread at a time inside a connection, without a lock
// while one thread has it, as it is then biased to that thread). In a
// serialized connection a call that finds another thread inside waits until
// that thread's call has left, holding db's mutex meanwhile so that the other
// thread's next call waits for this one; a call also waits while another
// thread holds db's mutex (sqlite3_db_mutex, a sequence). In a connection
// opened with SQLITE_OPEN_NOMUTEX such a call is refused (refused(): the
// caller answers MISUSE), as the driver refuses it.
class Entry {
 public:
  // db is open, or a zombie whose statements remain: it has its engine.
  explicit Entry(sqlite3* db) : locked_{LockIfHeld(db)}, use_(db->s->use) {
    if (use_.refused() && db->serialized) [[unlikely]]
      Wait(db);
  }
  Entry(const Entry&) = delete;
  Entry& operator=(const Entry&) = delete;

  bool refused() const { return use_.refused(); }

 private:
  static sqlite3_mutex* LockIfHeld(sqlite3* db) {
    if (db->serialized && db->mutex.owner.load(std::memory_order_acquire) != nullptr) [[unlikely]]
      return Lock(db);
    return nullptr;
  }
  // Takes db's mutex when another thread holds it; null when this one does
  // (db.cc).
  static sqlite3_mutex* Lock(sqlite3* db);
  void Wait(sqlite3* db);

  // The mutex this call took, left after the connection (members go in
  // reverse order).
  struct Locked {
    sqlite3_mutex* m;
    ~Locked() {
      if (m != nullptr) [[unlikely]]
        m->Leave();
    }
  };
  Locked locked_;
  internal::InUse use_;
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

// The message of a driver error as sqlite3_errmsg gives it: the engine's
// message, SQLite's text of the code (sqlite3_errstr), or ErrorMessage.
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

// MISUSE for a call refused as another thread is inside db (NOMUTEX).
int Refused(sqlite3* db);

// In a catch of InternalError: NOMEM, as db's error, for exhausted engine
// memory; any other fault (a programming error) goes on, as everywhere in
// orvak (db.cc).
int OutOfMemory(sqlite3* db);
void CheckOutOfMemory();
// The same for a call that answers a value: fallback.
template <typename R>
R OutOfMemoryAnswer(R fallback) {
  CheckOutOfMemory();
  return fallback;
}

// Runs body for a call into db with the mutex held, as SQLite's API armor
// has it: MISUSE for a connection that is not open. An internal fault (out
// of engine memory) becomes SQLITE_NOMEM.
template <typename F>
int Call(sqlite3* db, F&& body) {
  if (!Usable(db)) [[unlikely]]
    return SQLITE_MISUSE;
  Entry entry(db);
  if (entry.refused()) [[unlikely]]
    return Refused(db);
  try {
    ClearOwnError(db);
    return body();
  } catch (const InternalError&) {
    return OutOfMemory(db);
  }
}

// A call that answers a value; fallback when db is not open or memory ran out.
template <typename R, typename F>
R Query(sqlite3* db, R fallback, F&& body) {
  if (!Usable(db)) [[unlikely]]
    return fallback;
  Entry entry(db);
  if (entry.refused()) [[unlikely]]
    return fallback;
  try {
    return body();
  } catch (const InternalError&) {
    return OutOfMemoryAnswer(fallback);
  }
}

// The statement's call: db's mutex held; MISUSE for a null statement.
template <typename F>
int StmtCall(sqlite3_stmt* stmt, F&& body) {
  if (stmt == nullptr) [[unlikely]]
    return SQLITE_MISUSE;
  sqlite3* db = stmt->db;
  Entry entry(db);
  if (entry.refused()) [[unlikely]]
    return Refused(db);
  try {
    ClearOwnError(db);
    return body(db);
  } catch (const InternalError&) {
    return OutOfMemory(db);
  }
}

template <typename R, typename F>
R StmtQuery(sqlite3_stmt* stmt, R fallback, F&& body) {
  if (stmt == nullptr) [[unlikely]]
    return fallback;
  Entry entry(stmt->db);
  if (entry.refused()) [[unlikely]]
    return fallback;
  try {
    return body();
  } catch (const InternalError&) {
    return OutOfMemoryAnswer(fallback);
  }
}

// What an internal fault (exhausted engine memory) inside a user function's
// call on its context does besides ending that call's work: fail the
// function with SQLite's out-of-memory error, or nothing more.
enum class OnFault { kFailCall, kNothing };

// f(db, module, context address), inside the callback that received ctx:
// nothing for a null context, or while another thread is inside its
// connection. No exception reaches the user's C code.
template <OnFault kOnFault = OnFault::kFailCall, typename F>
void ContextEngineCall(sqlite3_context* ctx, F&& f) {
  if (ctx == nullptr || ctx->db == nullptr || ctx->db->s == nullptr) return;
  sqlite3* db = ctx->db;
  const internal::InUse use(db->s->use);
  if (use.refused()) return;
  try {
    f(db, ModuleOf(db), ctx->addr);
  } catch (const InternalError&) {
    if constexpr (kOnFault == OnFault::kFailCall) {
      try {
        ENGINE(sqlite3_result_error_nomem)(ModuleOf(db), ctx->addr);
      } catch (const InternalError&) {
      }
    }
  }
}

// Closes db's engine, if it has one, and deletes the handle (db.cc).
void DestroyHandle(sqlite3* db);

// Unlinks stmt from its connection's statements and deletes it (db.cc).
void UnlinkStmt(sqlite3_stmt* stmt);

// The VFS that a connection opened with VFS name vfs (null for none) opens
// on, for its "vfs" URI parameter; null for the operating-system VFS (vfs.cc).
const char* VfsNameForOpen(const char* vfs);

// Process-wide configuration (config.cc): the flags and the mutex of a
// connection being opened; what runs once it is open (heap limits,
// lookaside, the automatic extensions of extension.cc), whose error, set as
// db's own, fails the open; and the connection's leaving. The status
// counters of the open engines are added to the C API's own.
uint32_t ConfiguredOpenFlags(uint32_t flags);
bool ConfiguredSerialized(uint32_t flags);
int ConfigureOpened(sqlite3* db);
int RunAutoExtensions(sqlite3* db);
void NoteClosed(sqlite3* db);
bool MemStatusOn();
void AddEngineStatus(int op, int64_t* cur, int64_t* hi, bool reset);

// Whether a zombie connection (closed by sqlite3_close_v2) has nothing open
// any more, and goes.
inline bool ZombieDone(const sqlite3* db) {
  return db->state == sqlite3::State::kZombie && db->stmts == nullptr && db->others == 0;
}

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
