/* The engine's standard streams and process exit, routed to the host.
 *
 * SQLite reaches stdio and exit only from diagnostic code that this build
 * never runs. Defining them here keeps the engine from linking wasi-libc's
 * versions, which would import WASI system calls the host does not serve:
 * any use reaches host_fwrite, host_fflush, host_fclose or host_exit instead.
 * The host leaves the streams unconnected. */
#include <stdio.h>
#include <stdlib.h>

#include "glue.h"

HOST_IMPORT(host_exit) void host_exit(int status);
HOST_IMPORT(host_fwrite) size_t host_fwrite(const void* p, size_t size, size_t n, FILE* stream);
HOST_IMPORT(host_fflush) int host_fflush(FILE* stream);
HOST_IMPORT(host_fclose) int host_fclose(FILE* stream);

size_t fwrite(const void* restrict p, size_t size, size_t n, FILE* restrict stream) {
  return host_fwrite(p, size, n, stream);
}

int fflush(FILE* stream) { return host_fflush(stream); }

int fclose(FILE* stream) { return host_fclose(stream); }

/* The host's exit hook may return; exit must not, so the engine traps. */
_Noreturn void exit(int status) {
  host_exit(status);
  __builtin_trap();
}
