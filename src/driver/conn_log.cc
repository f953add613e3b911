// The engine's log: SQLite's error log (sqlite3_log and the engine's own
// reports) handed to the connection's LogFunction.
#include <string>

#include "base/limits.h"
#include "driver/conn_state.h"
#include "orvak/conn.h"

namespace orvak {

Error Conn::ConfigLog(LogFunction cb) {
  // Also before the database is open, but not once the engine is gone.
  if (s_->wrp == nullptr || s_->wrp->Module() == nullptr) return ErrorCode::MISUSE;
  ORVAK_IN_USE(*s_, internal::InUseError());
  const Res_t rc = ENGINE(sqlite3_config_log_host)(s_->wrp->Module(), cb ? 1 : 0);
  if (Error err = internal::errorFor(*this, s_->handle, rc)) return err;
  s_->log = std::move(cb);
  return {};
}

}  // namespace orvak

extern "C" void Z_envZ_host_log(Z_env_instance_t* env, u32, u32 code, u32 msg) {
  orvak::internal::AtEdge([&] {
    orvak::internal::ConnState* state = orvak::internal::StateOf(env);
    if (state == nullptr) return;
    orvak::internal::ConnState& s = *state;
    if (!s.log) return;
    const std::string text = env->wrapper->memory().ReadString(msg, orvak::internal::kMaxLength);
    s.log(static_cast<orvak::ExtendedErrorCode>(code & 0xffff), text);
  });
}
