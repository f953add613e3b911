// Prepared statements: prepare, step, reset, finalize, and what a statement
// tells of itself. Each goes through the statement's orvak::Stmt, or to the
// engine for what the driver does not offer, so the answers and the
// connection's error are the engine's.
#include <cstring>
#include <string>

#include "capi/capi.h"
#include "capi/text.h"

namespace orvak::capi {

namespace {

// Shared body of the UTF-8 entry points, which Prepare16 reaches as well. *ppStmt is nulled before
// anything else can fail, so after an error the caller holds null, which sqlite3_finalize accepts.
int Prepare(sqlite3* db, const char* zSql, int nByte, unsigned flags, sqlite3_stmt** ppStmt,
            const char** pzTail) {
  if (ppStmt == nullptr) return SQLITE_MISUSE;
  *ppStmt = nullptr;
  if (zSql == nullptr) return SQLITE_MISUSE;
  return Call(db, [&] {
    // A non-negative nByte is an upper limit and not the length: "SELECT 1" with nByte 100 gives
    // 8. strnlen also keeps text without a terminator from being read past nByte.
    const size_t len = nByte < 0 ? std::strlen(zSql) : strnlen(zSql, static_cast<size_t>(nByte));
    const std::string_view sql(zSql, len);
    auto p = db->conn->PrepareFlags(sql, flags);
    if (!p) {
      // The driver keeps no tail for a failure: the text is taken as read.
      if (pzTail != nullptr) *pzTail = zSql + len;
      return CodeOf(db, p.error());
    }
    // Blanks and comments alone are all read, and leave no statement.
    if (p->stmt == nullptr) {
      if (pzTail != nullptr) *pzTail = zSql + len;
      return SQLITE_OK;
    }
    // The driver's tail has to be a view into zSql's own bytes, since the subtraction counts the
    // bytes consumed. For "SELECT 1;SELECT 2" a tail at the second SELECT gives 9.
    if (pzTail != nullptr) *pzTail = zSql + (p->tail.data() - zSql);
    auto* stmt = new sqlite3_stmt();
    stmt->db = db;
    // The engine's handle is read while p->stmt still holds the statement. The move on the next
    // line empties it, so these two lines cannot change places.
    stmt->h = internal::ConnAccess::StmtHandle(*p->stmt);
    stmt->s = std::move(p->stmt);
    // The new statement goes to the front of the connection's list. sqlite3_next_stmt walks this
    // list, tracing searches it to name a statement, and sqlite3_finalize tests it for emptiness
    // before it lets a zombie connection go.
    stmt->next = db->stmts;
    if (db->stmts != nullptr) db->stmts->prev = stmt;
    db->stmts = stmt;
    *ppStmt = stmt;
    return SQLITE_OK;
  });
}

// SQLite's prepare flags; the legacy and v2 forms keep the statement for
// reprepare, as v3 does with any flags.
constexpr unsigned kPrepareFlags = SQLITE_PREPARE_PERSISTENT | SQLITE_PREPARE_NORMALIZE |
                                   SQLITE_PREPARE_NO_VTAB | SQLITE_PREPARE_DONT_LOG |
                                   SQLITE_PREPARE_FROM_DDL;

// UTF-16 text, prepared as UTF-8; the tail is found back in the UTF-16 text.
int Prepare16(sqlite3* db, const void* zSql, int nByte, unsigned flags, sqlite3_stmt** ppStmt,
              const void** pzTail) {
  if (ppStmt == nullptr) return SQLITE_MISUSE;
  *ppStmt = nullptr;
  if (zSql == nullptr) return SQLITE_MISUSE;
  const auto* text = static_cast<const char16_t*>(zSql);
  int units = 0;
  // nByte counts bytes, so an odd count drops its half unit: 7 allows 3 units. The loop below
  // still stops earlier at a zero unit.
  const int most = nByte < 0 ? INT32_MAX : nByte / 2;
  while (units < most && text[units] != 0) ++units;
  const std::string sql = Utf16ToUtf8(text, units * 2);
  const char* tail = nullptr;
  // The length passed is exact, because sql ends where the first zero unit was found and so holds
  // no zero of its own.
  const int rc = Prepare(db, sql.c_str(), static_cast<int>(sql.size()), flags, ppStmt, &tail);
  if (pzTail != nullptr) {
    // Offsets differ between the encodings, so the consumed UTF-8 prefix is converted back just to
    // count its units: "SELECT 'é';" is 12 bytes but 11 units. An unpaired surrogate keeps the
    // count right, as it becomes U+FFFD and that is again one unit. If tail is still null, the
    // whole text counts as read.
    const size_t done = tail != nullptr ? static_cast<size_t>(tail - sql.c_str()) : sql.size();
    *pzTail = text + Utf8ToUtf16(std::string_view(sql).substr(0, done)).size();
  }
  return rc;
}

}  // namespace

}  // namespace orvak::capi

using orvak::capi::Call;
using orvak::capi::CodeOf;
using orvak::capi::HandleOf;
using orvak::capi::ModuleOf;
using orvak::capi::Rc;
using orvak::capi::StmtCall;
using orvak::capi::StmtQuery;
using orvak::capi::TextAt;

extern "C" {

int sqlite3_prepare(sqlite3* db, const char* zSql, int nByte, sqlite3_stmt** ppStmt,
                    const char** pzTail) {
  return orvak::capi::Prepare(db, zSql, nByte, 0, ppStmt, pzTail);
}

int sqlite3_prepare_v2(sqlite3* db, const char* zSql, int nByte, sqlite3_stmt** ppStmt,
                       const char** pzTail) {
  return orvak::capi::Prepare(db, zSql, nByte, 0, ppStmt, pzTail);
}

// Bits outside kPrepareFlags are dropped without an error, here and in the UTF-16 form.
int sqlite3_prepare_v3(sqlite3* db, const char* zSql, int nByte, unsigned int prepFlags,
                       sqlite3_stmt** ppStmt, const char** pzTail) {
  return orvak::capi::Prepare(db, zSql, nByte, prepFlags & orvak::capi::kPrepareFlags, ppStmt,
                              pzTail);
}

int sqlite3_prepare16(sqlite3* db, const void* zSql, int nByte, sqlite3_stmt** ppStmt,
                      const void** pzTail) {
  return orvak::capi::Prepare16(db, zSql, nByte, 0, ppStmt, pzTail);
}

int sqlite3_prepare16_v2(sqlite3* db, const void* zSql, int nByte, sqlite3_stmt** ppStmt,
                         const void** pzTail) {
  return orvak::capi::Prepare16(db, zSql, nByte, 0, ppStmt, pzTail);
}

int sqlite3_prepare16_v3(sqlite3* db, const void* zSql, int nByte, unsigned int prepFlags,
                         sqlite3_stmt** ppStmt, const void** pzTail) {
  return orvak::capi::Prepare16(db, zSql, nByte, prepFlags & orvak::capi::kPrepareFlags, ppStmt,
                                pzTail);
}

int sqlite3_step(sqlite3_stmt* stmt) {
  return StmtCall(stmt, [&](sqlite3* db) {
    orvak::Stmt& s = *stmt->s;
    if (s.Step()) [[likely]]
      return SQLITE_ROW;
    // A false Step means either the end of the rows or a failure, and only Err tells them apart.
    const orvak::Error& err = s.Err();
    if (err.ok()) return SQLITE_DONE;
    return CodeOf(db, err);
  });
}

int sqlite3_reset(sqlite3_stmt* stmt) {
  if (stmt == nullptr) return SQLITE_OK;
  return StmtCall(stmt, [&](sqlite3* db) { return Rc(db, stmt->s->Reset()); });
}

int sqlite3_finalize(sqlite3_stmt* stmt) {
  if (stmt == nullptr) return SQLITE_OK;
  // The connection is read out of stmt first, because the zombie check below runs after the
  // statement has been unlinked.
  sqlite3* db = stmt->db;
  const int rc = StmtCall(stmt, [&](sqlite3*) {
    // The code comes from Close before the unlinking, and the statement is unlinked whatever that
    // code is. A caller must not finalize again after an error.
    const int code = Rc(db, stmt->s->Close());
    orvak::capi::UnlinkStmt(stmt);
    return code;
  });
  // A zombie connection goes with its last statement.
  if (db->state == sqlite3::State::kZombie && db->stmts == nullptr) {
    (void)db->conn->Close();
    // This stays outside the lambda, since StmtCall is still working on the connection until it
    // returns.
    delete db;
  }
  return rc;
}

int sqlite3_clear_bindings(sqlite3_stmt* stmt) {
  return StmtCall(stmt, [&](sqlite3* db) { return Rc(db, stmt->s->ClearBindings()); });
}

int sqlite3_column_count(sqlite3_stmt* stmt) {
  return StmtQuery(stmt, 0, [&] { return stmt->s->ColumnCount(); });
}

int sqlite3_data_count(sqlite3_stmt* stmt) {
  return StmtQuery(stmt, 0, [&] {
    // This enters the engine directly and not through orvak::Stmt, so it takes InUse itself. A
    // refusal answers 0, the same as having no current row.
    const orvak::internal::InUse use(stmt->db->s->use);
    if (use.refused()) return 0;
    return static_cast<int>(ENGINE(sqlite3_data_count)(ModuleOf(stmt->db), stmt->h));
  });
}

const char* sqlite3_sql(sqlite3_stmt* stmt) {
  return StmtQuery(stmt, static_cast<const char*>(nullptr), [&]() -> const char* {
    const orvak::internal::InUse use(stmt->db->s->use);
    if (use.refused()) return nullptr;
    return TextAt(stmt->db, ENGINE(sqlite3_sql)(ModuleOf(stmt->db), stmt->h));
  });
}

char* sqlite3_expanded_sql(sqlite3_stmt* stmt) {
  return StmtQuery(stmt, static_cast<char*>(nullptr), [&]() -> char* {
    auto text = stmt->s->ExpandedSQL();
    if (!text) return nullptr;
    // The copy belongs to the caller, who releases it with sqlite3_free, as Legacy in trace.cc
    // does.
    return orvak::capi::MallocCopy(*text);
  });
}

const char* sqlite3_normalized_sql(sqlite3_stmt* stmt) {
  return StmtQuery(stmt, static_cast<const char*>(nullptr), [&]() -> const char* {
    const std::string_view text = stmt->s->NormalizedSQL();
    // Only the address is handed out, so the text behind the view must end in a zero byte.
    return text.data();
  });
}

int sqlite3_stmt_busy(sqlite3_stmt* stmt) {
  return StmtQuery(stmt, 0, [&] { return stmt->s->Busy() ? 1 : 0; });
}

int sqlite3_stmt_readonly(sqlite3_stmt* stmt) {
  // The fallback is 1 here and not 0, as SQLite also calls a null statement read-only.
  return StmtQuery(stmt, 1, [&] { return stmt->s->ReadOnly() ? 1 : 0; });
}

int sqlite3_stmt_isexplain(sqlite3_stmt* stmt) {
  return StmtQuery(stmt, 0, [&] {
    const orvak::internal::InUse use(stmt->db->s->use);
    if (use.refused()) return 0;
    return static_cast<int>(ENGINE(sqlite3_stmt_isexplain)(ModuleOf(stmt->db), stmt->h));
  });
}

int sqlite3_stmt_explain(sqlite3_stmt* stmt, int eMode) {
  return StmtCall(stmt, [&](sqlite3* db) {
    const orvak::internal::InUse use(db->s->use);
    if (use.refused()) return SQLITE_MISUSE;
    // eMode crosses as the same 32 bits, negative values included, and judging its range is left
    // to the engine.
    return orvak::capi::Masked(db, static_cast<int>(ENGINE(sqlite3_stmt_explain)(
                                       ModuleOf(db), stmt->h, static_cast<u32>(eMode))));
  });
}

int sqlite3_stmt_status(sqlite3_stmt* stmt, int op, int resetFlg) {
  return StmtQuery(stmt, 0, [&] {
    // op is passed on by number, so StmtStatus has to keep the values of SQLite's
    // SQLITE_STMTSTATUS constants.
    return static_cast<int>(stmt->s->Status(static_cast<orvak::StmtStatus>(op), resetFlg != 0));
  });
}

sqlite3* sqlite3_db_handle(sqlite3_stmt* stmt) { return stmt == nullptr ? nullptr : stmt->db; }

sqlite3_stmt* sqlite3_next_stmt(sqlite3* db, sqlite3_stmt* stmt) {
  if (db == nullptr || db->state == sqlite3::State::kSick) return nullptr;
  orvak::capi::MutexHold hold(db);
  // A null stmt starts the walk at the most recently prepared statement. Otherwise stmt must
  // belong to db, whose mutex is the one held, and must not have been finalized, so a loop that
  // finalizes as it goes fetches the next one first.
  return stmt == nullptr ? db->stmts : stmt->next;
}

}  // extern "C"
