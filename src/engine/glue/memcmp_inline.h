/* The engine's memcmp, which SQLite's amalgamation calls inline: it is
 * included ahead of it (cmake/Engine.cmake), after <string.h>, and turns its
 * calls into calls of orvak_memcmp, so that a comparison of a constant size
 * (the 16 bytes of a database header, a record's field) becomes a load or
 * two. glue_string.c defines memcmp itself from it for the rest of the
 * engine.
 *
 * It compares short spans itself, a word at a time: most of its calls are
 * index keys and record fields of a few dozen bytes, for which the call into
 * the host costs more than the comparison. */
#ifndef ORVAK_SRC_ENGINE_GLUE_MEMCMP_INLINE_H_
#define ORVAK_SRC_ENGINE_GLUE_MEMCMP_INLINE_H_

#include <stdint.h>
#include <string.h>

/* Longer spans go to the host's vectorised loop through this one function
 * (glue_string.c), so that the functions comparing inline do not call the
 * host themselves (which would put a stack check in each). */
int orvak_memcmp_host(const void* a, const void* b, size_t n);

/* Spans from this size on go to the host's vectorised loop. */
#define ORVAK_MEMCMP_HOST_FROM 64

/* The order of the first byte in which the little-endian words x != y
 * differ. */
static inline int orvak_word_order(uint64_t x, uint64_t y) {
  const int shift = __builtin_ctzll(x ^ y) & ~7;
  return (int)((x >> shift) & 0xff) - (int)((y >> shift) & 0xff);
}

static inline uint64_t orvak_load64(const unsigned char* p) {
  uint64_t v;
  __builtin_memcpy(&v, p, 8);
  return v;
}

static inline uint32_t orvak_load32(const unsigned char* p) {
  uint32_t v;
  __builtin_memcpy(&v, p, 4);
  return v;
}

/* Reads only the n bytes of each span (the last word overlaps the one
 * before it), so it traps where any comparison of them would: past the end
 * of memory. */
static inline int orvak_memcmp(const void* a, const void* b, size_t n) {
  const unsigned char* p = a;
  const unsigned char* q = b;
  if (n >= ORVAK_MEMCMP_HOST_FROM) return orvak_memcmp_host(a, b, n);
  if (n >= 8) {
    for (size_t i = 0; i + 8 <= n; i += 8) {
      const uint64_t x = orvak_load64(p + i), y = orvak_load64(q + i);
      if (x != y) return orvak_word_order(x, y);
    }
    const uint64_t x = orvak_load64(p + n - 8), y = orvak_load64(q + n - 8);
    return x == y ? 0 : orvak_word_order(x, y);
  }
  if (n >= 4) {
    uint32_t x = orvak_load32(p), y = orvak_load32(q);
    if (x == y) {
      x = orvak_load32(p + n - 4);
      y = orvak_load32(q + n - 4);
      if (x == y) return 0;
    }
    return orvak_word_order(x, y);
  }
  for (size_t i = 0; i < n; ++i) {
    if (p[i] != q[i]) return (int)p[i] - (int)q[i];
  }
  return 0;
}
#ifndef ORVAK_MEMCMP_DEFINITION
#define memcmp(a, b, n) orvak_memcmp((a), (b), (n))
#endif

#endif /* ORVAK_SRC_ENGINE_GLUE_MEMCMP_INLINE_H_ */
