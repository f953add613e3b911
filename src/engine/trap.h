// Engine traps: every way the translated engine can fail at run time (an
// out-of-bounds access, an invalid indirect call, unreachable code, a
// division by zero) stops the process with a message on standard error. No
// trap ever unwinds through host frames.
#ifndef ORVAK_SRC_ENGINE_TRAP_H_
#define ORVAK_SRC_ENGINE_TRAP_H_

#include <cstdint>

namespace orvak::internal {

// Marks [base, base + bytes) as engine memory with its guard region: a
// hardware fault inside it is an engine trap. Thread-safe. Returns the
// range's slot, which unregisters it, or -1 when every slot is taken (a fault
// there is then reported by the system's default action).
int RegisterGuardedRange(uint8_t* base, uint64_t bytes);
void UnregisterGuardedRange(int slot);

// Installs the fault handler once per process and an alternate signal stack
// once per thread, so that a fault is reported even when the thread's stack
// is exhausted.
void PrepareTrapHandling();

}  // namespace orvak::internal

#endif  // ORVAK_SRC_ENGINE_TRAP_H_
