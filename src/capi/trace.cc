// Tracing: sqlite3_trace_v2, and the legacy sqlite3_trace and sqlite3_profile
// that the engine (built without SQLite's deprecated interfaces) serves
// through trace_v2's events, as SQLite itself derives them.
//
// sqlite3_trace and sqlite3_trace_v2 share SQLite's one slot, each replacing
// the other; sqlite3_profile has its own. The engine traces with the union of
// the events they want. A statement's events name its sqlite3_stmt; the
// statements the engine runs on its own (an extension's, say) have none and
// are not reported.
#include <cstring>
#include <variant>

#include "capi/callbacks.h"
#include "capi/capi.h"
#include "orvak/hooks.h"

namespace orvak::capi {

namespace {

sqlite3_stmt* StmtOf(sqlite3* db, const TraceSubject& subject) {
  Stmt* const* s = std::get_if<Stmt*>(&subject);
  if (s == nullptr) return nullptr;
  for (sqlite3_stmt* p = db->stmts; p != nullptr; p = p->next)
    if (p->s.get() == *s) return p;
  return nullptr;
}

// What SQLite hands the legacy callback: the statement's SQL with its
// parameters expanded; a trigger's comment, or a nested statement's text,
// as trace_v2 has them.
void Legacy(const Callbacks& cb, sqlite3_stmt* p, const char* text) {
  const char* sql = sqlite3_sql(p);
  if (sql == nullptr || std::strcmp(sql, text) != 0) {
    cb.trace_legacy(cb.trace_arg, text);
    return;
  }
  char* expanded = sqlite3_expanded_sql(p);
  cb.trace_legacy(cb.trace_arg, expanded != nullptr ? expanded : text);
  sqlite3_free(expanded);
}

void OnTrace(sqlite3* db, TraceEvent event, const TraceSubject& subject,
             const TraceDetail& detail) {
  const Callbacks& cb = *db->callbacks;
  const bool v2 = cb.trace != nullptr && (cb.trace_mask & event) != 0;
  if (event == TRACE_CLOSE) {
    if (v2) cb.trace(SQLITE_TRACE_CLOSE, cb.trace_arg, db, nullptr);
    return;
  }
  sqlite3_stmt* p = StmtOf(db, subject);
  if (p == nullptr) return;
  switch (event) {
    case TRACE_STMT: {
      const auto* text = std::get_if<std::string_view>(&detail);
      if (text == nullptr) return;
      if (v2) {
        cb.trace(SQLITE_TRACE_STMT, cb.trace_arg, p, const_cast<char*>(text->data()));
      } else if (cb.trace_legacy != nullptr) {
        Legacy(cb, p, text->data());
      }
      return;
    }
    case TRACE_PROFILE: {
      const auto* ns = std::get_if<int64_t>(&detail);
      if (ns == nullptr) return;
      sqlite3_int64 elapsed = *ns;
      if (cb.profile != nullptr)
        cb.profile(cb.profile_arg, sqlite3_sql(p), static_cast<sqlite3_uint64>(elapsed));
      if (v2) cb.trace(SQLITE_TRACE_PROFILE, cb.trace_arg, p, &elapsed);
      return;
    }
    case TRACE_ROW:
      if (v2) cb.trace(SQLITE_TRACE_ROW, cb.trace_arg, p, nullptr);
      return;
    case TRACE_CLOSE:
      return;
  }
}

// Traces the events that the callbacks now want: the driver's slot is filled
// or emptied as tracing starts or stops, and otherwise only the engine's mask
// changes.
int Retrace(sqlite3* db) {
  Callbacks& cb = *db->callbacks;
  unsigned mask = cb.trace != nullptr ? cb.trace_mask : 0;
  if (cb.trace_legacy != nullptr) mask |= SQLITE_TRACE_STMT;
  if (cb.profile != nullptr) mask |= SQLITE_TRACE_PROFILE;
  mask &= SQLITE_TRACE_STMT | SQLITE_TRACE_PROFILE | SQLITE_TRACE_ROW | SQLITE_TRACE_CLOSE;
  const auto events = static_cast<TraceEvent>(mask);
  if (mask != 0 && !cb.tracing) {
    cb.tracing = true;
    return Rc(db, db->conn->Trace(events, [db](TraceEvent event, const TraceSubject& subject,
                                               const TraceDetail& detail) {
      OnTrace(db, event, subject, detail);
      return Error();
    }));
  }
  if (mask == 0 && cb.tracing) {
    cb.tracing = false;
    return Rc(db, db->conn->Trace(events, {}));
  }
  if (mask == 0) return SQLITE_OK;
  const internal::InUse use(db->s->use);
  if (use.refused()) return CodeOf(db, internal::InUseError());
  return Masked(db, static_cast<int>(ENGINE(sqlite3_trace_host)(ModuleOf(db), HandleOf(db), mask)));
}

}  // namespace

}  // namespace orvak::capi

using orvak::capi::Callbacks;

extern "C" {

int sqlite3_trace_v2(sqlite3* db, unsigned uMask, int (*xCallback)(unsigned, void*, void*, void*),
                     void* pCtx) {
  return orvak::capi::Call(db, [&] {
    if (uMask == 0) xCallback = nullptr;
    if (xCallback == nullptr) uMask = 0;
    Callbacks& cb = orvak::capi::CallbacksOf(db);
    cb.trace = xCallback;
    cb.trace_mask = uMask;
    cb.trace_legacy = nullptr;
    cb.trace_arg = pCtx;
    return orvak::capi::Retrace(db);
  });
}

void* sqlite3_trace(sqlite3* db, void (*xTrace)(void*, const char*), void* pArg) {
  return orvak::capi::Query(db, static_cast<void*>(nullptr), [&]() -> void* {
    Callbacks& cb = orvak::capi::CallbacksOf(db);
    void* old = cb.trace_arg;
    cb.trace = nullptr;
    cb.trace_mask = 0;
    cb.trace_legacy = xTrace;
    cb.trace_arg = pArg;
    (void)orvak::capi::Retrace(db);
    return old;
  });
}

void* sqlite3_profile(sqlite3* db, void (*xProfile)(void*, const char*, sqlite3_uint64),
                      void* pArg) {
  return orvak::capi::Query(db, static_cast<void*>(nullptr), [&]() -> void* {
    Callbacks& cb = orvak::capi::CallbacksOf(db);
    void* old = cb.profile_arg;
    cb.profile = xProfile;
    cb.profile_arg = pArg;
    (void)orvak::capi::Retrace(db);
    return old;
  });
}

}  // extern "C"
