// Reserved bytes per page: SQLite's RESERVE_BYTES file control, which the
// engine answers itself (it never reaches the VFS) by setting the reserve
// that the next rewrite of the database uses; VACUUM is that rewrite. For a
// database without pages yet the setting applies to the first page as well.
#include "driver/conn_state.h"
#include "engine/sqlite_abi.h"
#include "orvak/conn.h"

namespace orvak {

Error Conn::SetReserveBytes(int n) {
  if (n < 0 || n > 255) return ErrorCode::RANGE;
  if (s_->handle == 0) return ErrorCode::MISUSE;
  ORVAK_IN_USE(*s_, internal::InUseError());
  {
    auto mark = s_->arena.Take();
    const internal::Ptr_t arg = s_->arena.New(4);
    s_->wrp->memory().Write32(arg, static_cast<uint32_t>(n));
    const internal::Ptr_t db = s_->arena.String("main");
    const Res_t rc = static_cast<Res_t>(ENGINE(sqlite3_file_control)(
        s_->wrp->Module(), s_->handle, db, SQLITE_FCNTL_RESERVE_BYTES, arg));
    if (rc != 0) return internal::ErrorOf(*this, rc);
  }
  return Exec("VACUUM");
}

}  // namespace orvak
