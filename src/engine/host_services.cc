// The engine's exit and standard-stream callbacks.
//
// SQLite reaches these only from diagnostic code that this system never
// runs. The streams are not connected: writes go nowhere and flushing or
// closing reports failure, so diagnostic output can never interleave with the
// host's own. Exit hands its status to a process-wide hook; without one the
// process stops with a message, because the engine instance cannot continue
// after a fatal error and returning into it would run on in a broken state.
#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "engine/instance.h"

namespace orvak::internal {
namespace {
std::atomic<ExitHook> exit_hook{nullptr};
}

ExitHook SetExitHook(ExitHook hook) { return exit_hook.exchange(hook, std::memory_order_acq_rel); }

}  // namespace orvak::internal

// When the hook returns, the engine's exit traps (see glue_sys.c).
extern "C" void Z_envZ_host_exit(Z_env_instance_t*, u32 status) {
  orvak::internal::AtEdge([&] {
    const int32_t code = static_cast<int32_t>(status);
    if (const orvak::internal::ExitHook hook =
            orvak::internal::exit_hook.load(std::memory_order_acquire)) {
      hook(code);
      return;
    }
    // Said here rather than raised: nothing may unwind through the engine,
    // and the process is to stop either way.
    std::fprintf(stderr, "sqlite3: engine exit with status %d\n", static_cast<int>(code));
    std::abort();
  });
}

extern "C" u32 Z_envZ_host_fwrite(Z_env_instance_t*, u32, u32, u32, u32) { return 0; }

extern "C" u32 Z_envZ_host_fflush(Z_env_instance_t*, u32) { return static_cast<u32>(-1); }

extern "C" u32 Z_envZ_host_fclose(Z_env_instance_t*, u32) { return static_cast<u32>(-1); }
