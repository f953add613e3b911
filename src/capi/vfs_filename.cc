// The functions on the names a VFS is given: URI parameters and the names
// derived from a database's. A name is SQLite's file-name record, which the
// engine keeps in its memory and passes to a C VFS as it is (vfs_c.cc):
//
//   4 zero bytes, the database name, NUL,
//   for each URI parameter: key, NUL, value, NUL;
//   NUL, the journal name, NUL, the WAL name, NUL, NUL
//
// so these walk host memory exactly as SQLite's do; sqlite3_create_filename
// makes one of the same layout on the C API's heap.
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "capi/capi.h"

namespace {

const char* Next(const char* z) { return z + std::strlen(z) + 1; }

// SQLite's sqlite3GetBoolean: a number, or a word of yes or no; dflt for
// anything else.
bool Boolean(const char* z, bool dflt) {
  if (std::isdigit(static_cast<unsigned char>(*z))) return std::atoi(z) != 0;
  for (const char* yes : {"yes", "on", "true"}) {
    if (sqlite3_stricmp(z, yes) == 0) return true;
  }
  for (const char* no : {"no", "off", "false"}) {
    if (sqlite3_stricmp(z, no) == 0) return false;
  }
  return dflt;
}

// Back from any of the record's names to the database name.
const char* DatabaseName(const char* z) {
  while (z[-1] != 0 || z[-2] != 0 || z[-3] != 0 || z[-4] != 0) z--;
  return z;
}

}  // namespace

extern "C" {

const char* sqlite3_uri_parameter(sqlite3_filename zFilename, const char* zParam) {
  if (zFilename == nullptr || zParam == nullptr) return nullptr;
  const char* z = Next(zFilename);
  while (*z != 0) {
    const bool match = std::strcmp(z, zParam) == 0;
    z = Next(z);
    if (match) return z;
    z = Next(z);
  }
  return nullptr;
}

const char* sqlite3_uri_key(sqlite3_filename zFilename, int N) {
  if (zFilename == nullptr || N < 0) return nullptr;
  const char* z = Next(DatabaseName(zFilename));
  while (*z != 0 && N-- > 0) z = Next(Next(z));
  return *z != 0 ? z : nullptr;
}

int sqlite3_uri_boolean(sqlite3_filename zFilename, const char* zParam, int bDefault) {
  const char* z = sqlite3_uri_parameter(zFilename, zParam);
  return z != nullptr ? Boolean(z, bDefault != 0) : bDefault != 0;
}

sqlite3_int64 sqlite3_uri_int64(sqlite3_filename zFilename, const char* zParam,
                                sqlite3_int64 bDflt) {
  const char* z = sqlite3_uri_parameter(zFilename, zParam);
  if (z == nullptr) return bDflt;
  char* end = nullptr;
  const bool hex = z[0] == '0' && (z[1] == 'x' || z[1] == 'X');
  errno = 0;
  const long long v =
      hex ? static_cast<long long>(std::strtoull(z + 2, &end, 16)) : std::strtoll(z, &end, 10);
  if (end == z || *end != 0 || errno != 0) return bDflt;
  return v;
}

const char* sqlite3_filename_database(sqlite3_filename zFilename) {
  if (zFilename == nullptr) return nullptr;
  return DatabaseName(zFilename);
}

const char* sqlite3_filename_journal(sqlite3_filename zFilename) {
  if (zFilename == nullptr) return nullptr;
  const char* z = Next(DatabaseName(zFilename));
  while (*z != 0) z = Next(Next(z));
  return z + 1;
}

const char* sqlite3_filename_wal(sqlite3_filename zFilename) {
  if (zFilename == nullptr) return nullptr;
  return Next(sqlite3_filename_journal(zFilename));
}

sqlite3_filename sqlite3_create_filename(const char* zDatabase, const char* zJournal,
                                         const char* zWal, int nParam, const char** azParam) {
  size_t n = 4 + std::strlen(zDatabase) + 1 + std::strlen(zJournal) + 1 + std::strlen(zWal) + 3;
  for (int i = 0; i < 2 * nParam; i++) n += std::strlen(azParam[i]) + 1;
  auto* out = static_cast<char*>(orvak::capi::Malloc(n));
  if (out == nullptr) return nullptr;
  std::memset(out, 0, n);
  char* p = out + 4;
  auto append = [&p](const char* z) {
    const size_t len = std::strlen(z) + 1;
    std::memcpy(p, z, len);
    p += len;
  };
  append(zDatabase);
  for (int i = 0; i < 2 * nParam; i++) append(azParam[i]);
  *p++ = 0;
  append(zJournal);
  append(zWal);
  return out + 4;
}

void sqlite3_free_filename(sqlite3_filename p) {
  if (p != nullptr) orvak::capi::Free(const_cast<char*>(p) - 4);
}

}  // extern "C"
