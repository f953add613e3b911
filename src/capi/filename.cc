// Database file names: the name sqlite3_db_filename answers lies in engine
// memory with SQLite's layout (the name, its URI parameters as key and value,
// the journal's and the log's names), and SQLite's own code (native.c) reads
// it there; sqlite3_create_filename makes one in the C API's heap.
#include "capi/capi.h"

using orvak::capi::NativeReady;

extern "C" {

const char* sqlite3_uri_parameter(sqlite3_filename z, const char* zParam) {
  if (z == nullptr || zParam == nullptr) return nullptr;
  return orvak_native_uri_parameter(z, zParam);
}

int sqlite3_uri_boolean(sqlite3_filename z, const char* zParam, int bDefault) {
  if (z == nullptr || zParam == nullptr) return bDefault != 0;
  return orvak_native_uri_boolean(z, zParam, bDefault);
}

sqlite3_int64 sqlite3_uri_int64(sqlite3_filename z, const char* zParam, sqlite3_int64 bDflt) {
  if (z == nullptr || zParam == nullptr) return bDflt;
  return orvak_native_uri_int64(z, zParam, bDflt);
}

const char* sqlite3_uri_key(sqlite3_filename z, int N) {
  if (z == nullptr || N < 0) return nullptr;
  return orvak_native_uri_key(z, N);
}

const char* sqlite3_filename_database(sqlite3_filename z) {
  return z == nullptr ? nullptr : orvak_native_filename_database(z);
}
const char* sqlite3_filename_journal(sqlite3_filename z) {
  return z == nullptr ? nullptr : orvak_native_filename_journal(z);
}
const char* sqlite3_filename_wal(sqlite3_filename z) {
  return z == nullptr ? nullptr : orvak_native_filename_wal(z);
}

sqlite3_filename sqlite3_create_filename(const char* zDatabase, const char* zJournal,
                                         const char* zWal, int nParam, const char** azParam) {
  NativeReady();
  return orvak_native_create_filename(zDatabase, zJournal, zWal, nParam, azParam);
}

void sqlite3_free_filename(sqlite3_filename p) {
  if (p != nullptr) orvak_native_free_filename(p);
}

}  // extern "C"
