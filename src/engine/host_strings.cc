// The engine's memory and string primitives (see glue/glue_string.c): the host's
// own versions over engine memory. Each checks its bounds once: the bytes it
// may read are clipped to the memory, and a call that would have to read past
// its end traps, as the engine's own loop would have on the guard region.
// The traps end the process: their death tests (host_strings_test.cc) leave
// no coverage counts behind.
#include <algorithm>
#include <bit>
#include <cstring>

#include "engine/wrap.h"

namespace {

struct Window {
  const char* at;
  uint64_t avail;  // bytes from at to the end of memory
};

Window At(Z_env_instance_t* env, u32 p) {
  const orvak::internal::Memory& m = orvak::internal::WrapperOf(env).memory();
  const uint64_t size = m.size();
  if (p >= size) [[unlikely]]
    wasm_rt_trap(WASM_RT_TRAP_OOB);
  return {reinterpret_cast<const char*>(m.base()) + p, size - p};
}

}  // namespace

extern "C" u32 Z_envZ_host_memcmp(Z_env_instance_t* env, u32 a, u32 b, u32 n) {
  if (n == 0) return 0;
  const Window x = At(env, a), y = At(env, b);
  const uint64_t m = std::min<uint64_t>({n, x.avail, y.avail});
  const int r = std::memcmp(x.at, y.at, m);
  if (r == 0 && m < n) [[unlikely]]
    wasm_rt_trap(WASM_RT_TRAP_OOB);
  return static_cast<u32>(r);
}

extern "C" u32 Z_envZ_host_strncmp(Z_env_instance_t* env, u32 a, u32 b, u32 n) {
  if (n == 0) return 0;
  const Window x = At(env, a), y = At(env, b);
  const uint64_t m = std::min<uint64_t>({n, x.avail, y.avail});
  const int r = std::strncmp(x.at, y.at, m);
  // Equal over the whole window without a terminator: the rest lies past
  // the end of memory.
  if (r == 0 && m < n && strnlen(x.at, m) == m) [[unlikely]]
    wasm_rt_trap(WASM_RT_TRAP_OOB);
  return static_cast<u32>(r);
}

extern "C" u32 Z_envZ_host_strcmp(Z_env_instance_t* env, u32 a, u32 b) {
  return Z_envZ_host_strncmp(env, a, b, UINT32_MAX);
}

extern "C" u32 Z_envZ_host_strlen(Z_env_instance_t* env, u32 s) {
  const Window x = At(env, s);
  // Most texts the engine measures are short names (function and module
  // names as a connection opens): a word at a time first, which costs less
  // than starting the vectorised search. The lowest flagged byte of a word is
  // its first NUL.
  constexpr uint64_t kOnes = 0x0101010101010101, kHighs = 0x8080808080808080;
  uint64_t i = 0;
  for (; i < 32 && x.avail - i >= 8; i += 8) {
    uint64_t w;
    std::memcpy(&w, x.at + i, 8);
    if (const uint64_t nul = (w - kOnes) & ~w & kHighs; nul != 0)
      return static_cast<u32>(i + static_cast<uint64_t>(std::countr_zero(nul)) / 8);
  }
  const void* end = std::memchr(x.at + i, 0, x.avail - i);
  if (end == nullptr) [[unlikely]]
    wasm_rt_trap(WASM_RT_TRAP_OOB);
  return static_cast<u32>(static_cast<const char*>(end) - x.at);
}

extern "C" u32 Z_envZ_host_memchr(Z_env_instance_t* env, u32 s, u32 c, u32 n) {
  if (n == 0) return 0;
  const Window x = At(env, s);
  const uint64_t m = std::min<uint64_t>(n, x.avail);
  const void* found = std::memchr(x.at, static_cast<unsigned char>(c), m);
  if (found != nullptr) return s + static_cast<u32>(static_cast<const char*>(found) - x.at);
  if (m < n) [[unlikely]]
    wasm_rt_trap(WASM_RT_TRAP_OOB);
  return 0;
}
