// The statement-level state of a connection: the last rowid, change counts
// and the autocommit flag, one engine call each. A closed connection has no
// engine left to ask, so it answers neutral values, as does one that another
// thread is inside.
#include <cstdint>

#include "driver/conn_state.h"
#include "orvak/conn.h"

namespace orvak {

using internal::ConnAccess;
using internal::ConnState;

int64_t Conn::LastInsertRowID() const {
  ConnState& s = *s_;
  if (s.handle == 0) return 0;
  ORVAK_IN_USE(s, 0);
  return static_cast<int64_t>(ENGINE(sqlite3_last_insert_rowid)(s.wrp->Module(), s.handle));
}

int64_t Conn::Changes() const {
  ConnState& s = *s_;
  if (s.handle == 0) return 0;
  ORVAK_IN_USE(s, 0);
  return static_cast<int64_t>(ENGINE(sqlite3_changes64)(s.wrp->Module(), s.handle));
}

int64_t Conn::TotalChanges() const {
  ConnState& s = *s_;
  if (s.handle == 0) return 0;
  ORVAK_IN_USE(s, 0);
  return static_cast<int64_t>(ENGINE(sqlite3_total_changes64)(s.wrp->Module(), s.handle));
}

bool Conn::GetAutocommit() const {
  ConnState& s = *s_;
  if (s.handle == 0) return true;
  ORVAK_IN_USE(s, true);
  return ENGINE(sqlite3_get_autocommit)(s.wrp->Module(), s.handle) != 0;
}

}  // namespace orvak
