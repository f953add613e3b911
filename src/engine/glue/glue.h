/* The engine's C glue: what SQLite, compiled for wasm32, needs around it to
 * run against a host. The glue is the only code in the engine that knows the
 * host exists. Every host_* function is imported from the module "env" and
 * every entry point ending in _host is exported for the host to call.
 *
 * Calling convention across the boundary: 32-bit integers and addresses,
 * 64-bit integers where SQLite's C interface has them, booleans as 0 or 1,
 * text as NUL-terminated UTF-8 in engine memory. */
#ifndef ORVAK_SRC_ENGINE_GLUE_GLUE_H_
#define ORVAK_SRC_ENGINE_GLUE_GLUE_H_

#include "abi.h"
#include "sqlite3.h"

#define HOST_IMPORT(name) __attribute__((import_module("env"), import_name(#name)))
#define HOST_EXPORT(name) __attribute__((export_name(#name), used))

/* The amalgamation's own sqlite3_vfs_find, renamed by the build's patch. */
sqlite3_vfs* sqlite3_vfs_find_registered(const char* zVfs);

/* Host services (randomness, sleep, time) shared by every VFS record. */
HOST_IMPORT(host_randomness) int host_randomness(sqlite3_vfs*, int n, char* p);
HOST_IMPORT(host_sleep) int host_sleep(sqlite3_vfs*, int microseconds);
HOST_IMPORT(host_current_time_64) int host_current_time_64(sqlite3_vfs*, sqlite3_int64* p);

#endif /* ORVAK_SRC_ENGINE_GLUE_GLUE_H_ */
