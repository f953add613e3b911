// The connection's commit, rollback, update and pre-update hooks.
#include <utility>

#include "base/limits.h"
#include "conn_state.h"
#include "func_internal.h"
#include "orvak/conn.h"
#include "orvak/hooks.h"

namespace orvak {

namespace internal {

// Makes the records that the pre-update hook receives.
struct HookAccess {
  static PreUpdateData PreUpdate(Conn* c, AuthorizerActionCode op, std::string_view schema,
                                 std::string_view table, int64_t old_rowid, int64_t new_rowid) {
    return PreUpdateData(c, op, schema, table, old_rowid, new_rowid);
  }
};

namespace {

// Fills or empties slot and tells the engine; the slot is filled before the
// engine can call it and emptied only after it no longer does.
template <typename F>
Error SetHook(Conn& c, F& slot, F fn, void (*engine)(Z_engine_instance_t*, u32, u32)) {
  ConnState& s = ConnAccess::State(c);
  if (s.handle == 0) return ErrorCode::MISUSE;
  // Read before the move below, since fn's state is not to be relied on once moved from.
  const bool enable = static_cast<bool>(fn);
  if (enable) slot = std::move(fn);
  // The engine gets only an on or off flag; its calls come back through the Z_envZ_host_ functions
  // below, which find the function in ConnState.
  engine(s.wrp->Module(), s.handle, enable ? 1 : 0);
  if (!enable) slot = nullptr;
  return {};
}

}  // namespace
}  // namespace internal

// An empty fn removes the hook; a new one replaces the one before it. The same holds for the three
// setters below.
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

}  // namespace orvak

using orvak::internal::AtEdge;
using orvak::internal::CallHook;
using orvak::internal::ConnState;
using orvak::internal::HookState;
using orvak::internal::kMaxName;
using orvak::internal::WrapperOf;
using Env = Z_env_instance_t;

extern "C" {

u32 Z_envZ_host_commit_hook(Env* env, u32 db) {
  return AtEdge([&]() -> u32 {
    ConnState* s = HookState(env, db);
    // 0 lets the commit go on, so a connection without a hook commits as usual.
    if (s == nullptr || !s->commit) return 0;
    // A commit hook that throws did not approve the commit.
    return CallHook(false, [&] { return s->commit(); }) ? 0 : 1;
  });
}

void Z_envZ_host_rollback_hook(Env* env, u32 db) {
  AtEdge([&] {
    ConnState* s = HookState(env, db);
    if (s == nullptr || !s->rollback) return;
    // The hook's result is not used, so the lambda's 0 and the fallback 0 are just something for
    // CallHook to carry, and are dropped.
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
    // schema and table are addresses in the module's memory; the views do not own the names, so a
    // hook that keeps one has to copy it.
    const std::string_view sc = mem.StringView(schema, kMaxName);
    const std::string_view tb = mem.StringView(table, kMaxName);
    CallHook(0, [&] {
      // The rowid arrives as unsigned bits and is read as signed: 0xFFFFFFFFFFFFFFFF becomes -1.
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
        orvak::internal::ConnOf(env), static_cast<orvak::AuthorizerActionCode>(op),
        mem.StringView(schema, kMaxName), mem.StringView(table, kMaxName),
        static_cast<int64_t>(old_rowid), static_cast<int64_t>(new_rowid));
    CallHook(0, [&] {
      s->preupdate(data);
      return 0;
    });
  });
}

}  // extern "C"
