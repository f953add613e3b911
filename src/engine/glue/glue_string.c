/* The engine's memory and string primitives, served by the host.
 *
 * wasi-libc's versions are byte loops; the host runs its own, vectorised ones
 * over the same bytes of engine memory, checking the bounds once per call.
 * Defining them here keeps the engine from linking libc's. memcpy, memmove
 * and memset need no host: they compile to bulk memory instructions.
 *
 * memcmp compares short spans itself (memcmp_inline.h): a call into the host
 * costs about 40 instructions, 2.3% of the engine's on a broad workload. */
#include <stdint.h>
#include <string.h>

#define ORVAK_MEMCMP_DEFINITION
#include "glue.h"
#include "memcmp_inline.h"

HOST_IMPORT(host_memcmp) int host_memcmp(const void* a, const void* b, size_t n);
HOST_IMPORT(host_strcmp) int host_strcmp(const char* a, const char* b);
HOST_IMPORT(host_strncmp) int host_strncmp(const char* a, const char* b, size_t n);
HOST_IMPORT(host_strlen) size_t host_strlen(const char* s);
HOST_IMPORT(host_memchr) void* host_memchr(const void* s, int c, size_t n);

int orvak_memcmp_host(const void* a, const void* b, size_t n) { return host_memcmp(a, b, n); }
int memcmp(const void* a, const void* b, size_t n) { return orvak_memcmp(a, b, n); }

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
