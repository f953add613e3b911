// The printf family and sqlite3_str: SQLite's own code, compiled natively
// (native.c), with every conversion SQLite has (%q, %Q, %w, %z, ...). A
// sqlite3_str made for a connection may grow to that connection's length
// limit.
#include "capi/capi.h"

using orvak::capi::NativeReady;

extern "C" {

// Checks pointers, then passes formatting and string building on to the native entry points. The
// variadic functions pack their arguments into a va_list and call their v-named twins, so the null
// checks sit in one place. The calls that can come first run NativeReady before entering native
// code, so that its allocator is in place.
char* sqlite3_vmprintf(const char* zFormat, va_list ap) {
  if (zFormat == nullptr) return nullptr;
  NativeReady();
  return orvak_native_vmprintf(zFormat, ap);
}

char* sqlite3_mprintf(const char* zFormat, ...) {
  va_list ap;
  va_start(ap, zFormat);
  char* z = sqlite3_vmprintf(zFormat, ap);
  va_end(ap);
  return z;
}

// A null buffer or format returns zBuf as it came, with nothing written.
char* sqlite3_vsnprintf(int n, char* zBuf, const char* zFormat, va_list ap) {
  if (zBuf == nullptr || zFormat == nullptr) return zBuf;
  NativeReady();
  return orvak_native_vsnprintf(n, zBuf, zFormat, ap);
}

char* sqlite3_snprintf(int n, char* zBuf, const char* zFormat, ...) {
  va_list ap;
  va_start(ap, zFormat);
  char* z = sqlite3_vsnprintf(n, zBuf, zFormat, ap);
  va_end(ap);
  return z;
}

// With a usable connection whose length limit is 1000, the string may grow to 1000 bytes;
// otherwise kMaxLength applies.
sqlite3_str* sqlite3_str_new(sqlite3* db) {
  NativeReady();
  int most = static_cast<int>(orvak::Stmt::kMaxLength);  // SQLITE_MAX_LENGTH
  if (orvak::capi::Usable(db)) {
    // A limit of -1 asks for the current value without changing it.
    const int limit = sqlite3_limit(db, SQLITE_LIMIT_LENGTH, -1);
    if (limit > 0) most = limit;
  }
  return orvak_native_str_new(most);
}

// NativeReady is not needed here, as p comes from sqlite3_str_new, which has called it.
void sqlite3_str_vappendf(sqlite3_str* p, const char* zFormat, va_list ap) {
  if (p == nullptr || zFormat == nullptr) return;
  orvak_native_str_vappendf(p, zFormat, ap);
}

void sqlite3_str_appendf(sqlite3_str* p, const char* zFormat, ...) {
  va_list ap;
  va_start(ap, zFormat);
  sqlite3_str_vappendf(p, zFormat, ap);
  va_end(ap);
}

void sqlite3_str_append(sqlite3_str* p, const char* z, int n) {
  if (p != nullptr) orvak_native_str_append(p, z, n);
}
void sqlite3_str_appendall(sqlite3_str* p, const char* z) {
  if (p != nullptr) orvak_native_str_appendall(p, z);
}
void sqlite3_str_appendchar(sqlite3_str* p, int n, char c) {
  if (p != nullptr) orvak_native_str_appendchar(p, n, c);
}
void sqlite3_str_reset(sqlite3_str* p) {
  if (p != nullptr) orvak_native_str_reset(p);
}
void sqlite3_str_truncate(sqlite3_str* p, int n) {
  if (p != nullptr) orvak_native_str_truncate(p, n);
}
// A null p reads as a failed allocation.
int sqlite3_str_errcode(sqlite3_str* p) {
  return p == nullptr ? SQLITE_NOMEM : orvak_native_str_errcode(p);
}
int sqlite3_str_length(sqlite3_str* p) { return p == nullptr ? 0 : orvak_native_str_length(p); }
char* sqlite3_str_value(sqlite3_str* p) {
  return p == nullptr ? nullptr : orvak_native_str_value(p);
}
// p must not be used afterwards; the text returned is the caller's to free with sqlite3_free.
char* sqlite3_str_finish(sqlite3_str* p) {
  return p == nullptr ? nullptr : orvak_native_str_finish(p);
}
void sqlite3_str_free(sqlite3_str* p) {
  if (p != nullptr) orvak_native_str_free(p);
}

}  // extern "C"
