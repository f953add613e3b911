// Engine instances for connections.
#ifndef ORVAK_SRC_WRAP_H_
#define ORVAK_SRC_WRAP_H_

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>

#include "internal/sqlite3_wrap/wrap.h"

namespace orvak::internal {

// A fresh engine instance in its own memory, initialised and ready for
// sqlite3_open_v2. A memory limit (pages, at most kMaxPages; 0 for the
// default, the largest memory the engine can address) lowers Max and sets
// the engine's soft heap limit 8 pages below it. An instance that cannot get
// its memory (no address space for the reservation, or the system refusing
// its first pages) is a NOMEM error value.
std::expected<std::unique_ptr<Wrapper>, Error> newWrapper(int64_t memory_limit_pages);
// newWrapper for tests and tools: a failure is an internal fault.
std::unique_ptr<Wrapper> createWrapper(int64_t memory_limit_pages);

// The instant t as the engine counts time: its Julian day number times
// 86400000, in whole milliseconds, rounded down (also before 1970).
int64_t JulianMillis(std::chrono::system_clock::time_point t);

// What the engine's exit does: the process-wide exit hook receives the
// status. Nothing installs one by default; the engine then stops the process
// with a message. Returns the previous hook; thread-safe.
using ExitHook = void (*)(int32_t status);
ExitHook SetExitHook(ExitHook hook);

}  // namespace orvak::internal

#endif  // ORVAK_SRC_WRAP_H_
