// The functions of SQLite's API that this C API does not serve: the session
// extension. Each fails (with SQLITE_ERROR and a
// message saying so where it has a connection) or answers "nothing", so that
// a program linked for the whole API (SQLite's shell is one) loads and runs.
#include <cstdarg>

#include "capi/capi.h"

namespace {

constexpr const char* kUnsupported = "not supported by orvak's C API";

int Unsupported(sqlite3* db) {
  if (!orvak::capi::Usable(db)) return SQLITE_MISUSE;
  orvak::capi::Entry entry(db);
  orvak::capi::SetOwnError(db, SQLITE_ERROR, kUnsupported);
  return SQLITE_ERROR;
}

}  // namespace

extern "C" {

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

}  // extern "C"
