// The runtime that the translated engine calls: memories, tables, function
// types and traps, as wasm-rt.h declares them.
//
// Engine memories are always imported (each is a Memory of its Wrapper), so
// memory.grow reaches Memory::Grow. Bounds are enforced by the guard region
// behind every memory (mem_unix.cc): the translated code does no checks of its
// own, and a fault inside a guarded range is reported here as a trap.
//
// Only what the translated engine calls is defined: it imports its memory,
// never grows its table and has no reference tables.
//
// The fault handler and the traps end the process: the death tests that run
// them (trap_test.cc, stack_guard_test.cc) leave no coverage counts behind.
//
// wasm_rt_init also picks the form of the engine (memory_access.h): on x86-64
// the segment form wherever the kernel lets user code write the GS base
// (FSGSBASE), else the plain form. ORVAK_ENGINE_BASE=plain forces the plain
// form; ORVAK_ENGINE_BASE=segment forces the segment form, its base then
// written by arch_prctl where the instruction is not allowed (slow: for
// measuring under tools that lack it, such as valgrind).
#include <signal.h>
#include <unistd.h>
#if defined(__x86_64__) && defined(__linux__)
#include <asm/prctl.h>
#include <sys/auxv.h>
#include <sys/syscall.h>
#endif

#include <array>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "engine/mem.h"
#include "engine/trap.h"
#include "wasm-rt.h"

namespace orvak::internal {
namespace {

// Guarded ranges, in fixed slots so that the signal handler can read them
// without locks. Every range has the same length. The free slots are a stack,
// so that taking and giving back one costs the same however many are held;
// the handler reads only up to the highest slot ever taken.
constexpr size_t kSlots = 32768;
std::array<std::atomic<uintptr_t>, kSlots> guarded_bases{};
std::atomic<uint64_t> guarded_bytes{0};
std::atomic<size_t> slots_reached{0};  // slots [0, reached) have been taken
std::mutex slots_mu;
std::vector<uint32_t> free_slots;  // below slots_reached; guarded by slots_mu
struct sigaction previous_segv, previous_bus;

[[noreturn]] void Die(const char* message) {
  // Only async-signal-safe calls: this runs inside a fault handler.
  static const char prefix[] = "orvak: engine trap: ";
  ssize_t ignored = write(STDERR_FILENO, prefix, sizeof prefix - 1);
  ignored = write(STDERR_FILENO, message, strlen(message));
  ignored = write(STDERR_FILENO, "\n", 1);
  (void)ignored;
  abort();
}

bool InGuardedRange(uintptr_t addr) {
  const uint64_t bytes = guarded_bytes.load(std::memory_order_relaxed);
  const size_t reached = slots_reached.load(std::memory_order_acquire);
  for (size_t i = 0; i < reached; ++i) {
    const uintptr_t base = guarded_bases[i].load(std::memory_order_relaxed);
    if (base != 0 && addr >= base && addr - base < bytes) return true;
  }
  return false;
}

void OnFault(int sig, siginfo_t* info, void* context) {
  if (InGuardedRange(reinterpret_cast<uintptr_t>(info->si_addr)))
    Die("out-of-bounds memory access");
  // Not ours: restore whatever handled this signal before and return, so the
  // faulting instruction runs again under it.
  sigaction(sig, sig == SIGSEGV ? &previous_segv : &previous_bus, nullptr);
  (void)context;
}

}  // namespace

int RegisterGuardedRange(uint8_t* base, uint64_t bytes) {
  PrepareTrapHandling();
  guarded_bytes.store(bytes, std::memory_order_relaxed);
  size_t slot;
  {
    std::lock_guard lock(slots_mu);
    if (!free_slots.empty()) {
      slot = free_slots.back();
      free_slots.pop_back();
    } else if (const size_t next = slots_reached.load(std::memory_order_relaxed); next < kSlots) {
      slot = next;
    } else {
      // All slots taken: the memory is still guarded, only a fault in it is
      // reported by the system's default action instead of our message.
      return -1;
    }
    guarded_bases[slot].store(reinterpret_cast<uintptr_t>(base), std::memory_order_relaxed);
    if (slot == slots_reached.load(std::memory_order_relaxed))
      slots_reached.store(slot + 1, std::memory_order_release);
  }
  return static_cast<int>(slot);
}

void UnregisterGuardedRange(int slot) {
  if (slot < 0) return;
  std::lock_guard lock(slots_mu);
  guarded_bases[static_cast<size_t>(slot)].store(0, std::memory_order_relaxed);
  free_slots.push_back(static_cast<uint32_t>(slot));
}

void PrepareTrapHandling() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction sa {};
    sa.sa_sigaction = OnFault;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGSEGV, &sa, &previous_segv);
    sigaction(SIGBUS, &sa, &previous_bus);
  });
  // A thread that exhausts its stack inside the engine can only report the
  // fault from a stack of its own. It is set up once per thread and taken down
  // before it is freed at thread exit.
  struct AltStack {
    std::vector<char> stack;
    bool ours = false;
    AltStack() {
      stack_t current{};
      if (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE)) return;
      stack.resize(64 * 1024);
      stack_t ss{};
      ss.ss_sp = stack.data();
      ss.ss_size = stack.size();
      ours = sigaltstack(&ss, nullptr) == 0;
    }
    ~AltStack() {
      if (!ours) return;
      stack_t off{};
      off.ss_flags = SS_DISABLE;
      sigaltstack(&off, nullptr);
    }
  };
  thread_local AltStack alt_stack;
  (void)alt_stack;
}

}  // namespace orvak::internal

using orvak::internal::Memory;

namespace {

struct FuncType {
  std::vector<wasm_rt_type_t> params, results;
  bool operator==(const FuncType&) const = default;
};
std::mutex func_types_mu;
std::vector<FuncType> func_types;  // index is the registered type id
std::atomic<bool> initialized{false};

}  // namespace

extern "C" {

#if defined(__x86_64__) && defined(__linux__)
int orvak_engine_segment_mode = 0;

// Only where the kernel does not let user code write the GS base and
// ORVAK_ENGINE_BASE=segment asks for the segment form all the same.
void orvak_engine_segment_set(uint64_t base) {
  if (syscall(SYS_arch_prctl, ARCH_SET_GS, static_cast<unsigned long>(base)) != 0)
    orvak::internal::Die("cannot write the GS base");
}

static int ChooseSegmentMode() {
#ifndef HWCAP2_FSGSBASE
#define HWCAP2_FSGSBASE (1 << 1)
#endif
  const bool instructions = (getauxval(AT_HWCAP2) & HWCAP2_FSGSBASE) != 0;
  const char* choice = getenv("ORVAK_ENGINE_BASE");
  if (choice != nullptr && strcmp(choice, "plain") == 0) return 0;
  if (choice != nullptr && strcmp(choice, "segment") == 0) return instructions ? 1 : 2;
  return instructions ? 1 : 0;
}
#endif

void wasm_rt_init(void) {
#if defined(__x86_64__) && defined(__linux__)
  orvak_engine_segment_mode = ChooseSegmentMode();
#endif
  initialized = true;
}
bool wasm_rt_is_initialized(void) { return initialized; }
void wasm_rt_free(void) {}

const char* wasm_rt_strerror(wasm_rt_trap_t trap) {
  switch (trap) {
    case WASM_RT_TRAP_NONE:
      return "no error";
    case WASM_RT_TRAP_OOB:
      return "out-of-bounds memory access";
    case WASM_RT_TRAP_INT_OVERFLOW:
      return "integer overflow on divide or truncation";
    case WASM_RT_TRAP_DIV_BY_ZERO:
      return "integer divide by zero";
    case WASM_RT_TRAP_INVALID_CONVERSION:
      return "conversion from NaN to integer";
    case WASM_RT_TRAP_UNREACHABLE:
      return "unreachable instruction executed";
    case WASM_RT_TRAP_CALL_INDIRECT:
      return "invalid call_indirect";
    case WASM_RT_TRAP_UNCAUGHT_EXCEPTION:
      return "uncaught exception";
    case WASM_RT_TRAP_EXHAUSTION:
      return "call stack exhausted";
  }
  return "unknown trap";
}

void wasm_rt_trap(wasm_rt_trap_t trap) { orvak::internal::Die(wasm_rt_strerror(trap)); }

uint32_t wasm_rt_register_func_type(uint32_t params, uint32_t results, ...) {
  FuncType type;
  va_list args;
  va_start(args, results);
  for (uint32_t i = 0; i < params; ++i)
    type.params.push_back(static_cast<wasm_rt_type_t>(va_arg(args, int)));
  for (uint32_t i = 0; i < results; ++i)
    type.results.push_back(static_cast<wasm_rt_type_t>(va_arg(args, int)));
  va_end(args);
  std::lock_guard lock(func_types_mu);
  for (uint32_t i = 0; i < func_types.size(); ++i)
    if (func_types[i] == type) return i + 1;
  func_types.push_back(std::move(type));
  return static_cast<uint32_t>(func_types.size());
}

uint32_t wasm_rt_grow_memory(wasm_rt_memory_t* memory, uint32_t pages) {
  const int64_t old = Memory::FromSlice(memory).Grow(pages, memory->max_pages);
  return old < 0 ? UINT32_MAX : static_cast<uint32_t>(old);
}

void wasm_rt_allocate_funcref_table(wasm_rt_funcref_table_t* table, uint32_t elements,
                                    uint32_t max_elements) {
  table->data =
      static_cast<wasm_rt_funcref_t*>(calloc(elements ? elements : 1, sizeof(wasm_rt_funcref_t)));
  if (table->data == nullptr) orvak::internal::Die("out of memory for a table");
  table->size = elements;
  table->max_size = max_elements;
}

void wasm_rt_free_funcref_table(wasm_rt_funcref_table_t* table) {
  free(table->data);
  *table = {};
}

}  // extern "C"
