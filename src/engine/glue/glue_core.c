/* Engine start-up, the log and the progress handler. */
#include <stddef.h>

#include "glue.h"

HOST_IMPORT(host_progress_handler) int host_progress_handler(void* unused);
HOST_IMPORT(host_log) void host_log(void* unused, int code, const char* msg);

/* Called once per instance, after the reactor's _initialize. The engine
 * initialises explicitly (SQLITE_OMIT_AUTOINIT), so every later entry point
 * may assume a ready engine. */
HOST_EXPORT(initialize_host) int initialize_host(void) { return sqlite3_initialize(); }

static int progress(void* arg) { return host_progress_handler(arg); }

/* n <= 0 removes the handler. */
HOST_EXPORT(sqlite3_progress_handler_host)
void sqlite3_progress_handler_host(sqlite3* db, int n) {
  sqlite3_progress_handler(db, n, n > 0 ? progress : NULL, NULL);
}

static void log_message(void* arg, int code, const char* msg) { host_log(arg, code, msg); }

/* SQLITE_CONFIG_LOG may change at any time; the instance serves one
 * connection, so the engine-wide setting is that connection's. */
HOST_EXPORT(sqlite3_config_log_host) int sqlite3_config_log_host(int enable) {
  if (enable) return sqlite3_config(SQLITE_CONFIG_LOG, log_message, NULL);
  return sqlite3_config(SQLITE_CONFIG_LOG, (void*)NULL, NULL);
}

/* sqlite3_exec without a row callback, which also tells where the statement
 * that failed begins: the engine's error offset counts from there, not from
 * the start of the whole text. *start is the byte offset of the statement
 * being run when an error ends the text, else of the last one. */
HOST_EXPORT(sqlite3_exec_host) int sqlite3_exec_host(sqlite3* db, const char* sql, int* start) {
  const char* rest = sql;
  int rc = SQLITE_OK;
  *start = 0;
  while (rc == SQLITE_OK && rest[0] != 0) {
    sqlite3_stmt* stmt = NULL;
    const char* tail = rest;
    *start = (int)(rest - sql);
    rc = sqlite3_prepare_v2(db, rest, -1, &stmt, &tail);
    if (rc != SQLITE_OK) break;
    rest = tail;
    if (stmt == NULL) continue; /* only blanks or a comment */
    while (sqlite3_step(stmt) == SQLITE_ROW) {
    }
    rc = sqlite3_finalize(stmt); /* the step's error, if it had one */
  }
  return rc;
}
