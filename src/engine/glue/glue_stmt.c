/* Statement entry points of the host: binds of values the host copied onto
 * the engine heap, and column reads that answer address and size at once.
 *
 * For the binds the host allocates the copy with sqlite3_malloc64 and hands
 * it over: the engine frees it with sqlite3_free once the binding is replaced
 * or cleared, and at once when binding fails, so the host never frees it. */
#include <stdint.h>

#include "glue.h"

HOST_EXPORT(sqlite3_bind_text_host)
int sqlite3_bind_text_host(sqlite3_stmt* stmt, int i, const char* text, int n) {
  return sqlite3_bind_text64(stmt, i, text, (sqlite3_uint64)n, sqlite3_free, SQLITE_UTF8);
}

/* An empty BLOB is bound by the host as a zero-length zeroblob, so blob is
 * never null here. */
HOST_EXPORT(sqlite3_bind_blob_host)
int sqlite3_bind_blob_host(sqlite3_stmt* stmt, int i, const void* blob, int n) {
  return sqlite3_bind_blob64(stmt, i, blob, (sqlite3_uint64)n, sqlite3_free);
}

/* A column's text or blob address and its size in bytes in one call, packed
 * as address | bytes << 32. The address is asked first, the order in which
 * SQLite keeps the pair consistent. */
static sqlite3_uint64 pack(const void* p, int n) {
  return (sqlite3_uint64)(uint32_t)(uintptr_t)p | ((sqlite3_uint64)(uint32_t)n << 32);
}

HOST_EXPORT(sqlite3_column_text_host)
sqlite3_uint64 sqlite3_column_text_host(sqlite3_stmt* stmt, int col) {
  const unsigned char* p = sqlite3_column_text(stmt, col);
  return p ? pack(p, sqlite3_column_bytes(stmt, col)) : 0;
}

HOST_EXPORT(sqlite3_column_blob_host)
sqlite3_uint64 sqlite3_column_blob_host(sqlite3_stmt* stmt, int col) {
  const void* p = sqlite3_column_blob(stmt, col);
  return p ? pack(p, sqlite3_column_bytes(stmt, col)) : 0;
}

/* The current row's columns in one call, so that reading a row costs one
 * crossing rather than one per column. For each of the n columns of the row
 * (0 without a row), when n <= capacity, out holds an entry (ORVAK_ROW_ENTRY
 * bytes, abi.h): the type (SQLITE_INTEGER ... SQLITE_NULL), the size of text
 * and blobs, and the integer, the double's bits or the address. Only what
 * sqlite3_column_* would answer without changing the column is given: text
 * that is UTF-8 and NUL-terminated, blobs that are not zeroblobs; any other
 * column has type 0, to be read by its own call. Nothing is converted or
 * allocated, so the statement is left as it was. Returns n. The
 * amalgamation's, added by sqlite3.c.patch, where the row is in reach. */
int sqlite3RowForHost(sqlite3_stmt* stmt, unsigned char* out, int capacity);

HOST_EXPORT(sqlite3_row_host)
int sqlite3_row_host(sqlite3_stmt* stmt, unsigned char* out, int capacity) {
  return sqlite3RowForHost(stmt, out, capacity);
}
