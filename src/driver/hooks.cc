// The connection's hooks and handlers (orvak/hooks.h): authorizer, trace,
// WAL, auto-vacuum, commit, rollback, update, pre-update and busy handler.
//
// Each setter fills or empties a slot of the connection and starts or stops
// the engine's callback, through SetHook. The engine passes the connection's
// engine handle back with each callback; one that does not match (or an
// instance with no connection) gets the neutral answer, as does an empty
// slot. A hook that throws gives the answer its callback names (CallHook).
// The busy timeout, the connection's own way of waiting, is in conn_busy.cc.
#include "orvak/hooks.h"

#include <string>
#include <type_traits>
#include <utility>

#include "base/limits.h"
#include "driver/conn_state.h"
#include "driver/user_callback.h"
#include "orvak/conn.h"

namespace orvak {

using internal::Handle;
using internal::Ptr_t;

namespace internal {

// Makes the records that the pre-update hook receives.
struct HookAccess {
  static PreUpdateData PreUpdate(AuthorizerActionCode op, std::string_view schema,
                                 std::string_view table, int64_t old_rowid, int64_t new_rowid) {
    return PreUpdateData(op, schema, table, old_rowid, new_rowid);
  }
};

namespace {

// The one slot helper: fills slot with fn when enable, runs register (the
// engine's registration, given the instance and the connection's engine
// handle), and empties the slot when not enable. The slot is filled before
// the engine can call it and emptied only after it no longer does.
template <typename F, typename Register>
Error SetHook(Conn& c, F& slot, F fn, bool enable, Register register_hook) {
  ConnState& s = ConnAccess::State(c);
  if (s.handle == 0) return ErrorCode::MISUSE;
  ORVAK_IN_USE(s, InUseError());
  if (enable) slot = std::move(fn);
  Res_t rc = 0;
  if constexpr (std::is_void_v<decltype(register_hook(s.wrp->Module(), s.handle))>) {
    register_hook(s.wrp->Module(), s.handle);
  } else {
    rc = register_hook(s.wrp->Module(), s.handle);
  }
  if (!enable) slot = nullptr;
  return ErrorOf(c, rc);
}

// SetHook for the engine's on/off registrations.
template <typename F, typename R>
Error SetHook(Conn& c, F& slot, F fn, R (*engine)(Z_engine_instance_t*, u32, u32)) {
  const bool enable = static_cast<bool>(fn);
  return SetHook(c, slot, std::move(fn), enable,
                 [&](Z_engine_instance_t* m, Ptr_t db) { return engine(m, db, enable ? 1 : 0); });
}

// The auto-vacuum callable, held in the handle table so that the engine can
// release it through host_destroy when it drops the registration.
class AutoVacuumEntry final : public HandleObject {
 public:
  explicit AutoVacuumEntry(AutoVacuumFunction f) : fn(std::move(f)) {}
  AutoVacuumFunction fn;
};

// The state of the connection whose engine is calling a hook with db as the
// connection's engine handle; null when the instance serves no connection or
// db is not its handle, and the hook then answers neutrally.
ConnState* HookState(Z_env_instance_t* env, Ptr_t db) {
  ConnState* s = StateOf(env);
  if (s == nullptr) return nullptr;
  return s->handle != 0 && s->handle == db ? s : nullptr;
}

}  // namespace

}  // namespace internal

Error Conn::SetAuthorizer(AuthorizerFunction fn) {
  return internal::SetHook(*this, s_->authorizer, std::move(fn),
                           ENGINE(sqlite3_set_authorizer_host));
}

Error Conn::Trace(TraceEvent mask, TraceFunction fn) {
  if (!fn) mask = static_cast<TraceEvent>(0);
  return internal::SetHook(
      *this, s_->trace, std::move(fn), mask != 0,
      [&](Z_engine_instance_t* m, Ptr_t db) { return ENGINE(sqlite3_trace_host)(m, db, mask); });
}

Error Conn::WalHook(WalFunction fn) {
  return internal::SetHook(*this, s_->wal, std::move(fn), ENGINE(sqlite3_wal_hook_host));
}

Error Conn::AutoVacuumPages(AutoVacuumFunction fn) {
  if (s_->handle == 0) return ErrorCode::MISUSE;
  ORVAK_IN_USE(*s_, internal::InUseError());
  const Handle h =
      fn ? s_->wrp->AddHandle(std::make_unique<internal::AutoVacuumEntry>(std::move(fn))) : 0;
  const Res_t rc = ENGINE(sqlite3_autovacuum_pages_host)(s_->wrp->Module(), s_->handle, h);
  return internal::ErrorOf(*this, rc);
}

Error Conn::CommitHook(CommitFunction fn) {
  return internal::SetHook(*this, s_->commit, std::move(fn), ENGINE(sqlite3_commit_hook_host));
}

Error Conn::RollbackHook(RollbackFunction fn) {
  return internal::SetHook(*this, s_->rollback, std::move(fn), ENGINE(sqlite3_rollback_hook_host));
}

Error Conn::UpdateHook(UpdateFunction fn) {
  return internal::SetHook(*this, s_->update, std::move(fn), ENGINE(sqlite3_update_hook_host));
}

Error Conn::PreUpdateHook(PreUpdateFunction fn) {
  return internal::SetHook(*this, s_->preupdate, std::move(fn),
                           ENGINE(sqlite3_preupdate_hook_host));
}

Error Conn::BusyHandler(BusyFunction fn) {
  return internal::SetHook(*this, s_->busy, std::move(fn), ENGINE(sqlite3_busy_handler_host));
}

}  // namespace orvak

using orvak::internal::AtEdge;
using orvak::internal::CallHook;
using orvak::internal::ConnState;
using orvak::internal::HookState;
using orvak::internal::kMaxName;
using orvak::internal::WrapperOf;
using Env = Z_env_instance_t;

extern "C" {

u32 Z_envZ_host_authorizer(Env* env, u32 db, u32 action, u32 name3, u32 name4, u32 schema,
                           u32 inner) {
  return AtEdge([&]() -> u32 {
    ConnState* s = HookState(env, db);
    if (s == nullptr || !s->authorizer) return orvak::AUTH_OK;
    const orvak::internal::Memory& mem = WrapperOf(env).memory();
    auto str = [&](u32 p) { return p == 0 ? std::string_view() : mem.StringView(p, kMaxName); };
    // An authorizer that throws denies: failing closed is the only safe
    // reading of a check that did not finish.
    return static_cast<u32>(CallHook(orvak::AUTH_DENY, [&] {
      return s->authorizer(static_cast<orvak::AuthorizerActionCode>(action), str(name3), str(name4),
                           str(schema), str(inner));
    }));
  });
}

u32 Z_envZ_host_trace(Env* env, u32 evt, u32 db, u32 p, u32 x) {
  return AtEdge([&]() -> u32 {
    ConnState* s = HookState(env, db);
    if (s == nullptr || !s->trace) return 0;
    orvak::Conn* c = s->self;
    const orvak::internal::Memory& mem = WrapperOf(env).memory();
    const auto event = static_cast<orvak::TraceEvent>(evt);
    // The connection's own statements (those Exec and the _pragma values
    // run, and the engine's internal ones) have no Stmt: the Conn stands for
    // them.
    orvak::TraceSubject subject = c;
    orvak::TraceDetail detail;
    if (evt != orvak::TRACE_CLOSE) {
      for (orvak::Stmt* st : s->stmts)
        if (orvak::internal::ConnAccess::StmtHandle(*st) == p) {
          subject = st;
          break;
        }
      if (evt == orvak::TRACE_STMT) {
        // The engine's text of this one statement (or the "-- " comment of
        // a trigger or a nested statement), never the tail after it.
        detail = mem.StringView(x, orvak::internal::kMaxLength);
      } else if (evt == orvak::TRACE_PROFILE) {
        detail = static_cast<int64_t>(mem.Read64(x));
      }
    }
    CallHook(0, [&] {
      (void)s->trace(event, subject, detail);
      return 0;
    });
    return 0;
  });
}

u32 Z_envZ_host_wal_hook(Env* env, u32, u32 db, u32 schema, u32 pages) {
  return AtEdge([&]() -> u32 {
    ConnState* s = HookState(env, db);
    if (s == nullptr || !s->wal) return 0;
    orvak::Conn* c = s->self;
    const std::string_view name =
        WrapperOf(env).memory().StringView(schema, orvak::internal::kMaxName);
    const orvak::Error err = CallHook(orvak::Error(orvak::ErrorCode::ERROR),
                                      [&] { return s->wal(*c, name, static_cast<int>(pages)); });
    return static_cast<u32>(orvak::internal::errorCode(err, orvak::ErrorCode::ERROR).second);
  });
}

u32 Z_envZ_host_autovacuum_pages(Env* env, u32 app, u32 schema, u32 db_pages, u32 free_pages,
                                 u32 bytes_per_page) {
  return AtEdge([&]() -> u32 {
    orvak::internal::Wrapper& w = WrapperOf(env);
    using orvak::internal::AutoVacuumEntry;
    const auto& fn = orvak::internal::HandleAs<AutoVacuumEntry>(w.GetHandle(app)).fn;
    const std::string_view name = w.memory().StringView(schema, orvak::internal::kMaxName);
    // One that throws removes nothing: the database keeps its free pages.
    return CallHook(0u, [&] { return fn(name, db_pages, free_pages, bytes_per_page); });
  });
}

u32 Z_envZ_host_commit_hook(Env* env, u32 db) {
  return AtEdge([&]() -> u32 {
    ConnState* s = HookState(env, db);
    if (s == nullptr || !s->commit) return 0;
    // A commit hook that throws did not approve the commit.
    return CallHook(false, [&] { return s->commit(); }) ? 0 : 1;
  });
}

void Z_envZ_host_rollback_hook(Env* env, u32 db) {
  AtEdge([&] {
    ConnState* s = HookState(env, db);
    if (s == nullptr || !s->rollback) return;
    CallHook(0, [&] {
      s->rollback();
      return 0;
    });
  });
}

void Z_envZ_host_update_hook(Env* env, u32 db, u32 op, u32 schema, u32 table, u64 rowid) {
  AtEdge([&] {
    ConnState* s = HookState(env, db);
    if (s == nullptr || !s->update) return;
    const orvak::internal::Memory& mem = WrapperOf(env).memory();
    const std::string_view sc = mem.StringView(schema, kMaxName);
    const std::string_view tb = mem.StringView(table, kMaxName);
    CallHook(0, [&] {
      s->update(static_cast<orvak::AuthorizerActionCode>(op), sc, tb, static_cast<int64_t>(rowid));
      return 0;
    });
  });
}

void Z_envZ_host_preupdate_hook(Env* env, u32, u32 db, u32 op, u32 schema, u32 table, u64 old_rowid,
                                u64 new_rowid) {
  AtEdge([&] {
    ConnState* s = HookState(env, db);
    if (s == nullptr || !s->preupdate) return;
    const orvak::internal::Memory& mem = WrapperOf(env).memory();
    const orvak::PreUpdateData data = orvak::internal::HookAccess::PreUpdate(
        static_cast<orvak::AuthorizerActionCode>(op), mem.StringView(schema, kMaxName),
        mem.StringView(table, kMaxName), static_cast<int64_t>(old_rowid),
        static_cast<int64_t>(new_rowid));
    CallHook(0, [&] {
      s->preupdate(data);
      return 0;
    });
  });
}

u32 Z_envZ_host_busy_handler(Env* env, u32 db, u32 count) {
  return AtEdge([&]() -> u32 {
    ConnState* s = orvak::internal::HookState(env, db);
    if (s == nullptr || !s->busy || s->interrupt.Ended()) return 0;
    // A handler that throws gives up: the statement fails with BUSY.
    return orvak::internal::CallHook(false,
                                     [&] { return s->busy(s->interrupt, static_cast<int>(count)); })
               ? 1
               : 0;
  });
}

}  // extern "C"
