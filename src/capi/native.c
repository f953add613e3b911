/* SQLite's own code for the C API's functions that need no engine: the
 * printf family and sqlite3_str, pattern matching, case-blind comparison,
 * statement completeness, keywords and the error texts. The amalgamation is
 * compiled natively here, single-threaded and without its automatic
 * initialisation; cmake/CApi.cmake keeps only what the orvak_native_* entry
 * points below reach, makes every other symbol local, and checks that
 * nothing that prepares or runs SQL is left. Every allocation goes to the
 * C API's allocator (memory.cc), so that what these functions return is
 * freed by its sqlite3_free. */
#define SQLITE_THREADSAFE 0
#define SQLITE_OMIT_AUTOINIT 1
#define SQLITE_DEFAULT_MEMSTATUS 0
#define SQLITE_OMIT_LOAD_EXTENSION 1
#include "sqlite3.c"

/* The C API's allocator (memory.cc). */
extern const sqlite3_mem_methods orvak_capi_memory;

/* Installs the allocator; the C API calls it once, before any other entry. */
void orvak_native_init(void) { sqlite3GlobalConfig.m = orvak_capi_memory; }

char* orvak_native_vmprintf(const char* zFormat, va_list ap) {
  return sqlite3_vmprintf(zFormat, ap);
}
char* orvak_native_vsnprintf(int n, char* zBuf, const char* zFormat, va_list ap) {
  return sqlite3_vsnprintf(n, zBuf, zFormat, ap);
}

/* A new sqlite3_str whose text may grow to mxAlloc bytes (the limit of the
 * connection it is made for, SQLITE_MAX_LENGTH without one). */
sqlite3_str* orvak_native_str_new(int mxAlloc) {
  sqlite3_str* p = sqlite3_str_new(0);
  if (p != &sqlite3OomStr) p->mxAlloc = mxAlloc;
  return p;
}
void orvak_native_str_vappendf(sqlite3_str* p, const char* zFormat, va_list ap) {
  sqlite3_str_vappendf(p, zFormat, ap);
}
void orvak_native_str_append(sqlite3_str* p, const char* z, int n) { sqlite3_str_append(p, z, n); }
void orvak_native_str_appendall(sqlite3_str* p, const char* z) { sqlite3_str_appendall(p, z); }
void orvak_native_str_appendchar(sqlite3_str* p, int n, char c) { sqlite3_str_appendchar(p, n, c); }
void orvak_native_str_reset(sqlite3_str* p) { sqlite3_str_reset(p); }
void orvak_native_str_truncate(sqlite3_str* p, int n) { sqlite3_str_truncate(p, n); }
int orvak_native_str_errcode(sqlite3_str* p) { return sqlite3_str_errcode(p); }
int orvak_native_str_length(sqlite3_str* p) { return sqlite3_str_length(p); }
char* orvak_native_str_value(sqlite3_str* p) { return sqlite3_str_value(p); }
char* orvak_native_str_finish(sqlite3_str* p) { return sqlite3_str_finish(p); }
void orvak_native_str_free(sqlite3_str* p) { sqlite3_str_free(p); }

int orvak_native_strglob(const char* zGlob, const char* zStr) {
  return sqlite3_strglob(zGlob, zStr);
}
int orvak_native_strlike(const char* zPattern, const char* zStr, unsigned int esc) {
  return sqlite3_strlike(zPattern, zStr, esc);
}
int orvak_native_stricmp(const char* a, const char* b) { return sqlite3_stricmp(a, b); }
int orvak_native_strnicmp(const char* a, const char* b, int n) { return sqlite3_strnicmp(a, b, n); }
int orvak_native_complete(const char* zSql) { return sqlite3_complete(zSql); }
int orvak_native_complete16(const void* zSql) { return sqlite3_complete16(zSql); }
int orvak_native_keyword_count(void) { return sqlite3_keyword_count(); }
int orvak_native_keyword_name(int i, const char** pz, int* pn) {
  return sqlite3_keyword_name(i, pz, pn);
}
int orvak_native_keyword_check(const char* z, int n) { return sqlite3_keyword_check(z, n); }
const char* orvak_native_errstr(int rc) { return sqlite3_errstr(rc); }
