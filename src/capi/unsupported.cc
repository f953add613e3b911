// The functions of SQLite's API that this C API does not serve yet: user
// functions and collations, virtual-table modules, hooks and tracing,
// backups, VFS registration, extensions and configuration. Each fails, with
// SQLITE_ERROR and a message saying so where it has a connection, so that a
// program linked for the whole API (SQLite's shell is one) loads and runs;
// a group that is built replaces its entries here by a file of its own.
#include <cstdarg>

#include "capi/capi.h"

namespace {

constexpr const char* kUnsupported = "not supported by orvak's C API";

int Unsupported(sqlite3* db) {
  if (!orvak::capi::Usable(db)) return SQLITE_MISUSE;
  orvak::capi::MutexHold hold(db);
  orvak::capi::SetOwnError(db, SQLITE_ERROR, kUnsupported);
  return SQLITE_ERROR;
}

}  // namespace

extern "C" {

int sqlite3_config(int op, ...) {
  (void)op;
  return SQLITE_ERROR;
}

int sqlite3_create_function(sqlite3* db, const char*, int, int, void* pApp,
                            void (*)(sqlite3_context*, int, sqlite3_value**),
                            void (*)(sqlite3_context*, int, sqlite3_value**),
                            void (*)(sqlite3_context*)) {
  (void)pApp;
  return Unsupported(db);
}

int sqlite3_create_function_v2(sqlite3* db, const char*, int, int, void* pApp,
                               void (*)(sqlite3_context*, int, sqlite3_value**),
                               void (*)(sqlite3_context*, int, sqlite3_value**),
                               void (*)(sqlite3_context*), void (*xDestroy)(void*)) {
  // SQLite destroys the application data of a registration that fails.
  if (xDestroy != nullptr) xDestroy(pApp);
  return Unsupported(db);
}

int sqlite3_create_window_function(sqlite3* db, const char*, int, int, void* pApp,
                                   void (*)(sqlite3_context*, int, sqlite3_value**),
                                   void (*)(sqlite3_context*), void (*)(sqlite3_context*),
                                   void (*)(sqlite3_context*, int, sqlite3_value**),
                                   void (*xDestroy)(void*)) {
  if (xDestroy != nullptr) xDestroy(pApp);
  return Unsupported(db);
}

int sqlite3_create_collation(sqlite3* db, const char*, int, void*,
                             int (*)(void*, int, const void*, int, const void*)) {
  return Unsupported(db);
}

int sqlite3_create_module(sqlite3* db, const char*, const sqlite3_module*, void*) {
  return Unsupported(db);
}

int sqlite3_create_module_v2(sqlite3* db, const char*, const sqlite3_module*, void* pAux,
                             void (*xDestroy)(void*)) {
  if (xDestroy != nullptr) xDestroy(pAux);
  return Unsupported(db);
}

int sqlite3_declare_vtab(sqlite3* db, const char*) { return Unsupported(db); }
int sqlite3_overload_function(sqlite3* db, const char*, int) { return Unsupported(db); }

int sqlite3_vtab_config(sqlite3* db, int op, ...) {
  (void)op;
  return Unsupported(db);
}
int sqlite3_vtab_on_conflict(sqlite3*) { return SQLITE_ROLLBACK; }
int sqlite3_vtab_nochange(sqlite3_context*) { return 0; }
const char* sqlite3_vtab_collation(sqlite3_index_info*, int) { return nullptr; }

void* sqlite3_user_data(sqlite3_context*) { return nullptr; }
void* sqlite3_aggregate_context(sqlite3_context*, int) { return nullptr; }
void* sqlite3_get_auxdata(sqlite3_context*, int) { return nullptr; }
void sqlite3_set_auxdata(sqlite3_context*, int, void* p, void (*xDelete)(void*)) {
  if (xDelete != nullptr) xDelete(p);
}

int sqlite3_set_authorizer(sqlite3* db,
                           int (*)(void*, int, const char*, const char*, const char*, const char*),
                           void*) {
  return Unsupported(db);
}

int sqlite3_trace_v2(sqlite3* db, unsigned, int (*)(unsigned, void*, void*, void*), void*) {
  return Unsupported(db);
}

void sqlite3_progress_handler(sqlite3* db, int, int (*)(void*), void*) { (void)Unsupported(db); }

sqlite3_backup* sqlite3_backup_init(sqlite3* pDest, const char*, sqlite3*, const char*) {
  (void)Unsupported(pDest);
  return nullptr;
}
int sqlite3_backup_step(sqlite3_backup*, int) { return SQLITE_MISUSE; }
int sqlite3_backup_finish(sqlite3_backup* p) { return p == nullptr ? SQLITE_OK : SQLITE_MISUSE; }

int sqlite3_deserialize(sqlite3* db, const char*, unsigned char* pData, sqlite3_int64,
                        sqlite3_int64, unsigned mFlags) {
  // SQLite frees a buffer it was to own, also when it fails.
  if ((mFlags & SQLITE_DESERIALIZE_FREEONCLOSE) != 0) sqlite3_free(pData);
  return Unsupported(db);
}

sqlite3_vfs* sqlite3_vfs_find(const char*) { return nullptr; }
int sqlite3_vfs_register(sqlite3_vfs*, int) { return SQLITE_ERROR; }

int sqlite3_enable_load_extension(sqlite3* db, int) { return Unsupported(db); }
int sqlite3_load_extension(sqlite3* db, const char*, const char*, char** pzErrMsg) {
  if (pzErrMsg != nullptr) *pzErrMsg = orvak::capi::MallocCopy(kUnsupported);
  return Unsupported(db);
}

// The session extension (sqlite3session.h, which declares them exported):
// no session is ever made.
#pragma GCC visibility push(default)
struct sqlite3_session;
int sqlite3session_create(sqlite3* db, const char*, sqlite3_session** ppSession) {
  if (ppSession != nullptr) *ppSession = nullptr;
  return Unsupported(db);
}
void sqlite3session_delete(sqlite3_session*) {}
int sqlite3session_enable(sqlite3_session*, int) { return 0; }
int sqlite3session_indirect(sqlite3_session*, int) { return 0; }
int sqlite3session_attach(sqlite3_session*, const char*) { return SQLITE_MISUSE; }
void sqlite3session_table_filter(sqlite3_session*, int (*)(void*, const char*), void*) {}
int sqlite3session_changeset(sqlite3_session*, int* pnChangeset, void** ppChangeset) {
  if (pnChangeset != nullptr) *pnChangeset = 0;
  if (ppChangeset != nullptr) *ppChangeset = nullptr;
  return SQLITE_MISUSE;
}
int sqlite3session_patchset(sqlite3_session*, int* pnPatchset, void** ppPatchset) {
  if (pnPatchset != nullptr) *pnPatchset = 0;
  if (ppPatchset != nullptr) *ppPatchset = nullptr;
  return SQLITE_MISUSE;
}
int sqlite3session_isempty(sqlite3_session*) { return 1; }
#pragma GCC visibility pop

int sqlite3_test_control(int op, ...) {
  (void)op;
  return 0;
}

}  // extern "C"
