// Virtual tables: module registration, the handle cells of the engine's
// records, error placement, and the engine callbacks for tables. Cursors are
// in vtab_cursor.cc, the planning exchange in vtab_index.cc.
//
// A registration puts the module's constructor pair in the handle table and
// asks the glue (glue_vtab.c) for a module record offering exactly the
// methods the table type can serve. The engine's table and cursor records
// carry the handle of their host object in the 4 bytes before the address
// SQLite passes around, so every callback finds its object with one read.
//
// Errors travel back as result codes. Their messages go where SQLite reads
// them: the constructor's and the integrity check's *pzErr, or the table's
// zErrMsg, which SQLite copies into the statement's error and frees. A
// message replaces one already there, which is freed first.
#include <string>
#include <string_view>
#include <vector>

#include "driver/vtab/vtab_internal.h"
#include "engine/sqlite_abi.h"

namespace orvak {

using internal::ConnAccess;
using internal::ConnState;
using internal::Handle;
using internal::Ptr_t;
using internal::Wrapper;

namespace internal {

// The capabilities a registration passes to the glue.
static_assert(detail::kVTabCreate == ORVAK_VTAB_CAP_CREATE &&
              detail::kVTabDestroy == ORVAK_VTAB_CAP_DESTROY &&
              detail::kVTabUpdate == ORVAK_VTAB_CAP_UPDATE &&
              detail::kVTabRename == ORVAK_VTAB_CAP_RENAME &&
              detail::kVTabOverload == ORVAK_VTAB_CAP_OVERLOAD &&
              detail::kVTabIntegrity == ORVAK_VTAB_CAP_INTEGRITY &&
              detail::kVTabTxn == ORVAK_VTAB_CAP_TXN &&
              detail::kVTabSavepoint == ORVAK_VTAB_CAP_SAVEPOINT);

HandleObject* vtabGetHandle(Wrapper& w, Ptr_t address) {
  if (address <= ORVAK_RECORD_HANDLE) Fault(kNilPointer);
  return w.GetHandle(w.memory().Read32(address - ORVAK_RECORD_HANDLE));
}

void vtabPutHandle(Wrapper& w, Ptr_t cell, std::unique_ptr<HandleObject> obj) {
  if (obj == nullptr) Fault(kNilPointer);
  const Handle h = w.AddHandle(std::move(obj));
  const Ptr_t record = w.memory().Read32(cell);
  if (record <= ORVAK_RECORD_HANDLE) Fault(kNilPointer);
  w.memory().Write32(record - ORVAK_RECORD_HANDLE, h);
}

Error vtabDelHandle(Wrapper& w, Ptr_t address) {
  if (address <= ORVAK_RECORD_HANDLE) Fault(kNilPointer);
  const Handle h = w.memory().Read32(address - ORVAK_RECORD_HANDLE);
  w.memory().Write32(address - ORVAK_RECORD_HANDLE, 0);
  return w.DelHandle(h);
}

Res_t vtabError(Wrapper& w, Ptr_t address, ErrorPlace place, const Error& err, ErrorCode def) {
  const auto [msg, code] = errorCode(err, def);
  if (address == 0 || msg.empty()) return code;
  if (w.owner() == nullptr) Fault(AssertErr());
  Memory& mem = w.memory();
  Ptr_t cell = address;
  if (place == ErrorPlace::kVTab) cell = address + ORVAK_VTAB_ERRMSG;
  if (place == ErrorPlace::kCursor)
    cell = mem.Read32(address + ORVAK_CURSOR_VTAB) + ORVAK_VTAB_ERRMSG;
  w.Free(mem.Read32(cell));
  mem.Write32(cell, w.NewString(msg));
  return code;
}

ConnState& vtabState(Z_env_instance_t* env) {
  ConnState* s = StateOf(env);
  if (s == nullptr) Fault(AssertErr());
  return *s;
}

namespace {

// vtabConstruct: runs the module's create or connect constructor for the
// engine's argv (module, schema, table, then the module arguments).
Res_t vtabConstruct(Z_env_instance_t* env, bool create, Ptr_t mod, int32_t argc, Ptr_t argv,
                    Ptr_t vtab, Ptr_t pzErr) {
  Conn& c = vtabConn(env);
  Wrapper& w = WrapperOf(env);
  const VTabConstructor<VTab>& ctor = vtabEntry<ModuleEntry>(w, mod).ctors[create ? 0 : 1];
  Check(argc >= 3 && static_cast<bool>(ctor));
  // Views of the engine's strings: the memory never moves, and the engine
  // keeps them for the whole call.
  std::vector<std::string_view> args(static_cast<size_t>(argc));
  for (size_t i = 0; i < args.size(); i++)
    args[i] =
        w.memory().StringView(w.memory().Read32(argv + static_cast<Ptr_t>(4 * i)), kMaxLength);
  std::unique_ptr<VTab> table;
  Error err = vtabCall([&]() -> Error {
    auto t = ctor(c, args[0], args[1], args[2], std::span(args).subspan(3));
    if (!t) return t.error();
    if (*t == nullptr) Fault(kNilPointer);
    table = std::move(*t);
    return {};
  });
  if (!err) vtabPutHandle(w, vtab, std::make_unique<TableEntry>(std::move(table)));
  return vtabError(w, pzErr, ErrorPlace::kPtr, err, ErrorCode::ERROR);
}

// The table behind vtab with the capability that cap picks, which the
// registration promised the engine.
template <typename Cap>
Cap& Capability(Wrapper& w, Ptr_t vtab, Cap* TableEntry::*cap) {
  Cap* c = vtabEntry<TableEntry>(w, vtab).*cap;
  if (c == nullptr) Fault(AssertErr());
  return *c;
}

// Releases a table: the functions it handed out, then its handle (closing
// the object when it can be closed).
Error ReleaseTable(Wrapper& w, Ptr_t vtab) {
  std::vector<Handle> funcs = std::move(vtabEntry<TableEntry>(w, vtab).funcs);
  Error err = vtabDelHandle(w, vtab);
  for (Handle h : funcs) (void)w.DelHandle(h);
  return err;
}

template <typename F>
u32 TableCall(Z_env_instance_t* env, Ptr_t vtab, F&& op) {
  return AtEdge([&]() -> u32 {
    Wrapper& w = WrapperOf(env);
    const Error err = vtabCall([&] { return op(w); });
    return static_cast<u32>(vtabError(w, vtab, ErrorPlace::kVTab, err, ErrorCode::ERROR));
  });
}

}  // namespace

}  // namespace internal

Error detail::CreateModule(Conn& c, std::string_view name, uint32_t caps,
                           VTabConstructor<VTab> create, VTabConstructor<VTab> connect) {
  ConnState& s = ConnAccess::State(c);
  if (s.handle == 0) return ErrorCode::MISUSE;
  ORVAK_IN_USE(s, internal::InUseError());
  if (name.empty() || name.find('\0') != std::string_view::npos)
    return Error::Wrap("sqlite3: invalid module name: \"" + std::string(name) + "\"",
                       ErrorCode::MISUSE);
  if (!connect && create)
    return Error::Wrap("sqlite3: module \"" + std::string(name) + "\" has no connect constructor",
                       ErrorCode::MISUSE);
  auto mark = s.arena.Take();
  const Ptr_t text = s.arena.String(name);
  Handle h = 0;
  if (connect)
    h = s.wrp->AddHandle(
        std::make_unique<internal::ModuleEntry>(std::move(create), std::move(connect)));
  // The engine owns the handle from here on, and releases it through
  // host_destroy also when the registration fails.
  const Res_t rc = ENGINE(sqlite3_create_module_host)(s.wrp->Module(), s.handle, text, h, caps);
  return internal::ErrorOf(c, rc);
}

Error Conn::DeclareVTab(std::string_view sql) {
  if (s_->handle == 0) return ErrorCode::MISUSE;
  ORVAK_IN_USE(*s_, internal::InUseError());
  auto mark = s_->arena.Take();
  const Ptr_t text = s_->arena.String(sql);
  return internal::ErrorOf(*this, ENGINE(sqlite3_declare_vtab)(s_->wrp->Module(), s_->handle, text),
                           sql);
}

Error Conn::VTabConfig(VTabConfigOption op, int arg) {
  if (s_->handle == 0) return ErrorCode::MISUSE;
  ORVAK_IN_USE(*s_, internal::InUseError());
  const Res_t rc = ENGINE(sqlite3_vtab_config_host)(s_->wrp->Module(), s_->handle, op,
                                                    static_cast<uint32_t>(arg));
  return internal::ErrorOf(*this, rc);
}

VTabConflictMode Conn::VTabOnConflict() const {
  if (s_->handle == 0) return VTAB_ABORT;
  ORVAK_IN_USE(*s_, VTAB_ABORT);
  return static_cast<VTabConflictMode>(
      ENGINE(sqlite3_vtab_on_conflict)(s_->wrp->Module(), s_->handle));
}

}  // namespace orvak

namespace in = orvak::internal;
using Env = Z_env_instance_t;
using orvak::Error;

extern "C" {

u32 Z_envZ_host_vtab_create(Env* env, u32 mod, u32 argc, u32 argv, u32 vtab, u32 pzErr) {
  return in::AtEdge([&] {
    return static_cast<u32>(
        in::vtabConstruct(env, true, mod, static_cast<int32_t>(argc), argv, vtab, pzErr));
  });
}

u32 Z_envZ_host_vtab_connect(Env* env, u32 mod, u32 argc, u32 argv, u32 vtab, u32 pzErr) {
  return in::AtEdge([&] {
    return static_cast<u32>(
        in::vtabConstruct(env, false, mod, static_cast<int32_t>(argc), argv, vtab, pzErr));
  });
}

// Disconnect, destroy and cursor close report a code only: SQLite has no
// place for their messages.
u32 Z_envZ_host_vtab_disconnect(Env* env, u32 vtab) {
  return in::AtEdge([&] {
    in::Wrapper& w = in::WrapperOf(env);
    return static_cast<u32>(in::vtabError(w, 0, in::ErrorPlace::kPtr, in::ReleaseTable(w, vtab),
                                          orvak::ErrorCode::ERROR));
  });
}

// SQLite keeps a table whose xDestroy failed: the DROP TABLE fails, the
// table stays in the schema, and its sqlite3_vtab is used again later (and
// finally disconnected). So a failing Destroy leaves the table object and
// its record in place and only reports its code. Once Destroy has succeeded
// the table is gone for the engine, which must hear SQLITE_OK or it would go
// on using the released record; an error of Close is then dropped, as on a
// disconnect.
u32 Z_envZ_host_vtab_destroy(Env* env, u32 vtab) {
  return in::AtEdge([&] {
    in::Wrapper& w = in::WrapperOf(env);
    orvak::VTabDestroyer& d = in::Capability(w, vtab, &in::TableEntry::destroyer);
    if (const Error err = in::vtabCall([&] { return d.Destroy(); }))
      return static_cast<u32>(
          in::vtabError(w, 0, in::ErrorPlace::kPtr, err, orvak::ErrorCode::ERROR));
    (void)in::ReleaseTable(w, vtab);
    return u32{0};
  });
}

u32 Z_envZ_host_vtab_update(Env* env, u32 vtab, u32 n, u32 args, u32 rowid) {
  return in::TableCall(env, vtab, [&](in::Wrapper& w) -> Error {
    const in::ArgList list(in::vtabState(env), w, static_cast<int32_t>(n), args);
    auto r = in::Capability(w, vtab, &in::TableEntry::updater).Update(list.span());
    if (!r) return r.error();
    w.memory().Write64(rowid, static_cast<uint64_t>(*r));
    return {};
  });
}

u32 Z_envZ_host_vtab_rename(Env* env, u32 vtab, u32 name) {
  return in::TableCall(env, vtab, [&](in::Wrapper& w) {
    const std::string_view text = w.memory().StringView(name, in::kMaxName);
    return in::Capability(w, vtab, &in::TableEntry::renamer).Rename(text);
  });
}

// The function handed to the engine lives as long as the table object: the
// engine may call it from any statement it prepared while the table was
// connected, and each such statement holds the table connected until it is
// finalized, so releasing the function at disconnect (or drop) never pulls
// it from under a statement. Statements that fail to prepare leave their
// functions to that release too; the table keeps one entry per request.
u32 Z_envZ_host_vtab_find_function(Env* env, u32 vtab, u32 n, u32 name, u32 cell) {
  return in::AtEdge([&]() -> u32 {
    in::Wrapper& w = in::WrapperOf(env);
    const std::string_view text = w.memory().StringView(name, in::kMaxName);
    in::TableEntry& t = in::vtabEntry<in::TableEntry>(w, vtab);
    orvak::VTabOverloader& o = in::Capability(w, vtab, &in::TableEntry::overloader);
    std::pair<orvak::ScalarFunction, orvak::IndexConstraintOp> r{};
    // A lookup cannot fail; one that throws keeps the ordinary function.
    const Error err = in::vtabCall([&] {
      r = o.FindFunction(static_cast<int32_t>(n), text);
      return Error();
    });
    if (err || r.second == 0 || !r.first) return 0;
    const in::Handle h = in::AddScalarFunction(w, std::move(r.first));
    t.funcs.push_back(h);
    w.memory().Write32(cell, h);
    return r.second;
  });
}

u32 Z_envZ_host_vtab_integrity(Env* env, u32 vtab, u32 schema, u32 table, u32 flags, u32 pzErr) {
  return in::AtEdge([&] {
    in::Wrapper& w = in::WrapperOf(env);
    const std::string_view s = w.memory().StringView(schema, in::kMaxName);
    const std::string_view t = w.memory().StringView(table, in::kMaxName);
    orvak::VTabChecker& ck = in::Capability(w, vtab, &in::TableEntry::checker);
    const Error err = in::vtabCall([&] { return ck.Integrity(s, t, static_cast<int>(flags)); });
    // A plain error is a finding, reported through *pzErr with SQLITE_OK.
    return static_cast<u32>(
        in::vtabError(w, pzErr, in::ErrorPlace::kPtr, err, static_cast<orvak::ErrorCode>(0)));
  });
}

u32 Z_envZ_host_vtab_begin(Env* env, u32 vtab) {
  return in::TableCall(env, vtab, [&](in::Wrapper& w) {
    return in::Capability(w, vtab, &in::TableEntry::txn).Begin();
  });
}

u32 Z_envZ_host_vtab_sync(Env* env, u32 vtab) {
  return in::TableCall(env, vtab, [&](in::Wrapper& w) {
    return in::Capability(w, vtab, &in::TableEntry::txn).Sync();
  });
}

u32 Z_envZ_host_vtab_commit(Env* env, u32 vtab) {
  return in::TableCall(env, vtab, [&](in::Wrapper& w) {
    return in::Capability(w, vtab, &in::TableEntry::txn).Commit();
  });
}

u32 Z_envZ_host_vtab_rollback(Env* env, u32 vtab) {
  return in::TableCall(env, vtab, [&](in::Wrapper& w) {
    return in::Capability(w, vtab, &in::TableEntry::txn).Rollback();
  });
}

u32 Z_envZ_host_vtab_savepoint(Env* env, u32 vtab, u32 id) {
  return in::TableCall(env, vtab, [&](in::Wrapper& w) {
    return in::Capability(w, vtab, &in::TableEntry::savepointer)
        .Savepoint(static_cast<int32_t>(id));
  });
}

u32 Z_envZ_host_vtab_release(Env* env, u32 vtab, u32 id) {
  return in::TableCall(env, vtab, [&](in::Wrapper& w) {
    return in::Capability(w, vtab, &in::TableEntry::savepointer).Release(static_cast<int32_t>(id));
  });
}

u32 Z_envZ_host_vtab_rollback_to(Env* env, u32 vtab, u32 id) {
  return in::TableCall(env, vtab, [&](in::Wrapper& w) {
    return in::Capability(w, vtab, &in::TableEntry::savepointer)
        .RollbackTo(static_cast<int32_t>(id));
  });
}

}  // extern "C"
