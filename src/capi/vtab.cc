// Virtual-table modules written in C (sqlite3_create_module), served
// through orvak's virtual tables (orvak/vtab.h).
//
// A C module becomes a module of the connection's orvak::Conn whose table
// objects (cTable) hold the C code's sqlite3_vtab and whose cursors (cCursor)
// hold its sqlite3_vtab_cursor; the engine is offered exactly the methods
// the C module has (its xCreate, xDestroy, xUpdate, xRename, transactions,
// savepoints, xIntegrity). A module without xCreate is eponymous only, as in
// SQLite, so table-valued functions work; one whose xCreate is its xConnect
// is created like any other but has no eponymous table. xFindFunction is not
// offered: the engine uses its ordinary functions.
//
// Planning: xBestIndex gets a sqlite3_index_info of its own in host memory,
// filled from the engine's (through orvak's IndexInfo) and copied back
// after the call; while it runs, sqlite3_vtab_collation, _in, _rhs_value
// and _distinct find the engine's record from it and ask the engine. xFilter,
// xUpdate and xColumn get sqlite3_value and sqlite3_context handles on the
// engine's own, so every value and result function works on them. A C
// method's zErrMsg (sqlite3_mprintf'd) is taken and freed after each call and
// becomes the statement's message with the method's result code.
//
// The module's pAux is destroyed (xDestroy of sqlite3_create_module_v2) when
// the engine has dropped the module and the last of its tables is released.
#include <cstdarg>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "capi/capi.h"
#include "driver/vtab/vtab_internal.h"
#include "orvak/detail/vtab_detail.h"

namespace orvak::capi {

namespace {

struct moduleData {
  const sqlite3_module* m = nullptr;
  void* aux = nullptr;
  void (*destroy)(void*) = nullptr;
  sqlite3* db = nullptr;
  moduleData() = default;
  moduleData(const moduleData&) = delete;
  moduleData& operator=(const moduleData&) = delete;
  ~moduleData() {
    if (destroy != nullptr) destroy(aux);
  }
};

// The planning request being answered on this thread, innermost last.
struct planning {
  sqlite3_index_info* host;
  Ptr_t engine;
  sqlite3* db;
  std::deque<sqlite3_value> values;  // sqlite3_vtab_rhs_value's
};
thread_local std::vector<planning*> plans;

planning* PlanOf(sqlite3_index_info* info) {
  for (auto it = plans.rbegin(); it != plans.rend(); ++it) {
    if ((*it)->host == info) return *it;
  }
  return nullptr;
}

// The error of a C method's result: its zErrMsg (taken and freed) with rc.
Error MethodError(int rc, sqlite3_vtab* v) {
  std::string msg;
  if (v != nullptr && v->zErrMsg != nullptr) {
    msg = v->zErrMsg;
    sqlite3_free(v->zErrMsg);
    v->zErrMsg = nullptr;
  }
  if (rc == SQLITE_OK) return {};
  if (msg.empty()) return static_cast<ExtendedErrorCode>(rc);
  return Error::Record({}, std::move(msg), {}, static_cast<Res_t>(rc));
}

// The C API's handles on values the driver hands a table.
class valueArgs {
 public:
  valueArgs(sqlite3* db, std::span<const Value> args) : values_(args.size()), ptrs_(args.size()) {
    for (size_t i = 0; i < args.size(); i++) {
      values_[i] = sqlite3_value{db->s->id, args[i].handle(), false};
      ptrs_[i] = &values_[i];
    }
  }
  int size() const { return static_cast<int>(ptrs_.size()); }
  sqlite3_value** data() { return ptrs_.data(); }

 private:
  std::vector<sqlite3_value> values_;
  std::vector<sqlite3_value*> ptrs_;
};

class cTable;

class cCursor final : public VTabCursor, public VTabCloser {
 public:
  cCursor(cTable* table, sqlite3_vtab_cursor* cur) : table_(table), cur_(cur) {}

  Error Filter(int idxNum, std::string_view idxStr, std::span<const Value> args) override;
  Error Next() override;
  bool Eof() override;
  Error Column(Context& ctx, int n) override;
  std::expected<int64_t, Error> RowID() override;
  Error Close() override;

 private:
  cTable* table_;
  sqlite3_vtab_cursor* cur_;
};

class cTable final : public VTab,
                     public VTabDestroyer,
                     public VTabUpdater,
                     public VTabRenamer,
                     public VTabChecker,
                     public VTabSavepointer,
                     public VTabCloser {
 public:
  cTable(std::shared_ptr<moduleData> md, sqlite3_vtab* v) : md_(std::move(md)), v_(v) {}

  const sqlite3_module& m() const { return *md_->m; }
  sqlite3* db() const { return md_->db; }
  sqlite3_vtab* v() const { return v_; }

  Error BestIndex(IndexInfo& info) override;

  std::expected<std::unique_ptr<VTabCursor>, Error> Open() override {
    sqlite3_vtab_cursor* cur = nullptr;
    const int rc = m().xOpen(v_, &cur);
    if (Error err = MethodError(rc, v_)) return std::unexpected(err);
    if (cur == nullptr) return std::unexpected(Error(ErrorCode::MISUSE));
    cur->pVtab = v_;
    return std::make_unique<cCursor>(this, cur);
  }

  Error Destroy() override {
    const int rc = m().xDestroy(v_);
    if (rc == SQLITE_OK) {
      gone_ = true;
      return {};
    }
    return MethodError(rc, v_);
  }

  std::expected<int64_t, Error> Update(std::span<const Value> args) override {
    valueArgs argv(db(), args);
    sqlite3_int64 rowid = 0;
    const int rc = m().xUpdate(v_, argv.size(), argv.data(), &rowid);
    if (Error err = MethodError(rc, v_)) return std::unexpected(err);
    return rowid;
  }

  Error Rename(std::string_view newName) override {
    const std::string name(newName);
    return MethodError(m().xRename(v_, name.c_str()), v_);
  }

  Error Integrity(std::string_view schema, std::string_view table, int flags) override {
    const std::string s(schema), t(table);
    char* finding = nullptr;
    const int rc = m().xIntegrity(v_, s.c_str(), t.c_str(), flags, &finding);
    std::string text = finding != nullptr ? finding : "";
    sqlite3_free(finding);
    if (rc != SQLITE_OK) return MethodError(rc, v_);
    if (!text.empty()) return Error::String(std::move(text));
    return {};
  }

  Error Begin() override { return Call(m().xBegin); }
  Error Sync() override { return Call(m().xSync); }
  Error Commit() override { return Call(m().xCommit); }
  Error Rollback() override { return Call(m().xRollback); }
  Error Savepoint(int id) override { return Call(m().xSavepoint, id); }
  Error Release(int id) override { return Call(m().xRelease, id); }
  Error RollbackTo(int id) override { return Call(m().xRollbackTo, id); }

  Error Close() override {
    if (gone_) return {};
    gone_ = true;
    return MethodError(m().xDisconnect(v_), nullptr);
  }

 private:
  // A transaction method, which the C module may leave out: then there is
  // nothing to do.
  template <typename... A>
  Error Call(int (*method)(sqlite3_vtab*, A...), A... args) {
    if (method == nullptr) return {};
    return MethodError(method(v_, args...), v_);
  }

  std::shared_ptr<moduleData> md_;
  sqlite3_vtab* v_;
  bool gone_ = false;  // destroyed or disconnected
};

Error cTable::BestIndex(IndexInfo& info) {
  const size_t nc = info.Constraint.size(), no = info.OrderBy.size();
  std::vector<sqlite3_index_info::sqlite3_index_constraint> cons(nc);
  std::vector<sqlite3_index_info::sqlite3_index_orderby> order(no);
  std::vector<sqlite3_index_info::sqlite3_index_constraint_usage> usage(nc);
  for (size_t i = 0; i < nc; i++) {
    cons[i].iColumn = info.Constraint[i].Column;
    cons[i].op = static_cast<unsigned char>(info.Constraint[i].Op);
    cons[i].usable = info.Constraint[i].Usable ? 1 : 0;
  }
  for (size_t i = 0; i < no; i++) {
    order[i].iColumn = info.OrderBy[i].Column;
    order[i].desc = info.OrderBy[i].Desc ? 1 : 0;
  }
  sqlite3_index_info h{};
  h.nConstraint = static_cast<int>(nc);
  h.aConstraint = cons.data();
  h.nOrderBy = static_cast<int>(no);
  h.aOrderBy = order.data();
  h.aConstraintUsage = usage.data();
  h.estimatedCost = info.EstimatedCost;
  h.estimatedRows = info.EstimatedRows;
  h.colUsed = info.ColumnsUsed;

  planning plan{&h, internal::IndexInfoAccess::Handle(info), db(), {}};
  plans.push_back(&plan);
  const int rc = m().xBestIndex(v_, &h);
  plans.pop_back();

  for (size_t i = 0; i < nc; i++) {
    info.ConstraintUsage[i].ArgvIndex = usage[i].argvIndex;
    info.ConstraintUsage[i].Omit = usage[i].omit != 0;
  }
  info.IdxNum = h.idxNum;
  info.IdxStr = h.idxStr != nullptr ? h.idxStr : "";
  if (h.needToFreeIdxStr) sqlite3_free(h.idxStr);
  info.OrderByConsumed = h.orderByConsumed != 0;
  info.EstimatedCost = h.estimatedCost;
  info.EstimatedRows = h.estimatedRows;
  info.IdxFlags = static_cast<IndexScanFlag>(h.idxFlags);
  // SQLite's rule: CONSTRAINT rejects this combination of constraints only.
  if (rc == SQLITE_CONSTRAINT) {
    (void)MethodError(SQLITE_OK, v_);
    return ErrorCode::CONSTRAINT;
  }
  return MethodError(rc, v_);
}

Error cCursor::Filter(int idxNum, std::string_view idxStr, std::span<const Value> args) {
  valueArgs argv(table_->db(), args);
  // The engine's idxStr is NUL-terminated where the view ends.
  const char* z = idxStr.empty() ? nullptr : idxStr.data();
  return MethodError(table_->m().xFilter(cur_, idxNum, z, argv.size(), argv.data()), table_->v());
}

Error cCursor::Next() { return MethodError(table_->m().xNext(cur_), table_->v()); }

bool cCursor::Eof() { return table_->m().xEof(cur_) != 0; }

Error cCursor::Column(Context& ctx, int n) {
  sqlite3_context c{};
  c.db = table_->db();
  c.addr = ctx.handle();
  return MethodError(table_->m().xColumn(cur_, &c, n), table_->v());
}

std::expected<int64_t, Error> cCursor::RowID() {
  sqlite3_int64 rowid = 0;
  if (Error err = MethodError(table_->m().xRowid(cur_, &rowid), table_->v()))
    return std::unexpected(err);
  return rowid;
}

Error cCursor::Close() {
  sqlite3_vtab_cursor* cur = cur_;
  cur_ = nullptr;
  return MethodError(table_->m().xClose(cur), nullptr);
}

VTabConstructor<VTab> Constructor(std::shared_ptr<moduleData> md, bool create) {
  return
      [md = std::move(md), create](
          Conn&, std::string_view module, std::string_view schema, std::string_view table,
          std::span<const std::string_view> args) -> std::expected<std::unique_ptr<VTab>, Error> {
        // The views are of the engine's NUL-terminated strings.
        std::vector<const char*> argv{module.data(), schema.data(), table.data()};
        for (std::string_view a : args) argv.push_back(a.data());
        sqlite3_vtab* v = nullptr;
        char* err = nullptr;
        auto ctor = create ? md->m->xCreate : md->m->xConnect;
        const int rc = ctor(md->db, md->aux, static_cast<int>(argv.size()), argv.data(), &v, &err);
        std::string msg = err != nullptr ? err : "";
        sqlite3_free(err);
        if (rc != SQLITE_OK) {
          if (msg.empty()) return std::unexpected(Error(static_cast<ExtendedErrorCode>(rc)));
          return std::unexpected(Error::Record({}, std::move(msg), {}, static_cast<Res_t>(rc)));
        }
        if (v == nullptr) return std::unexpected(Error(ErrorCode::MISUSE));
        v->pModule = md->m;
        return std::make_unique<cTable>(md, v);
      };
}

int CreateModule(sqlite3* db, const char* name, const sqlite3_module* m, void* aux,
                 void (*destroy)(void*)) {
  if (!Usable(db) || name == nullptr) {
    if (destroy != nullptr) destroy(aux);
    return SQLITE_MISUSE;
  }
  return Call(db, [&] {
    if (m == nullptr) {
      if (destroy != nullptr) destroy(aux);
      return Rc(db, detail::CreateModule(*db->conn, name, 0, nullptr, nullptr));
    }
    // Released, with it aux, once the engine drops the module and every
    // table is gone; also when the registration fails.
    auto md = std::make_shared<moduleData>();
    md->m = m;
    md->aux = aux;
    md->destroy = destroy;
    md->db = db;
    uint32_t caps = 0;
    if (m->xCreate != nullptr) caps |= detail::kVTabCreate;
    if (m->xDestroy != nullptr) caps |= detail::kVTabDestroy;
    if (m->xUpdate != nullptr) caps |= detail::kVTabUpdate;
    if (m->xRename != nullptr) caps |= detail::kVTabRename;
    if (m->xBegin != nullptr || m->xSync != nullptr || m->xCommit != nullptr ||
        m->xRollback != nullptr)
      caps |= detail::kVTabTxn;
    if (m->iVersion >= 2 &&
        (m->xSavepoint != nullptr || m->xRelease != nullptr || m->xRollbackTo != nullptr))
      caps |= detail::kVTabSavepoint;
    if (m->iVersion >= 4 && m->xIntegrity != nullptr) caps |= detail::kVTabIntegrity;
    VTabConstructor<VTab> create = m->xCreate != nullptr ? Constructor(md, true) : nullptr;
    return Rc(db, detail::CreateModule(*db->conn, name, caps, std::move(create),
                                       Constructor(std::move(md), false)));
  });
}

}  // namespace

}  // namespace orvak::capi

using orvak::capi::Call;
using orvak::capi::HandleOf;
using orvak::capi::ModuleOf;

extern "C" {

int sqlite3_create_module(sqlite3* db, const char* zName, const sqlite3_module* p, void* pAux) {
  return orvak::capi::CreateModule(db, zName, p, pAux, nullptr);
}

int sqlite3_create_module_v2(sqlite3* db, const char* zName, const sqlite3_module* p, void* pAux,
                             void (*xDestroy)(void*)) {
  return orvak::capi::CreateModule(db, zName, p, pAux, xDestroy);
}

int sqlite3_drop_modules(sqlite3* db, const char** azKeep) {
  return Call(db, [&] {
    const orvak::internal::InUse use(db->s->use);
    if (use.refused()) return orvak::capi::CodeOf(db, orvak::internal::InUseError());
    orvak::internal::Arena& a = db->s->arena;
    auto mark = a.Take();
    orvak::internal::Memory& mem = orvak::capi::MemoryOf(db);
    orvak::internal::Ptr_t keep = 0;
    if (azKeep != nullptr) {
      size_t n = 0;
      while (azKeep[n] != nullptr) n++;
      keep = a.New(static_cast<int32_t>(4 * (n + 1)));
      for (size_t i = 0; i < n; i++)
        mem.Write32(keep + static_cast<uint32_t>(4 * i), a.String(azKeep[i]));
      mem.Write32(keep + static_cast<uint32_t>(4 * n), 0);
    }
    return orvak::capi::Masked(
        db, static_cast<int>(ENGINE(sqlite3_drop_modules)(ModuleOf(db), HandleOf(db), keep)));
  });
}

int sqlite3_declare_vtab(sqlite3* db, const char* zSQL) {
  if (zSQL == nullptr) return SQLITE_MISUSE;
  return Call(db, [&] { return orvak::capi::Rc(db, db->conn->DeclareVTab(zSQL)); });
}

int sqlite3_vtab_config(sqlite3* db, int op, ...) {
  va_list ap;
  va_start(ap, op);
  const int arg = op == SQLITE_VTAB_CONSTRAINT_SUPPORT ? va_arg(ap, int) : 0;
  va_end(ap);
  if (op < SQLITE_VTAB_CONSTRAINT_SUPPORT || op > SQLITE_VTAB_USES_ALL_SCHEMAS)
    return SQLITE_MISUSE;
  return Call(db, [&] {
    return orvak::capi::Rc(db, db->conn->VTabConfig(static_cast<orvak::VTabConfigOption>(op), arg));
  });
}

int sqlite3_vtab_on_conflict(sqlite3* db) {
  return orvak::capi::Query(db, static_cast<int>(SQLITE_ABORT),
                            [&] { return static_cast<int>(db->conn->VTabOnConflict()); });
}

int sqlite3_vtab_nochange(sqlite3_context* ctx) {
  if (ctx == nullptr || ctx->db == nullptr || ctx->db->s == nullptr) return 0;
  return static_cast<int>(ENGINE(sqlite3_vtab_nochange)(ModuleOf(ctx->db), ctx->addr));
}

const char* sqlite3_vtab_collation(sqlite3_index_info* info, int i) {
  orvak::capi::planning* p = orvak::capi::PlanOf(info);
  if (p == nullptr) return nullptr;
  return orvak::capi::TextAt(
      p->db, ENGINE(sqlite3_vtab_collation)(ModuleOf(p->db), p->engine, static_cast<uint32_t>(i)));
}

int sqlite3_vtab_distinct(sqlite3_index_info* info) {
  orvak::capi::planning* p = orvak::capi::PlanOf(info);
  if (p == nullptr) return 0;
  return static_cast<int>(ENGINE(sqlite3_vtab_distinct)(ModuleOf(p->db), p->engine));
}

int sqlite3_vtab_in(sqlite3_index_info* info, int i, int bHandle) {
  orvak::capi::planning* p = orvak::capi::PlanOf(info);
  if (p == nullptr) return 0;
  return static_cast<int>(ENGINE(sqlite3_vtab_in)(
      ModuleOf(p->db), p->engine, static_cast<uint32_t>(i), static_cast<uint32_t>(bHandle)));
}

int sqlite3_vtab_rhs_value(sqlite3_index_info* info, int i, sqlite3_value** ppVal) {
  if (ppVal == nullptr) return SQLITE_MISUSE;
  *ppVal = nullptr;
  orvak::capi::planning* p = orvak::capi::PlanOf(info);
  if (p == nullptr) return SQLITE_MISUSE;
  sqlite3* db = p->db;
  orvak::internal::Arena& a = db->s->arena;
  auto mark = a.Take();
  const orvak::internal::Ptr_t cell = a.New(4);
  orvak::capi::MemoryOf(db).Write32(cell, 0);
  const int rc = static_cast<int>(
      ENGINE(sqlite3_vtab_rhs_value)(ModuleOf(db), p->engine, static_cast<uint32_t>(i), cell));
  if (const orvak::internal::Ptr_t v = orvak::capi::MemoryOf(db).Read32(cell); v != 0) {
    *ppVal = &p->values.emplace_back(sqlite3_value{db->s->id, v, false});
  }
  return rc;
}

}  // extern "C"

namespace {

// sqlite3_vtab_in_first and _next: the value the engine gives, valid until
// the next call on this thread, as a loop over the list uses it.
int InValue(sqlite3_value* list, sqlite3_value** out, bool first) {
  if (out == nullptr) return SQLITE_MISUSE;
  *out = nullptr;
  if (list == nullptr || list->addr == 0) return SQLITE_MISUSE;
  orvak::internal::ConnState* s = orvak::internal::LiveConn(list->conn);
  if (s == nullptr || s->wrp == nullptr) return SQLITE_MISUSE;
  orvak::internal::Arena& a = s->arena;
  auto mark = a.Take();
  const orvak::internal::Ptr_t cell = a.New(4);
  s->wrp->memory().Write32(cell, 0);
  Z_engine_instance_t* m = s->wrp->Module();
  const int rc = static_cast<int>(first ? ENGINE(sqlite3_vtab_in_first)(m, list->addr, cell)
                                        : ENGINE(sqlite3_vtab_in_next)(m, list->addr, cell));
  thread_local sqlite3_value value;
  if (const orvak::internal::Ptr_t v = s->wrp->memory().Read32(cell); v != 0) {
    value = sqlite3_value{list->conn, v, false};
    *out = &value;
  }
  return rc;
}

}  // namespace

extern "C" {

int sqlite3_vtab_in_first(sqlite3_value* pVal, sqlite3_value** ppOut) {
  return InValue(pVal, ppOut, true);
}
int sqlite3_vtab_in_next(sqlite3_value* pVal, sqlite3_value** ppOut) {
  return InValue(pVal, ppOut, false);
}

}  // extern "C"
