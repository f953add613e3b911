/* The engine's side of the stack guard (the host's is stack_guard.cc).
 *
 * The host sets stack_hint when a stack check found the thread's native
 * stack or the engine's shadow stack below its soft floor. From then on each
 * of SQLite's heap allocations asks the host whether the stacks are still
 * that deep, with its own shadow stack address: while they are, the
 * allocation fails, and SQLite unwinds the statement as it does when its
 * heap is exhausted; once they are not, the hint is cleared. orvak_stack_fault
 * tells whether the last allocation that failed was refused for lack of
 * stack (every other failure clears it: the amalgamation's edit), so that
 * the host reports the out-of-memory failure that follows, of the statement
 * and of any statement running around it, as a statement nested too deeply
 * instead of as exhausted memory. */
#include <stdint.h>

#include "glue.h"

HOST_IMPORT(host_stack_low) int host_stack_low(uint32_t shadow_sp);

int orvak_stack_hint;
int orvak_stack_fault;

int orvak_stack_refuses(void) {
  volatile char here = 0;
  if (host_stack_low((uint32_t)(uintptr_t)&here)) {
    orvak_stack_fault = 1;
    return 1;
  }
  orvak_stack_hint = 0;
  return 0;
}

/* The addresses of both words, the same in every instance made from one
 * image; the host asks once. */
HOST_EXPORT(stack_hint_host) int* stack_hint_host(void) { return &orvak_stack_hint; }
HOST_EXPORT(stack_fault_host) int* stack_fault_host(void) { return &orvak_stack_fault; }
