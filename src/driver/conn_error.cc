// Engine errors as error values: the code, SQLite's message without the
// code's own text, the part of the SQL it points at, and the system error
// behind an I/O failure, reported once.
#include <optional>
#include <string>
#include <string_view>

#include "base/fault.h"
#include "base/limits.h"
#include "driver/conn_state.h"
#include "engine/stack_guard.h"
#include "orvak/conn.h"

namespace orvak::internal {

Error errorFor(Conn& c, Ptr_t db, Res_t rc, std::optional<std::string_view> sql, SqlTail where) {
  if (rc == 0) return {};
  ConnState& s = ConnAccess::State(c);
  if (IsOutOfMemoryCode(rc)) {
    if (FailedForStack(*s.wrp)) return NestedTooDeeply();
    FaultOutOfMemory();
  }
  std::string msg, tail;
  if (db != 0) {
    Wrapper& w = *s.wrp;
    const Ptr_t p = ENGINE(sqlite3_errmsg)(w.Module(), db);
    if (p != 0) {
      std::string_view m = w.memory().StringView(p, internal::kMaxLength);
      const std::string_view code_text = WithoutErrorPrefix(ErrorCodeString(rc));
      m = WithoutErrorPrefix(m);
      if (m.starts_with(code_text)) m.remove_prefix(code_text.size());
      if (m.starts_with(": ")) m.remove_prefix(2);
      if (!m.empty() && m != "not an error") msg = m;
    }
    if (sql) {
      const int32_t off = static_cast<int32_t>(ENGINE(sqlite3_error_offset)(w.Module(), db));
      if (off != -1) {
        Check(off >= 0 && static_cast<size_t>(off) <= sql->size());
        tail = sql->substr(static_cast<size_t>(off));
      } else if (where == SqlTail::kPlacedOrWhole) {
        tail = *sql;
      }
    }
  }
  Error sys;
  const Res_t primary = rc & 0xff;
  if (primary == static_cast<Res_t>(ErrorCode::IOERR) ||
      primary == static_cast<Res_t>(ErrorCode::CANTOPEN))
    sys = s.wrp->sys_error();
  // A cause is reported once: the VFS layer keeps the system error of the
  // last failing file call (the engine's unlock and rollback calls after it
  // succeed and leave it alone), and the driver clears it before each
  // statement runs and once it has been reported.
  s.wrp->set_sys_error({});
  if (!sys && msg.empty() && tail.empty())
    return static_cast<ExtendedErrorCode>(static_cast<uint16_t>(rc));
  return Error::Record(std::move(sys), std::move(msg), std::move(tail), rc);
}

Error NestedTooDeeply() {
  return Error::Record({}, "statement nested too deeply: out of stack space", {},
                       static_cast<Res_t>(ErrorCode::ERROR));
}

Error ReportedErrorOf(Conn& c, Res_t rc, std::optional<std::string_view> sql) {
  if (!IsOutOfMemoryCode(rc)) return ErrorOf(c, rc, sql, SqlTail::kPlacedOrWhole);
  ConnAccess::State(c).wrp->set_sys_error({});
  return static_cast<ExtendedErrorCode>(static_cast<uint16_t>(rc));
}

}  // namespace orvak::internal
