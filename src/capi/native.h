// The entry points of SQLite's own code compiled natively (native.c): the
// functions that need no engine.
#ifndef ORVAK_SRC_CAPI_NATIVE_H_
#define ORVAK_SRC_CAPI_NATIVE_H_

#include <cstdarg>

#include "orvak/sqlite3.h"

extern "C" {
// Declares the C-linkage bridge through which the C++ side reaches SQLite's native code.
// orvak_native_init comes first, since it installs the allocator that the other calls use for
// their memory. The formatting entries take a va_list, so variadic callers must start and end it
// themselves.
void orvak_native_init(void);
char* orvak_native_vmprintf(const char* zFormat, va_list ap);
char* orvak_native_vsnprintf(int n, char* zBuf, const char* zFormat, va_list ap);
// The object returned is the one the other orvak_native_str_* calls work on, until finish or free
// ends it.
sqlite3_str* orvak_native_str_new(int mxAlloc);
void orvak_native_str_vappendf(sqlite3_str* p, const char* zFormat, va_list ap);
void orvak_native_str_append(sqlite3_str* p, const char* z, int n);
void orvak_native_str_appendall(sqlite3_str* p, const char* z);
void orvak_native_str_appendchar(sqlite3_str* p, int n, char c);
void orvak_native_str_reset(sqlite3_str* p);
void orvak_native_str_truncate(sqlite3_str* p, int n);
int orvak_native_str_errcode(sqlite3_str* p);
int orvak_native_str_length(sqlite3_str* p);
char* orvak_native_str_value(sqlite3_str* p);
// Passes the text to the caller, to be freed with sqlite3_free, and destroys p, whereas
// orvak_native_str_value leaves the text owned by p.
char* orvak_native_str_finish(sqlite3_str* p);
void orvak_native_str_free(sqlite3_str* p);
int orvak_native_strglob(const char* zGlob, const char* zStr);
int orvak_native_strlike(const char* zPattern, const char* zStr, unsigned int esc);
int orvak_native_stricmp(const char* a, const char* b);
int orvak_native_strnicmp(const char* a, const char* b, int n);
int orvak_native_complete(const char* zSql);
int orvak_native_complete16(const void* zSql);
int orvak_native_keyword_count(void);
int orvak_native_keyword_name(int i, const char** pz, int* pn);
int orvak_native_keyword_check(const char* z, int n);
const char* orvak_native_errstr(int rc);
}

#endif  // ORVAK_SRC_CAPI_NATIVE_H_
