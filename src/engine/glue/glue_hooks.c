/* Hooks and handlers: the authorizer, trace, WAL, auto-vacuum, busy, commit,
 * rollback, update and pre-update callbacks.
 *
 * Each registration passes the connection itself as the callback's argument,
 * so the host can check that a callback belongs to the connection it serves.
 * Every entry point here starts the callback when enable is non-zero and
 * stops it otherwise. The busy-timeout callback is not here: the build's
 * patch routes SQLite's own timeout handler to host_busy_timeout. */
#include <stddef.h>
#include <stdint.h>

#include "glue.h"

HOST_IMPORT(host_authorizer)
int host_authorizer(void* db, int action, const char* name3, const char* name4, const char* schema,
                    const char* inner);
HOST_IMPORT(host_trace) int host_trace(unsigned evt, void* db, void* p, void* x);
HOST_IMPORT(host_wal_hook)
int host_wal_hook(void* unused, sqlite3* db, const char* schema, int pages);
HOST_IMPORT(host_autovacuum_pages)
unsigned host_autovacuum_pages(void* app, const char* schema, unsigned db_pages,
                               unsigned free_pages, unsigned bytes_per_page);
HOST_IMPORT(host_busy_handler) int host_busy_handler(void* db, int count);
HOST_IMPORT(host_commit_hook) int host_commit_hook(void* db);
HOST_IMPORT(host_rollback_hook) void host_rollback_hook(void* db);
HOST_IMPORT(host_update_hook)
void host_update_hook(void* db, int op, const char* schema, const char* table, sqlite3_int64 rowid);
HOST_IMPORT(host_preupdate_hook)
void host_preupdate_hook(void* unused, sqlite3* db, int op, const char* schema, const char* table,
                         sqlite3_int64 old_rowid, sqlite3_int64 new_rowid);
HOST_IMPORT(host_destroy) void host_destroy(void* app);

static int call_authorizer(void* db, int action, const char* name3, const char* name4,
                           const char* schema, const char* inner) {
  return host_authorizer(db, action, name3, name4, schema, inner);
}

HOST_EXPORT(sqlite3_set_authorizer_host) int sqlite3_set_authorizer_host(sqlite3* db, int enable) {
  return sqlite3_set_authorizer(db, enable ? call_authorizer : NULL, db);
}

static int call_trace(unsigned evt, void* db, void* p, void* x) {
  return host_trace(evt, db, p, x);
}

/* mask 0 stops tracing. */
HOST_EXPORT(sqlite3_trace_host) int sqlite3_trace_host(sqlite3* db, unsigned mask) {
  return sqlite3_trace_v2(db, mask, mask != 0 ? call_trace : NULL, db);
}

static int call_wal_hook(void* arg, sqlite3* db, const char* schema, int pages) {
  return host_wal_hook(arg, db, schema, pages);
}

/* The WAL hook takes the place of automatic checkpoints, which SQLite runs
 * from the same hook; stopping it brings the default checkpoints back rather
 * than leaving the log to grow without bound (at SQLite's default of 1000
 * pages). */
HOST_EXPORT(sqlite3_wal_hook_host) int sqlite3_wal_hook_host(sqlite3* db, int enable) {
  if (!enable) return sqlite3_wal_autocheckpoint(db, 1000);
  sqlite3_wal_hook(db, call_wal_hook, db);
  return SQLITE_OK;
}

static unsigned call_autovacuum_pages(void* app, const char* schema, unsigned db_pages,
                                      unsigned free_pages, unsigned bytes_per_page) {
  return host_autovacuum_pages(app, schema, db_pages, free_pages, bytes_per_page);
}

static void call_destroy(void* app) { host_destroy(app); }

/* With a handle, installs the callback; the engine releases the handle
 * through host_destroy when it is replaced, removed or the connection
 * closes. With 0, removes it. */
HOST_EXPORT(sqlite3_autovacuum_pages_host)
int sqlite3_autovacuum_pages_host(sqlite3* db, uint32_t app) {
  if (app == 0) return sqlite3_autovacuum_pages(db, NULL, NULL, NULL);
  return sqlite3_autovacuum_pages(db, call_autovacuum_pages, (void*)(uintptr_t)app, call_destroy);
}

static int call_busy_handler(void* db, int count) { return host_busy_handler(db, count); }

HOST_EXPORT(sqlite3_busy_handler_host) int sqlite3_busy_handler_host(sqlite3* db, int enable) {
  return sqlite3_busy_handler(db, enable ? call_busy_handler : NULL, db);
}

static int call_commit_hook(void* db) { return host_commit_hook(db); }
static void call_rollback_hook(void* db) { host_rollback_hook(db); }
static void call_update_hook(void* db, int op, const char* schema, const char* table,
                             sqlite3_int64 rowid) {
  host_update_hook(db, op, schema, table, rowid);
}
static void call_preupdate_hook(void* arg, sqlite3* db, int op, const char* schema,
                                const char* table, sqlite3_int64 old_rowid,
                                sqlite3_int64 new_rowid) {
  host_preupdate_hook(arg, db, op, schema, table, old_rowid, new_rowid);
}

HOST_EXPORT(sqlite3_commit_hook_host) void sqlite3_commit_hook_host(sqlite3* db, int enable) {
  sqlite3_commit_hook(db, enable ? call_commit_hook : NULL, db);
}
HOST_EXPORT(sqlite3_rollback_hook_host) void sqlite3_rollback_hook_host(sqlite3* db, int enable) {
  sqlite3_rollback_hook(db, enable ? call_rollback_hook : NULL, db);
}
HOST_EXPORT(sqlite3_update_hook_host) void sqlite3_update_hook_host(sqlite3* db, int enable) {
  sqlite3_update_hook(db, enable ? call_update_hook : NULL, db);
}
HOST_EXPORT(sqlite3_preupdate_hook_host) void sqlite3_preupdate_hook_host(sqlite3* db, int enable) {
  sqlite3_preupdate_hook(db, enable ? call_preupdate_hook : NULL, db);
}
