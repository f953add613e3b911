/* The engine's memory and string primitives, served by the host.
 *
 * wasi-libc's versions are byte loops; the host runs its own, vectorised ones
 * over the same bytes of engine memory, checking the bounds once per call.
 * Defining them here keeps the engine from linking libc's. memcpy, memmove
 * and memset need no host: they compile to bulk memory instructions. */
#include <string.h>

#include "glue.h"

HOST_IMPORT(host_memcmp) int host_memcmp(const void* a, const void* b, size_t n);
HOST_IMPORT(host_strcmp) int host_strcmp(const char* a, const char* b);
HOST_IMPORT(host_strncmp) int host_strncmp(const char* a, const char* b, size_t n);
HOST_IMPORT(host_strlen) size_t host_strlen(const char* s);
HOST_IMPORT(host_memchr) void* host_memchr(const void* s, int c, size_t n);

int memcmp(const void* a, const void* b, size_t n) { return host_memcmp(a, b, n); }
int strcmp(const char* a, const char* b) { return host_strcmp(a, b); }
int strncmp(const char* a, const char* b, size_t n) { return host_strncmp(a, b, n); }
size_t strlen(const char* s) { return host_strlen(s); }
void* memchr(const void* s, int c, size_t n) { return host_memchr(s, c, n); }
