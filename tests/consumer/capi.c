/* SQLite's C API on orvak, from C: what it prints, consume.sh compares. */
#include <stdio.h>

#include "orvak/sqlite3.h"

int main(void) {
  sqlite3* db = NULL;
  sqlite3_stmt* s = NULL;
  if (sqlite3_open(":memory:", &db) != SQLITE_OK) return 1;
  if (sqlite3_prepare_v2(db, "SELECT sqlite_version(), ?1 || 'x'", -1, &s, NULL) != SQLITE_OK)
    return 2;
  sqlite3_bind_text(s, 1, "capi", -1, SQLITE_STATIC);
  if (sqlite3_step(s) != SQLITE_ROW) return 3;
  printf("%s %s\n", (const char*)sqlite3_column_text(s, 0), (const char*)sqlite3_column_text(s, 1));
  sqlite3_finalize(s);
  return sqlite3_close(db);
}
