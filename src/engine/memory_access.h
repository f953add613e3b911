/* Loads and stores of the translated engine, on the memory's base address.
 *
 * wasm2c's own accessors take the memory object and read its data pointer at
 * every access; as stores go through char-typed copies, the compiler must
 * assume each store may change that pointer and reload it. Engine memory never
 * moves (it is reserved once at its maximum size), so the build rewrites the
 * translated code (cmake/engine_base.sh) to access memory through these
 * functions, and to mark each function that takes the instance
 * (ORVAK_MEMORY_BASE) and each entry point (ORVAK_ENGINE_ENTRY). Bounds stay
 * enforced by the guard region behind the memory. cmake/engine_stack.sh adds
 * the stack checks (ORVAK_STACK_CHECK).
 *
 * The translated code is compiled in two forms from the same source:
 * - plain: each function reads the base once, into a local (`mbase`);
 * - segment (x86-64, ORVAK_ENGINE_ON_SEGMENT): every access is relative to
 *   the GS segment, whose base each entry point sets to its memory, and an
 *   entry nested in a host callback of another engine puts back on return
 *   (nested calls included). No general register holds the base, and no
 *   function loads it.
 * The host picks one at start-up (wasm_rt.cc). */
#ifndef ORVAK_SRC_ENGINE_MEMORY_ACCESS_H_
#define ORVAK_SRC_ENGINE_MEMORY_ACCESS_H_

/* local-exec by default: a direct %fs-relative access that holds no register,
 * for a library linked into an executable. A shared object cannot use it, so
 * builds of liborvak.so, or of a static library meant for one, choose
 * initial-exec (ORVAK_TLS_MODEL, set by cmake/Engine.cmake), which costs one
 * load of the variable's offset. */
#ifndef ORVAK_TLS_MODEL
#define ORVAK_TLS_MODEL "local-exec"
#endif
#define ORVAK_TLS __thread __attribute__((tls_model(ORVAK_TLS_MODEL), visibility("hidden")))

/* The stack check that cmake/engine_stack.sh puts at the head of every
 * function through which the engine can recurse: the thread's native stack
 * pointer against its floor (orvak_stack_floor, the highest address at which
 * the host wants to hear of it; all ones until the thread's floor is known),
 * and the shadow stack pointer against its mark (stack_limits.h). Below
 * either, the host decides what happens (stack_guard.cc). */
#include "stack_limits.h"
#ifdef ORVAK_ENGINE_ON_SEGMENT
extern ORVAK_TLS uintptr_t orvak_stack_floor;
#else
/* The plain form is the fallback, compiled once for every kind of library:
 * always initial-exec. */
extern __thread __attribute__((tls_model("initial-exec"), visibility("hidden")))
uintptr_t orvak_stack_floor;
#endif
void orvak_stack_low(wasm_rt_memory_t* memory, u32 sp);
#if defined(__x86_64__)
#define ORVAK_NATIVE_SP()                  \
  ({                                       \
    uintptr_t sp_;                         \
    __asm__("movq %%rsp, %0" : "=r"(sp_)); \
    sp_;                                   \
  })
#elif defined(__aarch64__)
#define ORVAK_NATIVE_SP()              \
  ({                                   \
    uintptr_t sp_;                     \
    __asm__("mov %0, sp" : "=r"(sp_)); \
    sp_;                               \
  })
#else
#define ORVAK_NATIVE_SP() ((uintptr_t)__builtin_frame_address(0))
#endif
#if defined(__x86_64__)
/* On x86-64 the check calls the host through orvak_stack_low_x86, which
 * keeps every register: so a checked function needs no frame, saved register
 * or spill for a call it almost never makes, and a small one stays a leaf.
 * The call steps over the red zone below the stack pointer, where a leaf
 * keeps its locals; the unwind rules give the caller's stack pointer above
 * it. */
#define ORVAK_STACK_LOW(memory, sp)                                                              \
  __asm__ volatile("lea -128(%%rsp), %%rsp\n\tcall orvak_stack_low_x86\n\tlea 128(%%rsp), %%rsp" \
                   :                                                                             \
                   : "D"(memory), "S"(sp)                                                        \
                   : "memory", "cc")
__asm__(
    ".pushsection .text.orvak_stack_low_x86,\"axG\",@progbits,orvak_stack_low_x86,comdat\n"
    ".weak orvak_stack_low_x86\n"
    ".hidden orvak_stack_low_x86\n"
    ".type orvak_stack_low_x86, @function\n"
    "orvak_stack_low_x86:\n"
    ".cfi_startproc\n"
    ".cfi_def_cfa %rsp, 136\n"
    ".cfi_offset %rip, -136\n"
    "push %rbp\n"
    ".cfi_adjust_cfa_offset 8\n"
    ".cfi_offset %rbp, -144\n"
    "mov %rsp, %rbp\n"
    ".cfi_def_cfa_register %rbp\n"
    "push %rax\npush %rcx\npush %rdx\npush %rsi\npush %rdi\n"
    "push %r8\npush %r9\npush %r10\npush %r11\n"
    "and $-16, %rsp\n"
    "sub $256, %rsp\n"
    "movups %xmm0, 0(%rsp)\nmovups %xmm1, 16(%rsp)\nmovups %xmm2, 32(%rsp)\n"
    "movups %xmm3, 48(%rsp)\nmovups %xmm4, 64(%rsp)\nmovups %xmm5, 80(%rsp)\n"
    "movups %xmm6, 96(%rsp)\nmovups %xmm7, 112(%rsp)\nmovups %xmm8, 128(%rsp)\n"
    "movups %xmm9, 144(%rsp)\nmovups %xmm10, 160(%rsp)\nmovups %xmm11, 176(%rsp)\n"
    "movups %xmm12, 192(%rsp)\nmovups %xmm13, 208(%rsp)\nmovups %xmm14, 224(%rsp)\n"
    "movups %xmm15, 240(%rsp)\n"
    "call orvak_stack_low\n"
    "movups 0(%rsp), %xmm0\nmovups 16(%rsp), %xmm1\nmovups 32(%rsp), %xmm2\n"
    "movups 48(%rsp), %xmm3\nmovups 64(%rsp), %xmm4\nmovups 80(%rsp), %xmm5\n"
    "movups 96(%rsp), %xmm6\nmovups 112(%rsp), %xmm7\nmovups 128(%rsp), %xmm8\n"
    "movups 144(%rsp), %xmm9\nmovups 160(%rsp), %xmm10\nmovups 176(%rsp), %xmm11\n"
    "movups 192(%rsp), %xmm12\nmovups 208(%rsp), %xmm13\nmovups 224(%rsp), %xmm14\n"
    "movups 240(%rsp), %xmm15\n"
    "lea -72(%rbp), %rsp\n"
    "pop %r11\npop %r10\npop %r9\npop %r8\n"
    "pop %rdi\npop %rsi\npop %rdx\npop %rcx\npop %rax\n"
    "pop %rbp\n"
    ".cfi_def_cfa %rsp, 136\n"
    "ret\n"
    ".cfi_endproc\n"
    ".size orvak_stack_low_x86, .-orvak_stack_low_x86\n"
    ".popsection\n");
#else
#define ORVAK_STACK_LOW(memory, sp) orvak_stack_low((memory), (sp))
#endif
#define ORVAK_STACK_CHECK(memory, sp)                                                            \
  if (__builtin_expect((ORVAK_NATIVE_SP() < orvak_stack_floor) | ((sp) < ORVAK_SHADOW_MARK), 0)) \
  ORVAK_STACK_LOW(memory, sp)

/* Indirect calls, through the constant copy of the function table that
 * engine_base.sh writes beside the init code: the index must lie in the
 * table and the entry's signature be the call's, else the engine traps, as
 * WebAssembly requires. Unlike the instance's table (a host allocation that
 * any store might change, for all GCC knows), the copy costs no loads but
 * the entry's, and a call in a loop keeps its checks out of the loop. */
typedef struct {
  u32 type;
  wasm_rt_function_ptr_t func;
} orvak_table_entry;
#define ORVAK_CALL_INDIRECT(t, type_id, x, ...)                                                   \
  ((__builtin_expect(                                                                             \
        (x) < sizeof orvak_table / sizeof *orvak_table && orvak_table[x].type == (type_id), 1) || \
    (wasm_rt_trap(WASM_RT_TRAP_CALL_INDIRECT), 0)),                                               \
   ((t)orvak_table[x].func)(__VA_ARGS__))

#ifndef ORVAK_ENGINE_ON_SEGMENT

#define ORVAK_MEMORY_BASE(instance)                  \
  u8* const mbase = (instance)->Z_envZ_memory->data; \
  (void)mbase
#define ORVAK_ENGINE_ENTRY(instance) (void)0
#define ORVAK_BULK_BARRIER() (void)0

/* An access is its address, taken once, plus its constant offset: so GCC
 * sees the bytes of one address side by side and merges the byte loads and
 * stores SQLite makes of its big-endian integers into one access each. */
#define ORVAK_LOAD(t1, t2, t3, base, addr, offset)                              \
  ({                                                                            \
    const u8* const orvak_at_ = (base) + (addr);                                \
    t1 orvak_value_;                                                            \
    __builtin_memcpy(&orvak_value_, orvak_at_ + (offset), sizeof orvak_value_); \
    (t3)(t2) orvak_value_;                                                      \
  })
#define ORVAK_STORE(t1, t2, base, addr, offset, value)                          \
  do {                                                                          \
    u8* const orvak_at_ = (base) + (addr);                                      \
    const t1 orvak_value_ = (t1)(t2)(value);                                    \
    __builtin_memcpy(orvak_at_ + (offset), &orvak_value_, sizeof orvak_value_); \
  } while (0)

#else /* ORVAK_ENGINE_ON_SEGMENT */

/* How the GS base is written: 1 by wrgsbase, 2 by arch_prctl where the kernel
 * does not allow the instruction (set by the host). */
extern int orvak_engine_segment_mode;
void orvak_engine_segment_set(u64 base);

/* The "memory" clobber keeps every engine access on its side of the write. */
static inline void orvak_gs_write(u64 value) {
  if (__builtin_expect(orvak_engine_segment_mode == 1, 1))
    __asm__ volatile("wrgsbase %0" : : "r"(value) : "memory");
  else
    orvak_engine_segment_set(value);
}

/* The segment form's functions take no instance: the instance being run and
 * its stack pointer (the module's one mutable global) are the thread's, set
 * by the entry point, so no function keeps the instance in a register of its
 * own. While an instance is current its stack pointer lives in orvak_sp; the
 * instance's own field holds it whenever another one is current (or none).
 *
 * The current instance stays current after the outermost call returns to the
 * host (orvak_depth, the calls running, is then 0), so the next call into the
 * same engine, the common case, only compares: it neither loads nor stores a
 * stack pointer, and its return does nothing but count. Between calls an
 * instance's stack pointer is back at the value the call found, which its
 * field still holds; so an instance left current needs no write-back, and
 * its field is never written while it is not running: an entry into another
 * instance just takes over. Only an entry nested inside a running instance's
 * callback parks that instance's stack pointer in its field and puts it
 * back on return (nested calls included). An instance being freed stops
 * being current (orvak_segment_forget); one that another thread left current
 * is only ever compared, never read or written, and at rest holds the same
 * stack pointer as every instance made from the same image.
 *
 * Writing the GS base costs far more than a call into the engine (wrgsbase is
 * serialising), so it is written only when it changes: it stays set after the
 * engine returns to the host, and only an entry nested inside another
 * engine's callback puts that engine's base back on its way out. Nothing
 * outside the engine uses GS on this platform. */
/* One set for every piece of the translation (cmake/engine_split.sh): the
 * module piece defines them. */
#ifdef ORVAK_DEFINE_SEGMENT_STATE
#define ORVAK_SEGMENT_STATE ORVAK_TLS
#else
#define ORVAK_SEGMENT_STATE extern ORVAK_TLS
#endif
ORVAK_SEGMENT_STATE Z_engine_instance_t* orvak_cur;
ORVAK_SEGMENT_STATE u32 orvak_sp;
ORVAK_SEGMENT_STATE u32 orvak_depth;
ORVAK_SEGMENT_STATE u64 orvak_current_gs;

/* The running instance an entry nested in, or the entered instance itself
 * when there is nothing to put back on return. */
typedef Z_engine_instance_t* orvak_entry;

/* Called by the host as an instance record is freed or kept for reuse. */
void orvak_segment_forget(Z_engine_instance_t* instance);
/* The entry and return of another instance than the current one, or on
 * another memory base: out of line, so that the common call keeps no more
 * than the instance in a register. */
orvak_entry orvak_segment_switch(Z_engine_instance_t* instance);
void orvak_segment_return(Z_engine_instance_t* outer);

static inline void orvak_segment_base(Z_engine_instance_t* instance) {
  const u64 base = (u64)(uintptr_t)instance->Z_envZ_memory->data;
  if (__builtin_expect(orvak_current_gs != base, 0)) {
    orvak_gs_write(base);
    orvak_current_gs = base;
  }
}

#ifdef ORVAK_DEFINE_SEGMENT_STATE
void orvak_segment_forget(Z_engine_instance_t* instance) {
  if (orvak_cur == instance && orvak_depth == 0) orvak_cur = 0;
}

__attribute__((noinline, cold)) orvak_entry orvak_segment_switch(Z_engine_instance_t* instance) {
  Z_engine_instance_t* outer = orvak_cur;
  if (outer != instance) {
    if (orvak_depth != 0) {
      outer->w2c___stack_pointer = orvak_sp;
    } else {
      outer = instance;
    }
    orvak_cur = instance;
    orvak_sp = instance->w2c___stack_pointer;
  }
  ++orvak_depth;
  orvak_segment_base(instance);
  return outer;
}

__attribute__((noinline, cold)) void orvak_segment_return(Z_engine_instance_t* outer) {
  Z_engine_instance_t* const inner = orvak_cur;
  inner->w2c___stack_pointer = orvak_sp;
  orvak_cur = outer;
  orvak_sp = outer->w2c___stack_pointer;
  orvak_segment_base(outer);
}
#endif

static inline orvak_entry orvak_segment_enter(Z_engine_instance_t* instance) {
  if (__builtin_expect(orvak_cur == instance &&
                           orvak_current_gs == (u64)(uintptr_t)instance->Z_envZ_memory->data,
                       1)) {
    ++orvak_depth;
    return instance;
  }
  return orvak_segment_switch(instance);
}
static inline void orvak_segment_leave(const orvak_entry* outer) {
  --orvak_depth;
  if (__builtin_expect(*outer != orvak_cur, 0)) orvak_segment_return(*outer);
}

/* The accessors keep the plain form's signature; the base they get is unused. */
#define ORVAK_MEMORY_BASE(instance) \
  u8* const mbase = 0;              \
  (void)mbase
#define ORVAK_ENGINE_ENTRY(instance)                                              \
  __attribute__((cleanup(orvak_segment_leave))) const orvak_entry orvak_entered = \
      orvak_segment_enter(instance)
/* Bulk memory runs on the generic address of the same bytes. */
#define ORVAK_BULK_BARRIER() __asm__ volatile("" : : : "memory")

/* Engine memory is untyped: any access may overlap any other. The address
 * and the constant offset stay apart, as in the plain form. */
typedef u8 __attribute__((aligned(1), may_alias)) orvak_unaligned_u8;
typedef s8 __attribute__((aligned(1), may_alias)) orvak_unaligned_s8;
typedef u16 __attribute__((aligned(1), may_alias)) orvak_unaligned_u16;
typedef s16 __attribute__((aligned(1), may_alias)) orvak_unaligned_s16;
typedef u32 __attribute__((aligned(1), may_alias)) orvak_unaligned_u32;
typedef s32 __attribute__((aligned(1), may_alias)) orvak_unaligned_s32;
typedef u64 __attribute__((aligned(1), may_alias)) orvak_unaligned_u64;
typedef f32 __attribute__((aligned(1), may_alias)) orvak_unaligned_f32;
typedef f64 __attribute__((aligned(1), may_alias)) orvak_unaligned_f64;
#define ORVAK_LOAD(t1, t2, t3, base, addr, offset) \
  ((void)(base),                                   \
   (t3)(t2) *                                      \
       (const __seg_gs orvak_unaligned_##t1*)((const __seg_gs u8*)(uintptr_t)(addr) + (offset)))
#define ORVAK_STORE(t1, t2, base, addr, offset, value)                              \
  do {                                                                              \
    (void)(base);                                                                   \
    *(__seg_gs orvak_unaligned_##t1*)((__seg_gs u8*)(uintptr_t)(addr) + (offset)) = \
        (t1)(t2)(value);                                                            \
  } while (0)

#endif /* ORVAK_ENGINE_ON_SEGMENT */

/* The accessors engine_base.sh rewrites wasm2c's loads and stores to. */
#define i32_load_b(base, addr, offset) ORVAK_LOAD(u32, u32, u32, base, addr, offset)
#define i64_load_b(base, addr, offset) ORVAK_LOAD(u64, u64, u64, base, addr, offset)
#define f32_load_b(base, addr, offset) ORVAK_LOAD(f32, f32, f32, base, addr, offset)
#define f64_load_b(base, addr, offset) ORVAK_LOAD(f64, f64, f64, base, addr, offset)
#define i32_load8_s_b(base, addr, offset) ORVAK_LOAD(s8, s32, u32, base, addr, offset)
#define i64_load8_s_b(base, addr, offset) ORVAK_LOAD(s8, s64, u64, base, addr, offset)
#define i32_load8_u_b(base, addr, offset) ORVAK_LOAD(u8, u32, u32, base, addr, offset)
#define i64_load8_u_b(base, addr, offset) ORVAK_LOAD(u8, u64, u64, base, addr, offset)
#define i32_load16_s_b(base, addr, offset) ORVAK_LOAD(s16, s32, u32, base, addr, offset)
#define i64_load16_s_b(base, addr, offset) ORVAK_LOAD(s16, s64, u64, base, addr, offset)
#define i32_load16_u_b(base, addr, offset) ORVAK_LOAD(u16, u32, u32, base, addr, offset)
#define i64_load16_u_b(base, addr, offset) ORVAK_LOAD(u16, u64, u64, base, addr, offset)
#define i64_load32_s_b(base, addr, offset) ORVAK_LOAD(s32, s64, u64, base, addr, offset)
#define i64_load32_u_b(base, addr, offset) ORVAK_LOAD(u32, u64, u64, base, addr, offset)
#define i32_store_b(base, addr, offset, value) ORVAK_STORE(u32, u32, base, addr, offset, value)
#define i64_store_b(base, addr, offset, value) ORVAK_STORE(u64, u64, base, addr, offset, value)
#define f32_store_b(base, addr, offset, value) ORVAK_STORE(f32, f32, base, addr, offset, value)
#define f64_store_b(base, addr, offset, value) ORVAK_STORE(f64, f64, base, addr, offset, value)
#define i32_store8_b(base, addr, offset, value) ORVAK_STORE(u8, u32, base, addr, offset, value)
#define i32_store16_b(base, addr, offset, value) ORVAK_STORE(u16, u32, base, addr, offset, value)
#define i64_store8_b(base, addr, offset, value) ORVAK_STORE(u8, u64, base, addr, offset, value)
#define i64_store16_b(base, addr, offset, value) ORVAK_STORE(u16, u64, base, addr, offset, value)
#define i64_store32_b(base, addr, offset, value) ORVAK_STORE(u32, u64, base, addr, offset, value)

#endif /* ORVAK_SRC_ENGINE_MEMORY_ACCESS_H_ */
