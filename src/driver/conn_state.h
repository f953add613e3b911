// What a Conn holds, shared by the files that define its members and by the
// engine callbacks that reach it.
#ifndef ORVAK_SRC_DRIVER_CONN_STATE_H_
#define ORVAK_SRC_DRIVER_CONN_STATE_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <string_view>
#include <vector>

#include "driver/conn_use.h"
#include "driver/result_code.h"
#include "driver/stmt_state.h"
#include "engine/stack_guard.h"
#include "engine/wrap.h"
#include "orvak/backup.h"
#include "orvak/blob.h"
#include "orvak/conn.h"
#include "orvak/context.h"
#include "orvak/interrupt.h"
#include "orvak/stmt.h"
#include "orvak/value.h"

namespace orvak::internal {

// The owner of the connection's engine instance (Wrapper::owner()).
struct ConnState final : WrapperOwner {
  bool Interrupted() const override { return interrupt.Ended(); }

  Conn* self = nullptr;
  // This connection's entry in the table of live connections (LiveConn),
  // which the objects that may outlive the Conn keep instead of a pointer.
  uint64_t id = 0;
  ConnUse use;  // who is inside the connection (conn_use.h)

  std::unique_ptr<Wrapper> wrp;  // the engine instance, its memory and handles
  Interrupt interrupt;
  std::vector<Stmt*> stmts;      // live statements, in preparation order as removals allow
  std::vector<Blob*> blobs;      // open incremental-I/O handles
  std::vector<Backup*> backups;  // unfinished backups into this connection

  // Callback slots, empty on a new connection.
  LogFunction log;

  // Function and hook slots (func.cc, hooks.cc),
  // empty on a new connection.
  CollationNeededFunction collation;
  AuthorizerFunction authorizer;
  TraceFunction trace;
  WalFunction wal;
  BusyFunction busy;
  CommitFunction commit;
  RollbackFunction rollback;
  UpdateFunction update;
  PreUpdateFunction preupdate;
  // A progress callback beside the driver's own, for SQLite's C API
  // (sqlite3_progress_handler): true interrupts the running statement.
  std::function<bool()> progress;
  // The database's text encoding, as the engine gives it to the
  // collation-needed callback that is running.
  uint8_t collation_enc = 1;

  std::chrono::steady_clock::time_point busy1st;  // start of the current lock wait
  std::chrono::steady_clock::time_point busylst;  // end of the last busy wait
  Arena arena;
  Ptr_t handle = 0;     // the engine's connection object; 0 before opening and after closing
  uint8_t gosched = 0;  // progress-callback counter

  // Transaction and savepoint guards (transaction.cc). While any is active,
  // every statement that starts running first asks the engine whether the
  // connection is in autocommit mode, and if so counts one more ended
  // transaction: a guard whose count is no longer the one it began with has
  // lost its transaction, even when a newer one is open by then.
  uint32_t guards = 0;
  uint64_t txn_ends = 0;
};

// Connections by id. An id names one slot of a process-wide table and the
// generation of that slot: the slot is taken when the Conn is made and given
// back, with its generation advanced, when the Conn is destroyed, so an id
// outlives its connection and never names a later one. Slots are never
// freed, so a lookup needs no lock.
struct ConnSlot {
  std::atomic<uint32_t> generation{0};
  std::atomic<ConnState*> state{nullptr};
  // The connection's engine instance, which Values read: one step fewer
  // than through the state. It outlives the instance's closing (Module()
  // is then null) until the Conn is destroyed.
  std::atomic<Wrapper*> engine{nullptr};
};
inline constexpr uint32_t kConnSlotChunk = 1024;  // slots per chunk
inline constexpr uint32_t kConnSlotChunks = 4096;
extern std::atomic<ConnSlot*> connSlots[kConnSlotChunks];

// Takes a slot for s, whose engine instance is made; the id is never 0.
uint64_t AddConnSlot(ConnState* s);
// Gives the slot of id back.
void DropConnSlot(uint64_t id);

// The slot of the live connection id names; null for id 0 and once that
// Conn has been destroyed. Every id but 0 was made by AddConnSlot, so its
// chunk exists.
inline const ConnSlot* LiveSlot(uint64_t id) {
  const auto index = static_cast<uint32_t>(id >> 32);
  const ConnSlot* chunk = connSlots[index / kConnSlotChunk].load(std::memory_order_acquire);
  if (chunk == nullptr) return nullptr;
  const ConnSlot& slot = chunk[index % kConnSlotChunk];
  if (slot.generation.load(std::memory_order_acquire) != static_cast<uint32_t>(id)) return nullptr;
  return &slot;
}
inline ConnState* LiveConn(uint64_t id) {
  const ConnSlot* slot = LiveSlot(id);
  return slot == nullptr ? nullptr : slot->state.load(std::memory_order_acquire);
}

// Counts one more ended transaction when the connection is in autocommit
// mode, for the guards (ConnState::guards); called while any is active, as
// a statement starts and as a guard looks at its transaction.
inline void NoteTransactionEnd(ConnState& s) {
  if (s.handle != 0 && ENGINE(sqlite3_get_autocommit)(s.wrp->Module(), s.handle) != 0) ++s.txn_ends;
}

// Holds the connection of state s for the rest of the enclosing block (see
// conn_use.h), or returns answer from the function when another thread is
// inside it.
#define ORVAK_IN_USE(s, answer)                          \
  const ::orvak::internal::InUse orvak_in_use_((s).use); \
  if (orvak_in_use_.refused()) [[unlikely]]              \
  return answer

// Access to a Conn's state from the driver's own files.
struct ConnAccess {
  static ConnState& State(Conn& c) { return *c.s_; }
  static const ConnState& State(const Conn& c) { return *c.s_; }
  // The engine address of a statement (0 once closed); trace events name it.
  static uint32_t StmtHandle(const Stmt& s) { return StmtState::Of(s).handle; }
};

// The engine instance of a connection, for its ENGINE() calls.
inline Z_engine_instance_t* ModuleOf(const Conn& c) { return ConnAccess::State(c).wrp->Module(); }
inline Z_engine_instance_t* ModuleOf(const Conn* c) { return ModuleOf(*c); }

// The makers of the Values and Contexts the driver hands to users, from
// engine addresses.
struct ValueAccess {
  static Value Borrow(Conn& c, uint32_t handle) { return Value(ConnAccess::State(c).id, handle); }
  // Makes the borrowing Value in the raw storage at, with no temporary.
  static Value* BorrowAt(void* at, const ConnState& s, uint32_t handle) {
    return ::new (at) Value(s.id, handle);
  }
};
struct ContextAccess {
  static Context Make(Conn* c, uint32_t handle) { return Context(c, handle); }
};

// The state of the connection whose engine is calling back, or null when the
// instance has none (while it is being made or closed). Every owner of an
// instance is a ConnState: only Conn::Open sets one.
inline ConnState* StateOf(Z_env_instance_t* env) { return static_cast<ConnState*>(env->owner); }

// What an error keeps of the SQL text its call passed to the engine: the
// tail from the place where the engine located the error, or nothing when it
// located none (kPlaced, as for a statement that fails to prepare: the shell
// points at the place only when there is one); or the whole text then
// (kPlacedOrWhole), for a statement's run, whose errors carry its SQL.
enum class SqlTail { kPlaced, kPlacedOrWhole };

// The driver error for an engine result code (see error.h): none for 0, a
// bare ExtendedErrorCode when the engine has nothing to add, else a record
// with the engine's message, the SQL text as tail says and, for IOERR and
// CANTOPEN codes, the system error of the last file callback. NOMEM and
// IOERR_NOMEM raise "sqlite3: out of memory", unless the engine ran short of
// stack instead (NestedTooDeeply).
Error errorFor(Conn& c, Ptr_t db, Res_t rc, std::optional<std::string_view> sql = std::nullopt,
               SqlTail tail = SqlTail::kPlaced);
inline Error ErrorOf(Conn& c, Res_t rc, std::optional<std::string_view> sql = std::nullopt,
                     SqlTail tail = SqlTail::kPlaced) {
  return errorFor(c, ConnAccess::State(c).handle, rc, sql, tail);
}

// The error of a statement whose engine ran short of stack, which it
// reports as out of memory (stack_guard.cc).
Error NestedTooDeeply();

// The engine's out-of-memory codes.
inline bool IsOutOfMemoryCode(Res_t rc) {
  return (rc & 0xff) == static_cast<Res_t>(ErrorCode::NOMEM) ||
         rc == static_cast<Res_t>(ExtendedErrorCode::IOERR_NOMEM);
}

// ErrorOf for the calls that report the failure of an earlier one again
// (Reset, and the closes, which run in destructors too): out of memory was
// raised by the call that ran out, so here it is the bare code, never a
// fault. A statement's error carries its SQL (SqlTail::kPlacedOrWhole).
Error ReportedErrorOf(Conn& c, Res_t rc, std::optional<std::string_view> sql = std::nullopt);

// Closes an engine connection while an open unwinds; a failure is a fault.
void closeDB(Conn& c, Ptr_t h);

}  // namespace orvak::internal

#endif  // ORVAK_SRC_DRIVER_CONN_STATE_H_
