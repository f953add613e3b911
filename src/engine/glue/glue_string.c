/* The engine's memory and string primitives, served by the host.
 *
 * wasi-libc's versions are byte loops; the host runs its own, vectorised ones
 * over the same bytes of engine memory, checking the bounds once per call.
 * Defining them here keeps the engine from linking libc's. memcpy, memmove
 * and memset need no host: they compile to bulk memory instructions.
 *
 * memcmp compares short spans itself, a word at a time: most of its calls
 * are index keys and record fields of a few dozen bytes, for which the call
 * into the host costs more than the comparison (about 40 instructions a call,
 * 2.3% of the engine's instructions on a broad workload). */
#include <stdint.h>
#include <string.h>

#include "glue.h"

HOST_IMPORT(host_memcmp) int host_memcmp(const void* a, const void* b, size_t n);
HOST_IMPORT(host_strcmp) int host_strcmp(const char* a, const char* b);
HOST_IMPORT(host_strncmp) int host_strncmp(const char* a, const char* b, size_t n);
HOST_IMPORT(host_strlen) size_t host_strlen(const char* s);
HOST_IMPORT(host_memchr) void* host_memchr(const void* s, int c, size_t n);

/* Spans from this size on go to the host's vectorised loop. */
#define ORVAK_MEMCMP_HOST_FROM 64

/* The order of the first byte in which the little-endian words x != y
 * differ. */
static int wordOrder(uint64_t x, uint64_t y) {
  const int shift = __builtin_ctzll(x ^ y) & ~7;
  return (int)((x >> shift) & 0xff) - (int)((y >> shift) & 0xff);
}

static uint64_t load64(const unsigned char* p) {
  uint64_t v;
  __builtin_memcpy(&v, p, 8);
  return v;
}

static uint32_t load32(const unsigned char* p) {
  uint32_t v;
  __builtin_memcpy(&v, p, 4);
  return v;
}

/* Reads only the n bytes of each span (the last word overlaps the one
 * before it), so it traps where any comparison of them would: past the end
 * of memory. */
int memcmp(const void* a, const void* b, size_t n) {
  const unsigned char* p = a;
  const unsigned char* q = b;
  if (n >= ORVAK_MEMCMP_HOST_FROM) return host_memcmp(a, b, n);
  if (n >= 8) {
    for (size_t i = 0; i + 8 <= n; i += 8) {
      const uint64_t x = load64(p + i), y = load64(q + i);
      if (x != y) return wordOrder(x, y);
    }
    const uint64_t x = load64(p + n - 8), y = load64(q + n - 8);
    return x == y ? 0 : wordOrder(x, y);
  }
  if (n >= 4) {
    uint32_t x = load32(p), y = load32(q);
    if (x == y) {
      x = load32(p + n - 4);
      y = load32(q + n - 4);
      if (x == y) return 0;
    }
    return wordOrder(x, y);
  }
  for (size_t i = 0; i < n; ++i) {
    if (p[i] != q[i]) return (int)p[i] - (int)q[i];
  }
  return 0;
}
/* SQLite looks mostly in short texts (the literal runs of printf formats
 * between conversions): a byte loop costs less there than wasi-libc's word
 * loop, which first steps to an aligned address. */
char* strchr(const char* s, int c) {
  const char ch = (char)c;
  for (;; ++s) {
    if (*s == ch) return (char*)s;
    if (*s == 0) return 0;
  }
}

int strcmp(const char* a, const char* b) { return host_strcmp(a, b); }
int strncmp(const char* a, const char* b, size_t n) { return host_strncmp(a, b, n); }
size_t strlen(const char* s) { return host_strlen(s); }
void* memchr(const void* s, int c, size_t n) { return host_memchr(s, c, n); }
