/* User functions, aggregates, window functions and collations.
 *
 * Every registration carries a host handle as its user data. The engine's
 * function callbacks hand it back to the host together with the group slot:
 * a 4-byte cell in the engine's per-group aggregate context that holds the
 * handle of the group's host instance once the host has made one (0 before).
 * The host is given the registration's handle only while the slot is absent
 * or still 0, so it can tell a group's first call from the later ones
 * without a second lookup. */
#include <stddef.h>
#include <stdint.h>

#include "glue.h"

HOST_IMPORT(host_func)
void host_func(sqlite3_context* ctx, void* app, int n, sqlite3_value** args);
HOST_IMPORT(host_step)
void host_step(sqlite3_context* ctx, uint32_t* slot, void* app, int n, sqlite3_value** args);
HOST_IMPORT(host_value) void host_value(sqlite3_context* ctx, uint32_t* slot, void* app, int final);
HOST_IMPORT(host_inverse)
void host_inverse(sqlite3_context* ctx, uint32_t instance, int n, sqlite3_value** args);
HOST_IMPORT(host_destroy) void host_destroy(void* app);
HOST_IMPORT(host_compare)
int host_compare(void* app, int n1, const void* k1, int n2, const void* k2);
HOST_IMPORT(host_collation_needed)
void host_collation_needed(void* unused, sqlite3* db, int enc, const char* name);

/* sqlite3_user_data(ctx), read in place: ctx->pFunc->pUserData, at the
 * offsets of SQLite's sqlite3_context and FuncDef (abi.h). The engine's
 * functions are translated one by one and never inlined across, and the
 * call would cost a scalar function's trampoline more than its two loads. */
static void* user_data(sqlite3_context* ctx) {
  const char* func = *(const char* const*)((const char*)ctx + ORVAK_CONTEXT_FUNC);
  return *(void* const*)(func + ORVAK_FUNCDEF_USER_DATA);
}

static void call_func(sqlite3_context* ctx, int n, sqlite3_value** args) {
  host_func(ctx, user_data(ctx), n, args);
}

static void call_step(sqlite3_context* ctx, int n, sqlite3_value** args) {
  uint32_t* slot = sqlite3_aggregate_context(ctx, 4);
  host_step(ctx, slot, slot == NULL || *slot == 0 ? sqlite3_user_data(ctx) : NULL, n, args);
}

/* A group's last call must not make a slot: a group that never stepped has
 * none, and the host then makes an instance for this call alone. */
static void call_final(sqlite3_context* ctx) {
  uint32_t* slot = sqlite3_aggregate_context(ctx, 0);
  host_value(ctx, slot, slot == NULL || *slot == 0 ? sqlite3_user_data(ctx) : NULL, 1);
}

/* Window functions ask for values many times; the instance must outlive the
 * request, so the slot is made here when the frame is still empty. */
static void call_value(sqlite3_context* ctx) {
  uint32_t* slot = sqlite3_aggregate_context(ctx, 4);
  host_value(ctx, slot, slot == NULL || *slot == 0 ? sqlite3_user_data(ctx) : NULL, 0);
}

static void call_inverse(sqlite3_context* ctx, int n, sqlite3_value** args) {
  uint32_t* slot = sqlite3_aggregate_context(ctx, 4);
  host_inverse(ctx, slot == NULL ? 0 : *slot, n, args);
}

static void call_destroy(void* app) { host_destroy(app); }

static int call_compare(void* app, int n1, const void* k1, int n2, const void* k2) {
  return host_compare(app, n1, k1, n2, k2);
}

static void call_collation_needed(void* arg, sqlite3* db, int enc, const char* name) {
  host_collation_needed(arg, db, enc, name);
}

/* With a handle, registers (or replaces) a scalar function; with 0, removes
 * the function of that name and argument count. The engine releases the
 * handle through host_destroy, also when the registration fails. */
HOST_EXPORT(sqlite3_create_function_host)
int sqlite3_create_function_host(sqlite3* db, const char* name, int n, int flags, uint32_t app) {
  if (app == 0)
    return sqlite3_create_function_v2(db, name, n, flags | SQLITE_UTF8, NULL, NULL, NULL, NULL,
                                      NULL);
  return sqlite3_create_function_v2(db, name, n, flags | SQLITE_UTF8, (void*)(uintptr_t)app,
                                    call_func, NULL, NULL, call_destroy);
}

/* The same for aggregates; window use adds xValue and xInverse. */
HOST_EXPORT(sqlite3_create_aggregate_function_host)
int sqlite3_create_aggregate_function_host(sqlite3* db, const char* name, int n, int flags,
                                           uint32_t app, int window) {
  if (app == 0)
    return sqlite3_create_function_v2(db, name, n, flags | SQLITE_UTF8, NULL, NULL, NULL, NULL,
                                      NULL);
  if (window)
    return sqlite3_create_window_function(db, name, n, flags | SQLITE_UTF8, (void*)(uintptr_t)app,
                                          call_step, call_final, call_value, call_inverse,
                                          call_destroy);
  return sqlite3_create_function_v2(db, name, n, flags | SQLITE_UTF8, (void*)(uintptr_t)app, NULL,
                                    call_step, call_final, call_destroy);
}

/* With a handle, registers (or replaces) a UTF-8 collation; with 0, removes
 * it. SQLite keeps the destructor only when the registration succeeds, so a
 * failed one releases the handle here: either way the handle is the
 * engine's to release. */
HOST_EXPORT(sqlite3_create_collation_host)
int sqlite3_create_collation_host(sqlite3* db, const char* name, uint32_t app) {
  int rc;
  if (app == 0) return sqlite3_create_collation_v2(db, name, SQLITE_UTF8, NULL, NULL, NULL);
  rc = sqlite3_create_collation_v2(db, name, SQLITE_UTF8, (void*)(uintptr_t)app, call_compare,
                                   call_destroy);
  if (rc != SQLITE_OK) host_destroy((void*)(uintptr_t)app);
  return rc;
}

HOST_EXPORT(sqlite3_collation_needed_host)
int sqlite3_collation_needed_host(sqlite3* db, int enable) {
  return sqlite3_collation_needed(db, NULL, enable ? call_collation_needed : NULL);
}

/* Result setters for buffers the host allocated on the engine heap: the
 * engine takes them over and frees them with sqlite3_free. */
HOST_EXPORT(sqlite3_result_text_host)
void sqlite3_result_text_host(sqlite3_context* ctx, char* p, int n) {
  if (p == NULL) {
    sqlite3_result_null(ctx);
    return;
  }
  sqlite3_result_text64(ctx, p, (sqlite3_uint64)(unsigned)n, sqlite3_free, SQLITE_UTF8);
}

HOST_EXPORT(sqlite3_result_blob_host)
void sqlite3_result_blob_host(sqlite3_context* ctx, void* p, int n) {
  if (p == NULL) {
    sqlite3_result_null(ctx);
    return;
  }
  sqlite3_result_blob64(ctx, p, (sqlite3_uint64)(unsigned)n, sqlite3_free);
}
