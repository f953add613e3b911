// The busy timeout's wait (conn_busy.cc), for its tests.
#ifndef ORVAK_SRC_DRIVER_CONN_BUSY_H_
#define ORVAK_SRC_DRIVER_CONN_BUSY_H_

#include <cstdint>

#include "driver/conn_state.h"

namespace orvak::internal {

// The engine's busy handler while a busy timeout of tmout ms is set: whether
// to retry a lock wait after count earlier calls.
bool busyTimeout(ConnState& s, int32_t count, int32_t tmout);

// A non-negative 63-bit number from the process-wide non-cryptographic
// generator that spreads the waits; thread-safe.
uint64_t randomUint63();

}  // namespace orvak::internal

#endif  // ORVAK_SRC_DRIVER_CONN_BUSY_H_
