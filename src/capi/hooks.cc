// The connection's hooks and handlers: commit, rollback, update,
// pre-update (with the row's values), WAL, the authorizer, the progress
// handler and auto-vacuum; checkpoints, and the lock-timeout and module
// settings that go straight to the engine.
//
// Each hook setter answers SQLite's previous argument. The driver's slot for
// a hook is filled when the first C callback comes and emptied when it goes;
// the closure there reads the C callback of the moment (callbacks.h).

// The pre-update hook's functions, which the engine is built with, are
// declared by sqlite3.h only when asked for.
#define SQLITE_ENABLE_PREUPDATE_HOOK 1

#include "orvak/hooks.h"

#include <memory>
#include <string_view>
#include <vector>

#include "capi/callbacks.h"
#include "capi/capi.h"

namespace orvak::capi {

namespace {

// f(module, handle, arena) inside a call of db, with the engine held.
template <typename F>
int EngineCall(sqlite3* db, F&& f) {
  // When InUse refuses, the answer is InUseError's code and f does not run. mark is declared after
  // use and so destroyed first: what f took from the arena goes back while the engine is still
  // held. No pointer into the arena may outlive f.
  return Call(db, [&] {
    const internal::InUse use(db->s->use);
    if (use.refused()) return CodeOf(db, internal::InUseError());
    auto mark = db->s->arena.Take();
    return f(ModuleOf(db), HandleOf(db), db->s->arena);
  });
}

// True lets the commit go on. The C callback says the opposite with its int, so 0 becomes true and
// 1 becomes false, which turns the commit into a rollback. With no callback the commit proceeds.
bool Commit(sqlite3* db) {
  const Callbacks& cb = *db->callbacks;
  return cb.commit == nullptr || cb.commit(cb.commit_arg) == 0;
}

// The null test matters even though the slot is emptied with the callback: SetHook clears the
// field first and empties the slot after it.
void Rollback(sqlite3* db) {
  const Callbacks& cb = *db->callbacks;
  if (cb.rollback != nullptr) cb.rollback(cb.rollback_arg);
}

// The callback takes C strings, so only the views' data pointers go out and their lengths are
// lost; what they view has to end in a NUL.
void Update(sqlite3* db, AuthorizerActionCode op, std::string_view schema, std::string_view table,
            int64_t rowid) {
  const Callbacks& cb = *db->callbacks;
  if (cb.update != nullptr) cb.update(cb.update_arg, op, schema.data(), table.data(), rowid);
}

// Runs the C callback and then drops the values it asked for through sqlite3_preupdate_old and
// sqlite3_preupdate_new, which PreUpdateValue stores in preupdate_values.
void PreUpdate(sqlite3* db, const PreUpdateData& d) {
  Callbacks& cb = *db->callbacks;
  if (cb.preupdate == nullptr) return;
  // The size on entry, not zero, is the mark to cut back to, because a hook can fire inside
  // another. If the outer one holds 2 values and the inner one adds 3, the inner return shrinks 5
  // to 2 and the outer pointers stay valid.
  const size_t kept = cb.preupdate_values.size();
  cb.preupdate(cb.preupdate_arg, db, d.Op, d.Schema.data(), d.Table.data(), d.OldRowID, d.NewRowID);
  cb.preupdate_values.resize(kept);
}

// An empty Error means success. Any other code from the callback is carried over unchanged as an
// extended code, so the driver reports what the C callback chose.
Error Wal(sqlite3* db, std::string_view schema, int pages) {
  const Callbacks& cb = *db->callbacks;
  if (cb.wal == nullptr) return {};
  const int rc = cb.wal(cb.wal_arg, db, schema.data(), pages);
  if (rc == SQLITE_OK) return {};
  return static_cast<ExtendedErrorCode>(rc);
}

// Without a callback everything is allowed. Otherwise the callback's int is cast and not checked
// against the known answers, so judging an odd value is left to the receiver.
AuthorizerReturnCode Authorize(sqlite3* db, AuthorizerActionCode action, std::string_view name3,
                               std::string_view name4, std::string_view schema,
                               std::string_view inner) {
  const Callbacks& cb = *db->callbacks;
  if (cb.authorizer == nullptr) return AUTH_OK;
  // The driver's views of absent names have no data: SQLite's NULL.
  return static_cast<AuthorizerReturnCode>(cb.authorizer(
      cb.authorizer_arg, action, name3.data(), name4.data(), schema.data(), inner.data()));
}

// True asks for an interrupt, so a missing callback must give false, the reverse of Commit's
// default.
bool Progress(sqlite3* db) {
  const Callbacks& cb = *db->callbacks;
  return cb.progress != nullptr && cb.progress(cb.progress_arg) != 0;
}

// Sets a hook's callback and argument, answering the previous argument;
// fill(true) fills the driver's slot, fill(false) empties it, as the
// callback comes or goes.
template <typename X, typename Fill>
void* SetHook(sqlite3* db, X Callbacks::*x, void* Callbacks::*arg, X cb, void* value, Fill fill) {
  // x and arg are pointers to members, so one body serves the commit, rollback, update, pre-update
  // and WAL hooks. A db that Query turns down answers null and changes nothing.
  return Query(db, static_cast<void*>(nullptr), [&]() -> void* {
    Callbacks& c = CallbacksOf(db);
    void* old = c.*arg;
    const bool was = c.*x != nullptr;
    // The fields are set before fill runs, so a newly filled slot already finds its callback and
    // argument in place.
    c.*x = cb;
    c.*arg = value;
    // The slot changes only between none and some. Replacing callback A by B gives true against
    // true, so fill is skipped and the closure already there picks up B at its next call. Null
    // over null is skipped in the same way.
    if (was != (cb != nullptr)) (void)fill(cb != nullptr);
    return old;
  });
}

// Fetches column i of the row before (old) or after the change. The engine writes a 32-bit address
// into an arena cell, and that address is wrapped in a sqlite3_value the caller can use.
int PreUpdateValue(sqlite3* db, int i, sqlite3_value** pp, bool old) {
  if (db == nullptr || pp == nullptr) return SQLITE_MISUSE;
  return EngineCall(db, [&](Z_engine_instance_t* m, Ptr_t h, internal::Arena& a) {
    const Ptr_t cell = a.New(4);
    // Zeroed first, so that a call which fails without writing reads back as no value and leaves
    // *pp untouched.
    MemoryOf(db).Write32(cell, 0);
    const Res_t rc = old ? ENGINE(sqlite3_preupdate_old)(m, h, static_cast<u32>(i), cell)
                         : ENGINE(sqlite3_preupdate_new)(m, h, static_cast<u32>(i), cell);
    if (const Ptr_t value = MemoryOf(db).Read32(cell)) {
      // Valid until the hook returns, as SQLite's.
      auto v = std::make_unique<sqlite3_value>();
      // The wrapper names its connection by id and holds only the engine's address; the value
      // itself stays in engine memory.
      v->conn = db->s->id;
      v->addr = value;
      *pp = v.get();
      // The vector owns the wrapper until PreUpdate trims it, so the caller must not free it.
      // Growth of the vector moves the unique_ptrs, not the objects, so pointers handed out
      // earlier stay good.
      CallbacksOf(db).preupdate_values.push_back(std::move(v));
    }
    return Masked(db, static_cast<int>(rc));
  });
}

}  // namespace

}  // namespace orvak::capi

using orvak::capi::Callbacks;
using orvak::capi::EngineCall;
using orvak::capi::Ptr_t;
using orvak::internal::Arena;

extern "C" {

void* sqlite3_commit_hook(sqlite3* db, int (*xCallback)(void*), void* pArg) {
  return orvak::capi::SetHook(
      db, &Callbacks::commit, &Callbacks::commit_arg, xCallback, pArg, [db](bool on) {
        // Empties the slot with an empty function. The closure set otherwise captures only db,
        // which must therefore outlive the slot's use of it.
        if (!on) return db->conn->CommitHook({});
        return db->conn->CommitHook([db] { return orvak::capi::Commit(db); });
      });
}

void* sqlite3_rollback_hook(sqlite3* db, void (*xCallback)(void*), void* pArg) {
  return orvak::capi::SetHook(db, &Callbacks::rollback, &Callbacks::rollback_arg, xCallback, pArg,
                              [db](bool on) {
                                if (!on) return db->conn->RollbackHook({});
                                return db->conn->RollbackHook([db] { orvak::capi::Rollback(db); });
                              });
}

void* sqlite3_update_hook(sqlite3* db,
                          void (*xCallback)(void*, int, const char*, const char*, sqlite3_int64),
                          void* pArg) {
  return orvak::capi::SetHook(
      db, &Callbacks::update, &Callbacks::update_arg, xCallback, pArg, [db](bool on) {
        if (!on) return db->conn->UpdateHook({});
        return db->conn->UpdateHook(
            [db](orvak::AuthorizerActionCode op, std::string_view schema, std::string_view table,
                 int64_t rowid) { orvak::capi::Update(db, op, schema, table, rowid); });
      });
}

// The callback also receives db itself, since it needs the handle to ask for the row's values
// while it runs.
void* sqlite3_preupdate_hook(sqlite3* db,
                             void (*xPreUpdate)(void*, sqlite3*, int, const char*, const char*,
                                                sqlite3_int64, sqlite3_int64),
                             void* pCtx) {
  return orvak::capi::SetHook(
      db, &Callbacks::preupdate, &Callbacks::preupdate_arg, xPreUpdate, pCtx, [db](bool on) {
        if (!on) return db->conn->PreUpdateHook({});
        return db->conn->PreUpdateHook(
            [db](const orvak::PreUpdateData& d) { orvak::capi::PreUpdate(db, d); });
      });
}

int sqlite3_preupdate_old(sqlite3* db, int iIdx, sqlite3_value** ppValue) {
  return orvak::capi::PreUpdateValue(db, iIdx, ppValue, true);
}

int sqlite3_preupdate_new(sqlite3* db, int iIdx, sqlite3_value** ppValue) {
  return orvak::capi::PreUpdateValue(db, iIdx, ppValue, false);
}

// Takes no arena mark, as nothing is passed by address. A connection that cannot be queried
// answers 0, the same as a count of no columns.
int sqlite3_preupdate_count(sqlite3* db) {
  return orvak::capi::Query(db, 0, [&] {
    const orvak::internal::InUse use(db->s->use);
    if (use.refused()) return 0;
    return static_cast<int>(
        ENGINE(sqlite3_preupdate_count)(orvak::capi::ModuleOf(db), orvak::capi::HandleOf(db)));
  });
}

int sqlite3_preupdate_depth(sqlite3* db) {
  return orvak::capi::Query(db, 0, [&] {
    const orvak::internal::InUse use(db->s->use);
    if (use.refused()) return 0;
    return static_cast<int>(
        ENGINE(sqlite3_preupdate_depth)(orvak::capi::ModuleOf(db), orvak::capi::HandleOf(db)));
  });
}

// The fallback is -1 and not 0, because 0 is a valid column index for a blob write.
int sqlite3_preupdate_blobwrite(sqlite3* db) {
  return orvak::capi::Query(db, -1, [&] {
    const orvak::internal::InUse use(db->s->use);
    if (use.refused()) return -1;
    return static_cast<int>(
        ENGINE(sqlite3_preupdate_blobwrite)(orvak::capi::ModuleOf(db), orvak::capi::HandleOf(db)));
  });
}

// Installing goes through SetHook alone; removing needs a second step in the engine.
void* sqlite3_wal_hook(sqlite3* db, int (*xCallback)(void*, sqlite3*, const char*, int),
                       void* pArg) {
  void* old = orvak::capi::SetHook(
      db, &Callbacks::wal, &Callbacks::wal_arg, xCallback, pArg, [db](bool on) {
        if (!on) return db->conn->WalHook({});
        return db->conn->WalHook([db](orvak::Conn&, std::string_view schema, int pages) {
          return orvak::capi::Wal(db, schema, pages);
        });
      });
  // No hook at all is no automatic checkpoint either, as in SQLite (the
  // driver's empty slot brings its default back).
  if (xCallback == nullptr)
    (void)EngineCall(db, [](Z_engine_instance_t* m, Ptr_t h, Arena&) {
      // Must come after SetHook, whose emptying of the slot would otherwise put the default
      // checkpoint back. It also runs when no hook was set before, so passing null on a fresh
      // connection still turns automatic checkpoints off.
      ENGINE(sqlite3_wal_hook)(m, h, 0, 0);
      return SQLITE_OK;
    });
  return old;
}

// Unlike the hooks above, this answers a result code and not the old argument, so it does not use
// SetHook.
int sqlite3_set_authorizer(sqlite3* db,
                           int (*xAuth)(void*, int, const char*, const char*, const char*,
                                        const char*),
                           void* pUserData) {
  return orvak::capi::Call(db, [&] {
    Callbacks& cb = orvak::capi::CallbacksOf(db);
    const bool was = cb.authorizer != nullptr;
    cb.authorizer = xAuth;
    cb.authorizer_arg = pUserData;
    // Only a change between none and some touches the driver's slot, and its result is returned at
    // once. Swapping one callback for another, or null for null, falls through to the engine call
    // below.
    if (was != (xAuth != nullptr)) {
      if (xAuth == nullptr) return orvak::capi::Rc(db, db->conn->SetAuthorizer({}));
      return orvak::capi::Rc(
          db, db->conn->SetAuthorizer([db](orvak::AuthorizerActionCode action, std::string_view n3,
                                           std::string_view n4, std::string_view schema,
                                           std::string_view inner) {
            return orvak::capi::Authorize(db, action, n3, n4, schema, inner);
          }));
    }
    // SQLite expires the prepared statements at every call.
    return EngineCall(db, [&](Z_engine_instance_t* m, Ptr_t h, Arena&) {
      // The engine is told only whether there is an authorizer, never the C pointer, which means
      // nothing in its memory.
      return orvak::capi::Masked(
          db, static_cast<int>(ENGINE(sqlite3_set_authorizer_host)(m, h, xAuth != nullptr)));
    });
  });
}

// The engine calls back every nOps instructions, for this callback and for
// the driver's own duties; without one, at the driver's interval.
void sqlite3_progress_handler(sqlite3* db, int nOps, int (*xProgress)(void*), void* pArg) {
  constexpr u32 kDriverInterval = 1000;
  (void)EngineCall(db, [&](Z_engine_instance_t* m, Ptr_t h, Arena&) {
    Callbacks& cb = orvak::capi::CallbacksOf(db);
    // A count of zero or less removes the handler whatever xProgress is, and the argument goes
    // with it. For example, nOps 0 with a valid callback leaves both fields null.
    cb.progress = nOps > 0 ? xProgress : nullptr;
    cb.progress_arg = nOps > 0 ? pArg : nullptr;
    const bool on = cb.progress != nullptr;
    // Filled once and then kept: the closure reads the callback through Progress, so a later
    // handler needs no new closure.
    if (on && !db->s->progress) db->s->progress = [db] { return orvak::capi::Progress(db); };
    if (!on && db->s->progress) db->s->progress = nullptr;
    // The interval is set again at every call, even if the slot did not change. A handler with
    // nOps 50 gives 50; removing it gives 1000, so the engine keeps calling back for the driver.
    ENGINE(sqlite3_progress_handler_host)(m, h, on ? static_cast<u32>(nOps) : kDriverInterval);
    return SQLITE_OK;
  });
}

// The callback and argument are captured in the closure here, not read from Callbacks, so each
// call replaces the driver's function.
int sqlite3_autovacuum_pages(sqlite3* db,
                             unsigned int (*xCallback)(void*, const char*, unsigned int,
                                                       unsigned int, unsigned int),
                             void* pArg, void (*xDestructor)(void*)) {
  // Once pArg is passed in, its destructor is owed even on failure. The body given to Call cannot
  // be relied on for an unusable db, so it is run here.
  if (!orvak::capi::Usable(db)) {
    if (xDestructor != nullptr) xDestructor(pArg);
    return SQLITE_MISUSE;
  }
  return orvak::capi::Call(db, [&] {
    Callbacks& cb = orvak::capi::CallbacksOf(db);
    // The previous argument's destructor runs first, whichever kept it.
    cb.autovacuum_idle.Run();
    if (xCallback == nullptr) {
      const int rc = orvak::capi::Rc(db, db->conn->AutoVacuumPages({}));
      // With no callback there is no closure to own the argument, so it is parked here until the
      // next call runs its destructor.
      cb.autovacuum_idle = orvak::capi::Destroy(xDestructor, pArg);
      return rc;
    }
    // Shared, because a closure kept in a copyable function may be copied; the destructor belongs
    // to the last copy. The closure captures destroy only to tie the argument's life to its own.
    auto destroy = std::make_shared<orvak::capi::Destroy>(xDestructor, pArg);
    return orvak::capi::Rc(db,
                           db->conn->AutoVacuumPages(
                               [xCallback, pArg, destroy](std::string_view schema, uint32_t pages,
                                                          uint32_t free_pages, uint32_t size) {
                                 return xCallback(pArg, schema.data(), pages, free_pages, size);
                               }));
  });
}

// In SQLite automatic checkpoints and the WAL hook share one slot, so setting an interval
// displaces any callback set by sqlite3_wal_hook.
int sqlite3_wal_autocheckpoint(sqlite3* db, int N) {
  return orvak::capi::Call(db, [&] {
    Callbacks& cb = orvak::capi::CallbacksOf(db);
    if (cb.wal != nullptr) {
      cb.wal = nullptr;
      (void)db->conn->WalHook({});
    }
    // SQLite keeps the interval as the hook's argument, so the next sqlite3_wal_hook call answers
    // it: after N = 500 it returns the pointer value 500, after N = 0 or less, null.
    cb.wal_arg = N > 0 ? reinterpret_cast<void*>(static_cast<intptr_t>(N)) : nullptr;
    // Comes last, since emptying the WAL slot above brings the driver's default back and would
    // overwrite N.
    return EngineCall(db, [&](Z_engine_instance_t* m, Ptr_t h, Arena&) {
      return orvak::capi::Masked(
          db, static_cast<int>(ENGINE(sqlite3_wal_autocheckpoint)(m, h, static_cast<u32>(N))));
    });
  });
}

}  // extern "C"
