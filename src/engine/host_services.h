// The engine's system callbacks (host_services.cc): what of them the host
// can see or set.
#ifndef ORVAK_SRC_ENGINE_HOST_SERVICES_H_
#define ORVAK_SRC_ENGINE_HOST_SERVICES_H_

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace orvak::internal {

// The instant t as the engine counts time: its Julian day number times
// 86400000, in whole milliseconds, rounded down (also before 1970).
int64_t JulianMillis(std::chrono::system_clock::time_point t);

// Fills buf with n bytes of the kernel's secure randomness that no other
// call, in this process or a child forked from it, receives; thread-safe.
void PooledRandom(uint8_t* buf, size_t n);

// What the engine's exit does: the process-wide exit hook receives the
// status. Nothing installs one by default; the engine then stops the process
// with a message. Returns the previous hook; thread-safe.
using ExitHook = void (*)(int32_t status);
ExitHook SetExitHook(ExitHook hook);

}  // namespace orvak::internal

#endif  // ORVAK_SRC_ENGINE_HOST_SERVICES_H_
