/* The engine heap's break, in place of wasi-libc's sbrk.
 *
 * dlmalloc takes its memory from sbrk 64 KiB at a time, and wasi-libc's sbrk
 * grows the linear memory by exactly that. Each growth is a change of the
 * host's page protections, which the host's system serialises over the whole
 * process and which makes page faults of every other connection wait: a
 * connection that fills a few megabytes grows dozens of times. This sbrk
 * grows the memory ahead of the break instead, by an eighth of its size and
 * at least 1 MiB, and hands out what lies below the memory's end first.
 * Memory grown but not reached yet costs the host no page. Where the memory
 * cannot grow that far (a connection's memory limit), it grows by exactly
 * what was asked, as before. */
#include <errno.h>
#include <stdint.h>
#include <unistd.h>

#include "glue.h"

enum { kWasmPage = 65536, kLeastAheadPages = 16 };

/* The break; 0 until the first call, which finds it at the memory's end. */
static uintptr_t heap_break;

void* sbrk(intptr_t increment) {
  const uintptr_t end = __builtin_wasm_memory_size(0) * kWasmPage;
  if (heap_break == 0) heap_break = end;
  if (increment == 0) return (void*)heap_break;
  /* dlmalloc asks only for whole pages, and never gives memory back. */
  if (increment < 0 || increment % kWasmPage != 0) __builtin_trap();
  const uintptr_t old = heap_break;
  if ((uintptr_t)increment > end - old) {
    const uintptr_t need = (old + (uintptr_t)increment - end) / kWasmPage;
    uintptr_t ahead = end / kWasmPage / 8;
    if (ahead < kLeastAheadPages) ahead = kLeastAheadPages;
    if (ahead < need) ahead = need;
    if (__builtin_wasm_memory_grow(0, ahead) == SIZE_MAX &&
        (ahead == need || __builtin_wasm_memory_grow(0, need) == SIZE_MAX)) {
      errno = ENOMEM;
      return (void*)-1;
    }
  }
  heap_break = old + (uintptr_t)increment;
  return (void*)old;
}
