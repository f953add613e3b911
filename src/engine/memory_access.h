/* Loads and stores of the translated engine, on the memory's base address.
 *
 * wasm2c's own accessors take the memory object and read its data pointer at
 * every access; as stores go through char-typed copies, the compiler must
 * assume each store may change that pointer and reload it. Engine memory never
 * moves (it is reserved once at its maximum size), so the build rewrites the
 * translated code to read the base once per function, into a local, and to
 * access memory through these functions. Bounds stay enforced by the guard
 * region behind the memory. */
#ifndef ORVAK_SRC_ENGINE_MEMORY_ACCESS_H_
#define ORVAK_SRC_ENGINE_MEMORY_ACCESS_H_

#define ORVAK_LOAD(name, t1, t2, t3)                        \
  static inline t3 name##_b(u8* base, u64 addr) {           \
    t1 result;                                              \
    __builtin_memcpy(&result, base + addr, sizeof(t1));     \
    return (t3)(t2)result;                                  \
  }
#define ORVAK_STORE(name, t1, t2)                                 \
  static inline void name##_b(u8* base, u64 addr, t2 value) {     \
    t1 wrapped = (t1)value;                                       \
    __builtin_memcpy(base + addr, &wrapped, sizeof(t1));          \
  }

ORVAK_LOAD(i32_load, u32, u32, u32)
ORVAK_LOAD(i64_load, u64, u64, u64)
ORVAK_LOAD(f32_load, f32, f32, f32)
ORVAK_LOAD(f64_load, f64, f64, f64)
ORVAK_LOAD(i32_load8_s, s8, s32, u32)
ORVAK_LOAD(i64_load8_s, s8, s64, u64)
ORVAK_LOAD(i32_load8_u, u8, u32, u32)
ORVAK_LOAD(i64_load8_u, u8, u64, u64)
ORVAK_LOAD(i32_load16_s, s16, s32, u32)
ORVAK_LOAD(i64_load16_s, s16, s64, u64)
ORVAK_LOAD(i32_load16_u, u16, u32, u32)
ORVAK_LOAD(i64_load16_u, u16, u64, u64)
ORVAK_LOAD(i64_load32_s, s32, s64, u64)
ORVAK_LOAD(i64_load32_u, u32, u64, u64)
ORVAK_STORE(i32_store, u32, u32)
ORVAK_STORE(i64_store, u64, u64)
ORVAK_STORE(f32_store, f32, f32)
ORVAK_STORE(f64_store, f64, f64)
ORVAK_STORE(i32_store8, u8, u32)
ORVAK_STORE(i32_store16, u16, u32)
ORVAK_STORE(i64_store8, u8, u64)
ORVAK_STORE(i64_store16, u16, u64)
ORVAK_STORE(i64_store32, u32, u64)

#endif /* ORVAK_SRC_ENGINE_MEMORY_ACCESS_H_ */
