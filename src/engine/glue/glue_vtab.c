/* Virtual-table modules whose tables and cursors are host objects.
 *
 * Each registration gets its own module record on the engine heap:
 *
 *   module record   [handle: 4][sqlite3_module]            pAux = &module
 *   table record    [handle: 4][sqlite3_vtab: 12]          16 bytes, zeroed
 *   cursor record   [handle: 4][sqlite3_vtab_cursor: 4]     8 bytes, zeroed
 *
 * The handle in front of each record names the host object (the module's
 * constructor pair, a table, a cursor), so the host finds it from the address
 * SQLite passes by reading the 4 bytes before it. The glue makes a table or
 * cursor record before calling the host constructor or open, which writes the
 * new handle into it, and frees the record when the host has let go of the
 * object or failed to make it (a table whose destroy failed is kept).
 *
 * The module's methods are chosen per registration from the table type's
 * capabilities, so SQLite sees a method only when the host can serve it: a
 * type without Destroy is disconnected when its table is dropped, and a
 * module without a create constructor has no xCreate, which makes it
 * eponymous only. The module record is freed, and the host's constructor
 * pair released, when SQLite drops the module (replaced, removed, failed to
 * register, or the connection closed). */
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "glue.h"

HOST_IMPORT(host_vtab_create)
int host_vtab_create(void* mod, int argc, const char* const* argv, sqlite3_vtab** vtab, char** err);
HOST_IMPORT(host_vtab_connect)
int host_vtab_connect(void* mod, int argc, const char* const* argv, sqlite3_vtab** vtab,
                      char** err);
HOST_IMPORT(host_vtab_best_index)
int host_vtab_best_index(sqlite3_vtab* vtab, sqlite3_index_info* info);
HOST_IMPORT(host_vtab_disconnect) int host_vtab_disconnect(sqlite3_vtab* vtab);
HOST_IMPORT(host_vtab_destroy) int host_vtab_destroy(sqlite3_vtab* vtab);
HOST_IMPORT(host_vtab_update)
int host_vtab_update(sqlite3_vtab* vtab, int n, sqlite3_value** args, sqlite3_int64* rowid);
HOST_IMPORT(host_vtab_rename) int host_vtab_rename(sqlite3_vtab* vtab, const char* name);
HOST_IMPORT(host_vtab_find_function)
int host_vtab_find_function(sqlite3_vtab* vtab, int n, const char* name, uint32_t* func);
HOST_IMPORT(host_vtab_integrity)
int host_vtab_integrity(sqlite3_vtab* vtab, const char* schema, const char* table, int flags,
                        char** err);
HOST_IMPORT(host_vtab_begin) int host_vtab_begin(sqlite3_vtab* vtab);
HOST_IMPORT(host_vtab_sync) int host_vtab_sync(sqlite3_vtab* vtab);
HOST_IMPORT(host_vtab_commit) int host_vtab_commit(sqlite3_vtab* vtab);
HOST_IMPORT(host_vtab_rollback) int host_vtab_rollback(sqlite3_vtab* vtab);
HOST_IMPORT(host_vtab_savepoint) int host_vtab_savepoint(sqlite3_vtab* vtab, int id);
HOST_IMPORT(host_vtab_release) int host_vtab_release(sqlite3_vtab* vtab, int id);
HOST_IMPORT(host_vtab_rollback_to) int host_vtab_rollback_to(sqlite3_vtab* vtab, int id);
HOST_IMPORT(host_cur_open) int host_cur_open(sqlite3_vtab* vtab, sqlite3_vtab_cursor** cur);
HOST_IMPORT(host_cur_close) int host_cur_close(sqlite3_vtab_cursor* cur);
HOST_IMPORT(host_cur_filter)
int host_cur_filter(sqlite3_vtab_cursor* cur, int idx_num, const char* idx_str, int n,
                    sqlite3_value** args);
HOST_IMPORT(host_cur_next) int host_cur_next(sqlite3_vtab_cursor* cur);
HOST_IMPORT(host_cur_eof) int host_cur_eof(sqlite3_vtab_cursor* cur);
HOST_IMPORT(host_cur_column)
int host_cur_column(sqlite3_vtab_cursor* cur, sqlite3_context* ctx, int n);
HOST_IMPORT(host_cur_rowid) int host_cur_rowid(sqlite3_vtab_cursor* cur, sqlite3_int64* rowid);
/* Shared with glue_func.c: overloaded functions are host scalar functions. */
HOST_IMPORT(host_func) void host_func(sqlite3_context* ctx, void* app, int n, sqlite3_value** args);
HOST_IMPORT(host_destroy) void host_destroy(void* app);

typedef struct ModuleRecord {
  uint32_t handle;
  sqlite3_module module;
} ModuleRecord;

typedef struct TableRecord {
  uint32_t handle;
  sqlite3_vtab vtab;
} TableRecord;

typedef struct CursorRecord {
  uint32_t handle;
  sqlite3_vtab_cursor cursor;
} CursorRecord;

/* The host reads and writes these records and sqlite3_index_info at the
 * offsets of abi.h. */
_Static_assert(sizeof(void*) == 4, "a 32-bit engine");
_Static_assert(offsetof(ModuleRecord, module) == ORVAK_RECORD_HANDLE, "module record");
_Static_assert(sizeof(TableRecord) == 16 && offsetof(TableRecord, vtab) == ORVAK_RECORD_HANDLE,
               "table record");
_Static_assert(offsetof(sqlite3_vtab, zErrMsg) == ORVAK_VTAB_ERRMSG, "sqlite3_vtab");
_Static_assert(sizeof(CursorRecord) == 8 && offsetof(CursorRecord, cursor) == ORVAK_RECORD_HANDLE &&
                   offsetof(sqlite3_vtab_cursor, pVtab) == ORVAK_CURSOR_VTAB,
               "cursor record");
_Static_assert(offsetof(sqlite3_index_info, nConstraint) == ORVAK_INDEX_N_CONSTRAINT &&
                   offsetof(sqlite3_index_info, aConstraint) == ORVAK_INDEX_CONSTRAINTS &&
                   offsetof(sqlite3_index_info, nOrderBy) == ORVAK_INDEX_N_ORDER_BY &&
                   offsetof(sqlite3_index_info, aOrderBy) == ORVAK_INDEX_ORDER_BY &&
                   offsetof(sqlite3_index_info, aConstraintUsage) == ORVAK_INDEX_USAGE &&
                   offsetof(sqlite3_index_info, idxNum) == ORVAK_INDEX_IDX_NUM &&
                   offsetof(sqlite3_index_info, idxStr) == ORVAK_INDEX_IDX_STR &&
                   offsetof(sqlite3_index_info, needToFreeIdxStr) == ORVAK_INDEX_NEED_TO_FREE &&
                   offsetof(sqlite3_index_info, orderByConsumed) == ORVAK_INDEX_ORDER_BY_CONSUMED &&
                   offsetof(sqlite3_index_info, estimatedCost) == ORVAK_INDEX_ESTIMATED_COST &&
                   offsetof(sqlite3_index_info, estimatedRows) == ORVAK_INDEX_ESTIMATED_ROWS &&
                   offsetof(sqlite3_index_info, idxFlags) == ORVAK_INDEX_IDX_FLAGS &&
                   offsetof(sqlite3_index_info, colUsed) == ORVAK_INDEX_COL_USED,
               "sqlite3_index_info");
_Static_assert(sizeof(struct sqlite3_index_constraint) == ORVAK_CONSTRAINT_SIZE &&
                   offsetof(struct sqlite3_index_constraint, op) == ORVAK_CONSTRAINT_OP &&
                   offsetof(struct sqlite3_index_constraint, usable) == ORVAK_CONSTRAINT_USABLE,
               "sqlite3_index_constraint");
_Static_assert(sizeof(struct sqlite3_index_orderby) == ORVAK_ORDER_BY_SIZE &&
                   offsetof(struct sqlite3_index_orderby, desc) == ORVAK_ORDER_BY_DESC,
               "sqlite3_index_orderby");
_Static_assert(sizeof(struct sqlite3_index_constraint_usage) == ORVAK_USAGE_SIZE &&
                   offsetof(struct sqlite3_index_constraint_usage, omit) == ORVAK_USAGE_OMIT,
               "sqlite3_index_constraint_usage");

static TableRecord* table_record(sqlite3_vtab* vtab) {
  return (TableRecord*)((char*)vtab - offsetof(TableRecord, vtab));
}

static CursorRecord* cursor_record(sqlite3_vtab_cursor* cur) {
  return (CursorRecord*)((char*)cur - offsetof(CursorRecord, cursor));
}

/* A table record for the host constructor to fill; freed when it fails. */
static int construct(int create, void* mod, int argc, const char* const* argv, sqlite3_vtab** vtab,
                     char** err) {
  int rc;
  TableRecord* rec = sqlite3_malloc(sizeof *rec);
  if (rec == NULL) return SQLITE_NOMEM;
  memset(rec, 0, sizeof *rec);
  *vtab = &rec->vtab;
  rc = create ? host_vtab_create(mod, argc, argv, vtab, err)
              : host_vtab_connect(mod, argc, argv, vtab, err);
  if (rc != SQLITE_OK) {
    sqlite3_free(rec->vtab.zErrMsg);
    sqlite3_free(rec);
    *vtab = NULL;
  }
  return rc;
}

static int call_create(sqlite3* db, void* mod, int argc, const char* const* argv,
                       sqlite3_vtab** vtab, char** err) {
  (void)db;
  return construct(1, mod, argc, argv, vtab, err);
}

static int call_connect(sqlite3* db, void* mod, int argc, const char* const* argv,
                        sqlite3_vtab** vtab, char** err) {
  (void)db;
  return construct(0, mod, argc, argv, vtab, err);
}

static int call_best_index(sqlite3_vtab* vtab, sqlite3_index_info* info) {
  return host_vtab_best_index(vtab, info);
}

/* A message SQLite has not taken over by now would be lost with the
 * record, so it is freed with it. */
static void free_table(sqlite3_vtab* vtab) {
  sqlite3_free(vtab->zErrMsg);
  sqlite3_free(table_record(vtab));
}

static int call_disconnect(sqlite3_vtab* vtab) {
  int rc = host_vtab_disconnect(vtab);
  free_table(vtab);
  return rc;
}

/* SQLite keeps the table when xDestroy fails and disconnects it later, so
 * the record must outlive a failure. */
static int call_destroy(sqlite3_vtab* vtab) {
  int rc = host_vtab_destroy(vtab);
  if (rc == SQLITE_OK) free_table(vtab);
  return rc;
}

static int call_open(sqlite3_vtab* vtab, sqlite3_vtab_cursor** cur) {
  int rc;
  CursorRecord* rec = sqlite3_malloc(sizeof *rec);
  if (rec == NULL) return SQLITE_NOMEM;
  memset(rec, 0, sizeof *rec);
  *cur = &rec->cursor;
  rc = host_cur_open(vtab, cur);
  if (rc != SQLITE_OK) {
    sqlite3_free(rec);
    *cur = NULL;
  }
  return rc;
}

static int call_close(sqlite3_vtab_cursor* cur) {
  int rc = host_cur_close(cur);
  sqlite3_free(cursor_record(cur));
  return rc;
}

static int call_filter(sqlite3_vtab_cursor* cur, int idx_num, const char* idx_str, int n,
                       sqlite3_value** args) {
  return host_cur_filter(cur, idx_num, idx_str, n, args);
}

static int call_next(sqlite3_vtab_cursor* cur) { return host_cur_next(cur); }
static int call_eof(sqlite3_vtab_cursor* cur) { return host_cur_eof(cur); }

static int call_column(sqlite3_vtab_cursor* cur, sqlite3_context* ctx, int n) {
  return host_cur_column(cur, ctx, n);
}

static int call_rowid(sqlite3_vtab_cursor* cur, sqlite3_int64* rowid) {
  return host_cur_rowid(cur, rowid);
}

static int call_update(sqlite3_vtab* vtab, int n, sqlite3_value** args, sqlite3_int64* rowid) {
  return host_vtab_update(vtab, n, args, rowid);
}

static int call_begin(sqlite3_vtab* vtab) { return host_vtab_begin(vtab); }
static int call_sync(sqlite3_vtab* vtab) { return host_vtab_sync(vtab); }
static int call_commit(sqlite3_vtab* vtab) { return host_vtab_commit(vtab); }
static int call_rollback(sqlite3_vtab* vtab) { return host_vtab_rollback(vtab); }

/* An overloaded function runs like a registered one: SQLite makes it a
 * function whose user data is the handle the host wrote. */
static void call_overloaded(sqlite3_context* ctx, int n, sqlite3_value** args) {
  host_func(ctx, sqlite3_user_data(ctx), n, args);
}

static int call_find_function(sqlite3_vtab* vtab, int n, const char* name,
                              void (**func)(sqlite3_context*, int, sqlite3_value**), void** arg) {
  uint32_t handle = 0;
  int op = host_vtab_find_function(vtab, n, name, &handle);
  if (op == 0) return 0;
  *func = call_overloaded;
  *arg = (void*)(uintptr_t)handle;
  return op;
}

static int call_rename(sqlite3_vtab* vtab, const char* name) {
  return host_vtab_rename(vtab, name);
}
static int call_savepoint(sqlite3_vtab* vtab, int id) { return host_vtab_savepoint(vtab, id); }
static int call_release(sqlite3_vtab* vtab, int id) { return host_vtab_release(vtab, id); }
static int call_rollback_to(sqlite3_vtab* vtab, int id) { return host_vtab_rollback_to(vtab, id); }

static int call_integrity(sqlite3_vtab* vtab, const char* schema, const char* table, int flags,
                          char** err) {
  return host_vtab_integrity(vtab, schema, table, flags, err);
}

static void free_module(void* aux) {
  ModuleRecord* rec = (ModuleRecord*)((char*)aux - offsetof(ModuleRecord, module));
  host_destroy((void*)(uintptr_t)rec->handle);
  sqlite3_free(rec);
}

/* With a handle, registers (or replaces) the module name, offering the
 * methods that caps names; with 0, removes it. The engine releases the
 * handle through host_destroy when it drops the module, and at once when the
 * registration fails. */
HOST_EXPORT(sqlite3_create_module_host)
int sqlite3_create_module_host(sqlite3* db, const char* name, uint32_t handle, uint32_t caps) {
  ModuleRecord* rec;
  sqlite3_module* m;
  if (handle == 0) return sqlite3_create_module_v2(db, name, NULL, NULL, NULL);
  rec = sqlite3_malloc(sizeof *rec);
  if (rec == NULL) {
    host_destroy((void*)(uintptr_t)handle);
    return SQLITE_NOMEM;
  }
  memset(rec, 0, sizeof *rec);
  rec->handle = handle;
  m = &rec->module;
  m->iVersion = 4; /* xIntegrity is read from version 4 on */
  m->xCreate = (caps & ORVAK_VTAB_CAP_CREATE) ? call_create : NULL;
  m->xConnect = call_connect;
  m->xBestIndex = call_best_index;
  m->xDisconnect = call_disconnect;
  m->xDestroy = (caps & ORVAK_VTAB_CAP_DESTROY) ? call_destroy : call_disconnect;
  m->xOpen = call_open;
  m->xClose = call_close;
  m->xFilter = call_filter;
  m->xNext = call_next;
  m->xEof = call_eof;
  m->xColumn = call_column;
  m->xRowid = call_rowid;
  if (caps & ORVAK_VTAB_CAP_UPDATE) m->xUpdate = call_update;
  if (caps & (ORVAK_VTAB_CAP_TXN | ORVAK_VTAB_CAP_SAVEPOINT)) {
    m->xBegin = call_begin;
    m->xSync = call_sync;
    m->xCommit = call_commit;
    m->xRollback = call_rollback;
  }
  if (caps & ORVAK_VTAB_CAP_OVERLOAD) m->xFindFunction = call_find_function;
  if (caps & ORVAK_VTAB_CAP_RENAME) m->xRename = call_rename;
  if (caps & ORVAK_VTAB_CAP_SAVEPOINT) {
    m->xSavepoint = call_savepoint;
    m->xRelease = call_release;
    m->xRollbackTo = call_rollback_to;
  }
  if (caps & ORVAK_VTAB_CAP_INTEGRITY) m->xIntegrity = call_integrity;
  /* SQLite calls free_module itself when this fails. */
  return sqlite3_create_module_v2(db, name, m, m, free_module);
}

/* sqlite3_vtab_config is variadic; only VTAB_CONSTRAINT_SUPPORT reads arg. */
HOST_EXPORT(sqlite3_vtab_config_host) int sqlite3_vtab_config_host(sqlite3* db, int op, int arg) {
  return sqlite3_vtab_config(db, op, arg);
}
