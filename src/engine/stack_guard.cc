// The stack guard. SQLite recurses in C as statements nest, and in the
// engine every call uses two stacks: the thread's native stack, for the
// translated code's frames, and the engine's shadow stack in its own memory,
// for what the C code keeps in memory (engine_layout.h). Native SQLite
// simply runs out of stack on a statement deep enough and dies of SIGSEGV;
// the engine must give that statement an error instead, and keep the
// connection and the process alive.
//
// Every function through which the engine can recurse checks both stacks on
// entry (cmake/engine_stack.sh, ORVAK_STACK_CHECK in memory_access.h). Each
// stack has two floors:
//   1. Below the soft floor, the check sets the engine's stack hint, and
//      from then on the engine's allocations fail for as long as a stack is
//      still below its floor (glue_stack.c). SQLite unwinds from a failed
//      allocation at any depth, so the statement fails and the connection
//      stays usable; the driver reports it as a statement nested too deeply,
//      not as exhausted memory (FailedForStack).
//   2. Below the hard floor, a recursion that allocates nothing has passed
//      the soft floor unhindered; the engine cannot be unwound from there,
//      and the process stops with an engine trap, as it would on any other
//      trap, before a stack overflows into memory that is not its own.
// The checks compare the shadow stack with a mark 128 KiB below its top
// rather than with its soft floor: below the mark a statement is about to
// reach the deep part of the stack, which every engine memory keeps closed
// until then (Memory::OpenDeepStack), so that releasing a memory whose
// statements never went deep costs nothing there. Statements that do not
// nest stay above the mark (the engine's old stack was 128 KiB in all); a
// deep one calls the host at every check below it.
//
// The native floors are the thread's own: 512 KiB and 128 KiB above the
// lowest address of its stack (a quarter of that on a stack smaller than
// 2 MiB), learnt on the thread's first check, which the initial all-ones
// floor forces. Where the stack cannot be learnt, and while the thread runs
// on a stack that is not its own (a coroutine's), only the shadow stack is
// checked.
#include "engine/stack_guard.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdint>

#include "engine/stack_limits.h"
#include "engine/wrap.h"
#include "wasm-rt.h"

// The soft native floor of this thread, read by every check.
extern "C" {
__attribute__((visibility("hidden"))) thread_local uintptr_t orvak_stack_floor = UINTPTR_MAX;
}

namespace orvak::internal {
namespace {

constexpr uintptr_t kNativeSoftMargin = 512 * 1024;

std::atomic<Ptr_t> hint_word{0};
std::atomic<Ptr_t> fault_word{0};

thread_local uintptr_t native_hard_floor = 0;
// The thread's own stack, [native_low, native_high); a stack pointer outside
// it runs on a stack of the program's own making (a coroutine's, a fiber's),
// whose bounds the guard cannot know: there only the shadow stack is checked.
thread_local uintptr_t native_low = 0;
thread_local uintptr_t native_high = 0;

uintptr_t NativeStackPointer() {
  volatile char here = 0;
  return reinterpret_cast<uintptr_t>(&here);
}

void LearnThreadFloors() {
  uintptr_t soft = 0, hard = 0;
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    void* low = nullptr;
    size_t size = 0, guard = 0;
    if (pthread_attr_getstack(&attr, &low, &size) == 0) {
      (void)pthread_attr_getguardsize(&attr, &guard);
      const uintptr_t margin = std::min<uintptr_t>(kNativeSoftMargin, size / 4);
      const uintptr_t base = reinterpret_cast<uintptr_t>(low) + guard;
      soft = base + margin;
      hard = base + margin / 4;
      native_low = reinterpret_cast<uintptr_t>(low);
      native_high = reinterpret_cast<uintptr_t>(low) + size;
    }
    pthread_attr_destroy(&attr);
  }
  native_hard_floor = hard;
  orvak_stack_floor = soft;
}

// Whether sp lies on the thread's own stack, below floor.
bool NativeBelow(uintptr_t sp, uintptr_t floor) {
  return sp < floor && sp >= native_low && sp < native_high;
}

bool Low(uint32_t shadow_sp) {
  if (orvak_stack_floor == UINTPTR_MAX) LearnThreadFloors();
  return NativeBelow(NativeStackPointer(), orvak_stack_floor) ||
         shadow_sp < ORVAK_SHADOW_SOFT_FLOOR;
}

}  // namespace

void LearnStackWords(Z_engine_instance_t* module) {
  hint_word.store(ENGINE(stack_hint_host)(module), std::memory_order_relaxed);
  fault_word.store(ENGINE(stack_fault_host)(module), std::memory_order_relaxed);
}

bool FailedForStack(Wrapper& w) {
  const Ptr_t word = fault_word.load(std::memory_order_relaxed);
  return word != 0 && w.memory().Read32(word) != 0;
}

}  // namespace orvak::internal

using namespace orvak::internal;

// A stack check found the shadow stack below its mark, the native stack
// below its soft floor, or this thread's floors not yet learnt.
extern "C" void orvak_stack_low(wasm_rt_memory_t* memory, uint32_t shadow_sp) {
  if (shadow_sp < ORVAK_SHADOW_MARK) Memory::FromSlice(memory).OpenDeepStack();
  if (!Low(shadow_sp)) return;
  // Run by the death test of stack_guard_test.cc, whose child writes no
  // coverage counts.
  if (NativeBelow(NativeStackPointer(), native_hard_floor) || shadow_sp < ORVAK_SHADOW_HARD_FLOOR)
    wasm_rt_trap(WASM_RT_TRAP_EXHAUSTION);
  const Ptr_t word = hint_word.load(std::memory_order_relaxed);
  if (word != 0) {
    const uint32_t one = 1;
    __builtin_memcpy(memory->data + word, &one, sizeof one);
  }
}

// The engine asks before an allocation while the hint is set.
extern "C" u32 Z_envZ_host_stack_low(Z_env_instance_t*, u32 shadow_sp) {
  return Low(shadow_sp) ? 1 : 0;
}
