// A connection's interrupt context, and the progress callback through which
// a running statement notices that it has ended.
#include <sched.h>

#include "driver/conn_state.h"
#include "driver/user_callback.h"
#include "orvak/conn.h"
#include "orvak/interrupt.h"

namespace orvak {

void Conn::SetInterrupt(Interrupt ctx) { s_->interrupt = std::move(ctx); }
const Interrupt& Conn::GetInterrupt() const { return s_->interrupt; }

}  // namespace orvak

// The engine calls this every 1000 virtual-machine instructions, or at the
// interval of a progress callback of SQLite's C API (ConnState::progress).
// Yielding now and then lets other threads run during long statements.
extern "C" u32 Z_envZ_host_progress_handler(Z_env_instance_t* env, u32) {
  return orvak::internal::AtEdge([&]() -> u32 {
    orvak::internal::ConnState* state = orvak::internal::StateOf(env);
    if (state == nullptr) return 0;
    orvak::internal::ConnState& s = *state;
    if (s.progress) {
      // At the user's own interval, which may be a few instructions: no
      // yield then.
      if (s.interrupt.Ended()) return 1;
      return orvak::internal::CallHook(true, [&] { return s.progress(); }) ? 1 : 0;
    }
    if (++s.gosched % 16 == 0) sched_yield();
    return s.interrupt.Ended() ? 1 : 0;
  });
}
