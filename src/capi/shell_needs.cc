// Entry points that SQLite's shell (cmd/orvak) links and this C API does not
// serve yet, failing as those of unsupported.cc do: collation callbacks and
// VFS unregistration. The shell loads and runs without them.
#include "capi/capi.h"

namespace {

int Unserved(sqlite3* db) {
  if (!orvak::capi::Usable(db)) return SQLITE_MISUSE;
  orvak::capi::MutexHold hold(db);
  orvak::capi::SetOwnError(db, SQLITE_ERROR, "not supported by orvak's C API");
  return SQLITE_ERROR;
}

}  // namespace

extern "C" {

int sqlite3_create_collation_v2(sqlite3* db, const char*, int, void*,
                                int (*)(void*, int, const void*, int, const void*),
                                void (*)(void*)) {
  return Unserved(db);
}

int sqlite3_collation_needed(sqlite3* db, void*, void (*)(void*, sqlite3*, int, const char*)) {
  return Unserved(db);
}

int sqlite3_vfs_unregister(sqlite3_vfs*) { return SQLITE_ERROR; }

}  // extern "C"
