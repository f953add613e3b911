// What a statement tells of itself: where its columns come from, its SQL
// with parameters written in or normalized, and its counters.
#include <string>

#include "base/fault.h"
#include "driver/conn_state.h"
#include "driver/stmt_state.h"
#include "orvak/stmt.h"

namespace orvak {

using internal::ConnAccess;
using internal::ModuleOf;
using internal::Ptr_t;
using internal::StmtState;

namespace {

// The result views the engine's own memory, so it holds only while the engine keeps that string; a
// null address becomes an empty view.
std::string_view EngineString(Conn& c, Ptr_t p) {
  if (p == 0) return {};
  return ConnAccess::State(c).wrp->memory().StringView(p, Stmt::kMaxLength);
}

}  // namespace

// The column's name in its table, not its alias: for SELECT a AS b FROM t AS u this gives "a" and
// ColumnTableName gives "t". An expression has no origin, so its view is empty, as it also is when
// the statement is closed or the hold refused.
std::string_view Stmt::ColumnOriginName(int col) const {
  const StmtState& st = StmtState::Of(*this);
  if (st.handle == 0) return {};
  ORVAK_IN_USE(ConnAccess::State(*st.conn), {});
  return EngineString(*st.conn, ENGINE(sqlite3_column_origin_name)(ModuleOf(*st.conn), st.handle,
                                                                   static_cast<u32>(col)));
}

std::string_view Stmt::ColumnTableName(int col) const {
  const StmtState& st = StmtState::Of(*this);
  if (st.handle == 0) return {};
  ORVAK_IN_USE(ConnAccess::State(*st.conn), {});
  return EngineString(*st.conn, ENGINE(sqlite3_column_table_name)(ModuleOf(*st.conn), st.handle,
                                                                  static_cast<u32>(col)));
}

// The schema name, such as "main" or "temp", not a file name.
std::string_view Stmt::ColumnDatabaseName(int col) const {
  const StmtState& st = StmtState::Of(*this);
  if (st.handle == 0) return {};
  ORVAK_IN_USE(ConnAccess::State(*st.conn), {});
  return EngineString(*st.conn, ENGINE(sqlite3_column_database_name)(ModuleOf(*st.conn), st.handle,
                                                                     static_cast<u32>(col)));
}

// With 5 bound, SELECT ?1 comes back as SELECT 5; an unbound parameter is written as NULL.
std::expected<std::string, Error> Stmt::ExpandedSQL() const {
  const StmtState& st = StmtState::Of(*this);
  if (st.handle == 0) return std::unexpected(ErrorCode::MISUSE);
  ORVAK_IN_USE(ConnAccess::State(*st.conn), std::unexpected(internal::InUseError()));
  internal::Wrapper& w = *ConnAccess::State(*st.conn).wrp;
  const Ptr_t p = ENGINE(sqlite3_expanded_sql)(w.Module(), st.handle);
  // The engine answers null only when it cannot allocate the text (its
  // length limit aside, which cannot be passed by a prepared text).
  if (p == 0) internal::FaultOutOfMemory();
  // This text belongs to the caller, unlike the other strings here, so it is copied out before
  // Free releases it.
  std::string text = w.memory().ReadString(p, kMaxLength);
  w.Free(p);
  return text;
}

// The statement owns this text: nothing is freed here, and the view ends with Close.
std::string_view Stmt::NormalizedSQL() const {
  const StmtState& st = StmtState::Of(*this);
  if (st.handle == 0) return {};
  ORVAK_IN_USE(ConnAccess::State(*st.conn), {});
  return EngineString(*st.conn, ENGINE(sqlite3_normalized_sql)(ModuleOf(*st.conn), st.handle));
}

// Returns the counter as it stood before any reset. A 0 may also mean a closed statement or a
// refused hold.
int64_t Stmt::Status(StmtStatus op, bool reset) {
  const StmtState& st = StmtState::Of(*this);
  if (st.handle == 0) return 0;
  ORVAK_IN_USE(ConnAccess::State(*st.conn), 0);
  // Going through int32_t keeps the sign of the engine's 32-bit int when it widens.
  return static_cast<int32_t>(ENGINE(sqlite3_stmt_status)(ModuleOf(*st.conn), st.handle,
                                                          static_cast<u32>(op), reset ? 1 : 0));
}

}  // namespace orvak
