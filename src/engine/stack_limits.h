/* The floors of an engine's shadow stack, which grows down from
 * ORVAK_ENGINE_STACK_BYTES towards address 0 (engine_layout.h); shared by the
 * translated engine's stack checks (memory_access.h) and the host
 * (stack_guard.cc). Below the soft floor the engine's allocations fail, and
 * SQLite unwinds the statement as it does when its heap is exhausted; below
 * the hard floor it cannot be trusted to unwind, and the host stops it. The
 * old stack of 128 KiB held every statement that does not nest, so 256 KiB
 * below the hard floor and 768 KiB between the floors leave room for the
 * deepest chain of calls between two checks. */
#ifndef ORVAK_SRC_ENGINE_STACK_LIMITS_H_
#define ORVAK_SRC_ENGINE_STACK_LIMITS_H_

#define ORVAK_SHADOW_SOFT_FLOOR (1024u * 1024u)
#define ORVAK_SHADOW_HARD_FLOOR (256u * 1024u)

#endif /* ORVAK_SRC_ENGINE_STACK_LIMITS_H_ */
