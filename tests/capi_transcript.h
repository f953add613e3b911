// A run of SQLite's C API, written down call by call: what each call answers
// (codes, messages, values, texts) as one text. The same source runs on
// orvak's C API (capi_test.cc) and, in a child program, on the native
// amalgamation (capi_native_probe.cc), and the two texts must be equal. Only
// behaviour SQLite documents is written down: no pointers, no timings.
#ifndef ORVAK_TESTS_CAPI_TRANSCRIPT_H_
#define ORVAK_TESTS_CAPI_TRANSCRIPT_H_

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "sqlite3.h"

namespace capi_transcript {

// Makes a fixed series of sqlite3_* calls and appends each answer to one string, which Run returns
// as the transcript. Say writes a line, Err adds the error state left on a connection, Column
// prints one value read in a chosen order, and Rows and Abort serve as sqlite3_exec callbacks.
// After the first sections, the steps share one in-memory connection and its table t, so an answer
// can depend on the steps before it. Moving, adding or dropping a call can therefore change later
// lines too.
inline void Say(std::string& out, const char* fmt, ...) {
  // A line longer than 4095 characters is cut without notice. The newline is appended outside the
  // buffer, so even a cut line ends properly.
  char buf[4096];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  out += buf;
  out += '\n';
}

// Passing a null pointer to %s is undefined in the standard printf functions, so null becomes text
// here. The void parameter accepts both char pointers and the unsigned char pointers of
// sqlite3_column_text without a cast.
inline const char* Or(const void* p) { return p ? static_cast<const char*>(p) : "(null)"; }

// The connection's error as SQLite reports it.
inline void Err(std::string& out, sqlite3* db, const char* what, int rc) {
  // rc is what the call itself returned, the rest is what it left on db. The two can differ: with
  // extended codes off, a UNIQUE failure returns 19 while the extended code is 2067. Callers often
  // make the call in the argument list, which is evaluated before this body reads db.
  Say(out, "%s: rc=%d errcode=%d extended=%d msg=%s offset=%d", what, rc, sqlite3_errcode(db),
      sqlite3_extended_errcode(db), Or(sqlite3_errmsg(db)), sqlite3_error_offset(db));
}

// Shared by the whole process, so it must be set to 0 before a section counts with it.
inline int destroyed = 0;
// Frees nothing, so it can be handed a static buffer, and the same buffer several times.
inline void CountingDestructor(void*) { ++destroyed; }

// arg must point to the std::string to append to. Returning 0 tells sqlite3_exec to go on with the
// next row.
inline int Rows(void* arg, int n, char** values, char** names) {
  std::string& out = *static_cast<std::string*>(arg);
  std::string row = "  row:";
  for (int i = 0; i < n; i++) row += std::string(" ") + names[i] + "=" + Or(values[i]);
  out += row + "\n";
  return 0;
}

// Any result but 0 makes sqlite3_exec stop at that row and answer SQLITE_ABORT.
inline int Abort(void*, int, char**, char**) { return 1; }

// Reads column 0 of "SELECT expr" in the order given by reads: t text, i
// int64, d double, b blob, n bytes, y type.
inline void Column(std::string& out, sqlite3* db, const char* expr, const char* reads) {
  sqlite3_stmt* s = nullptr;
  const std::string sql = std::string("SELECT ") + expr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) {
    // The -1 only marks a failed prepare in the transcript; the real code is in the errcode field.
    // A failed prepare leaves s null, so there is nothing to finalize.
    Err(out, db, expr, -1);
    return;
  }
  // One step serves all the reads: they must hit the same row, because a conversion made by one
  // read is what the next one sees.
  sqlite3_step(s);
  std::string line = std::string(expr) + " [" + reads + "]:";
  char buf[256];
  for (const char* r = reads; *r; r++) {
    switch (*r) {
      case 't': {
        const unsigned char* t = sqlite3_column_text(s, 0);
        // The quotes tell a NULL from a text that reads NULL. %s stops at the first zero byte, so
        // char(0,65) shows as '' although its byte count is 2.
        std::snprintf(buf, sizeof buf, " t=%s%s%s", t ? "'" : "",
                      t ? reinterpret_cast<const char*>(t) : "NULL", t ? "'" : "");
        break;
      }
      case 'i':
        // The 32-bit read keeps the low bits only: 9223372036854775807 prints as
        // 9223372036854775807/-1.
        std::snprintf(buf, sizeof buf, " i=%lld/%d", sqlite3_column_int64(s, 0),
                      sqlite3_column_int(s, 0));
        break;
      case 'd':
        // 17 significant digits tell any two different doubles apart.
        std::snprintf(buf, sizeof buf, " d=%.17g", sqlite3_column_double(s, 0));
        break;
      case 'b': {
        // The blob is fetched before its size, since fetching may convert the value and so change
        // the byte count. A zero-length blob comes back as a null pointer, so x'' prints b=NULL.
        const void* b = sqlite3_column_blob(s, 0);
        const int n = sqlite3_column_bytes(s, 0);
        std::string hex;
        for (int k = 0; b && k < n; k++) {
          char h[3];
          std::snprintf(h, sizeof h, "%02x", static_cast<const unsigned char*>(b)[k]);
          hex += h;
        }
        std::snprintf(buf, sizeof buf, " b=%s", b ? hex.c_str() : "NULL");
        break;
      }
      case 'n':
        std::snprintf(buf, sizeof buf, " n=%d", sqlite3_column_bytes(s, 0));
        break;
      case 'y':
        std::snprintf(buf, sizeof buf, " y=%d", sqlite3_column_type(s, 0));
        break;
      default:
        // Empties the buffer, or an unknown letter would append the previous read's text a second
        // time.
        buf[0] = 0;
    }
    line += buf;
  }
  out += line + "\n";
  sqlite3_finalize(s);
}

// Each section finalizes s before preparing into it again. A statement left open would turn up in
// the next_stmt list near the end.
inline std::string Run() {
  std::string out;
  // The version is part of the text, so two libraries of different versions can't give equal
  // transcripts.
  Say(out, "version %s %d", sqlite3_libversion(), sqlite3_libversion_number());
  for (int rc : {0, 1, 5, 7, 14, 19, 21, 25, 100, 101, 266, 2067, 999, -1})
    Say(out, "errstr(%d)=%s", rc, Or(sqlite3_errstr(rc)));

  // Arguments SQLite's API armor refuses, and NULL where SQLite accepts it.
  Say(out, "finalize(NULL)=%d reset(NULL)=%d step(NULL)=%d", sqlite3_finalize(nullptr),
      sqlite3_reset(nullptr), sqlite3_step(nullptr));
  Say(out, "errmsg(NULL)=%s errcode(NULL)=%d close(NULL)=%d", sqlite3_errmsg(nullptr),
      sqlite3_errcode(nullptr), sqlite3_close(nullptr));
  {
    // Starts as a non-null pointer that is never followed, so "null" in the output shows that the
    // failing prepare itself cleared it.
    sqlite3_stmt* s = reinterpret_cast<sqlite3_stmt*>(1);
    // Called before Say, not inside it: the order in which arguments are evaluated is unspecified,
    // so s could be read before the call sets it.
    const int prc = sqlite3_prepare_v2(nullptr, "SELECT 1", -1, &s, nullptr);
    Say(out, "prepare(NULL db)=%d stmt=%s", prc, s ? "set" : "null");
    Say(out, "column_text(NULL)=%s column_count(NULL)=%d", Or(sqlite3_column_text(nullptr, 0)),
        sqlite3_column_count(nullptr));
  }

  // Opens that fail still give a handle, with the error.
  {
    sqlite3* bad = nullptr;
    int rc = sqlite3_open_v2("/nonexistent-dir/x.db", &bad, SQLITE_OPEN_READWRITE, nullptr);
    Say(out, "open missing dir: rc=%d handle=%s", rc, bad ? "yes" : "no");
    // (The primary code only: the OS VFS says why, with an extended code
    // of its own.)
    if (bad) Say(out, "  errcode=%d msg=%s", sqlite3_errcode(bad), sqlite3_errmsg(bad));
    // A handle from a failed open still has to be closed. Closing NULL does nothing, so no check
    // is needed.
    Say(out, "  close=%d", sqlite3_close(bad));
    // Cleared so that the next "handle=" answer comes from the next open alone.
    bad = nullptr;
    // SQLITE_OPEN_CREATE without SQLITE_OPEN_READWRITE is not a valid combination of flags.
    rc = sqlite3_open_v2(":memory:", &bad, SQLITE_OPEN_CREATE, nullptr);
    Say(out, "open bad flags: rc=%d handle=%s", rc, bad ? "yes" : "no");
    if (bad) Say(out, "  msg=%s", sqlite3_errmsg(bad));
    Say(out, "  close=%d", sqlite3_close(bad));
  }

  sqlite3* db = nullptr;
  int rc = sqlite3_open(":memory:", &db);
  Err(out, db, "open", rc);

  // Column reads of every type, in several orders: conversions change what
  // later reads see.
  for (const char* expr : {"42",
                           "3.5",
                           "'12abc'",
                           "'abc'",
                           "x'3132'",
                           "NULL",
                           "1e300",
                           "9223372036854775807",
                           "-9223372036854775808",
                           "''",
                           "x''",
                           "-0.0",
                           "'  7 '",
                           "x'00'",
                           "1.0",
                           "zeroblob(3)",
                           "'3.0e2'",
                           "0x10",
                           "'9223372036854775808'",
                           "'\xc3\xa9t\xc3\xa9'",
                           "char(0,65)"}) {
    // 21 expressions in 5 orders make 105 lines. Column prepares a new statement each time, so no
    // conversion carries over from one order to the next.
    for (const char* reads : {"ytyn", "iydt", "bytn", "nbty", "dtib"}) Column(out, db, expr, reads);
  }

  // The later sections build on these two rows. The second gets a=2 and has NULL in c and d; the
  // value 'one' in the first is what the UNIQUE failure below runs into.
  rc = sqlite3_exec(db,
                    "CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT UNIQUE NOT NULL, c REAL, d BLOB);"
                    "INSERT INTO t VALUES(1, 'one', 1.5, x'01');"
                    "INSERT INTO t(b, c) VALUES('two', NULL);",
                    nullptr, nullptr, nullptr);
  Err(out, db, "exec create", rc);
  // changes covers the last INSERT only and total both, so they are 1 and 2; the last rowid is 2.
  Say(out, "changes=%d total=%d rowid=%lld autocommit=%d txn=%d", sqlite3_changes(db),
      sqlite3_total_changes(db), sqlite3_last_insert_rowid(db), sqlite3_get_autocommit(db),
      sqlite3_txn_state(db, nullptr));

  // exec with a callback, with an error, and with a callback that aborts.
  char* msg = nullptr;
  rc =
      sqlite3_exec(db, "SELECT * FROM t ORDER BY a; SELECT count(*) AS n FROM t", Rows, &out, &msg);
  Say(out, "exec rows: rc=%d msg=%s", rc, Or(msg));
  // Statements are prepared one at a time: the first prints its row, the second fails, and the
  // third never runs.
  rc = sqlite3_exec(db, "SELECT 1; SELECT nope FROM t; SELECT 2", Rows, &out, &msg);
  Say(out, "exec error: rc=%d msg=%s", rc, Or(msg));
  // The message is allocated by SQLite and owned by the caller.
  sqlite3_free(msg);
  msg = nullptr;
  rc = sqlite3_exec(db, "SELECT * FROM t", Abort, nullptr, &msg);
  Say(out, "exec abort: rc=%d msg=%s", rc, Or(msg));
  Err(out, db, "  after abort", rc);
  sqlite3_free(msg);
  rc = sqlite3_exec(db, "  -- only a comment\n ", nullptr, nullptr, nullptr);
  Err(out, db, "exec comment", rc);

  // get_table.
  {
    char** table = nullptr;
    int rows = -1, cols = -1;
    rc = sqlite3_get_table(db, "SELECT a, b, c FROM t ORDER BY a", &table, &rows, &cols, &msg);
    Say(out, "get_table: rc=%d rows=%d cols=%d", rc, rows, cols);
    // The column names come first, as an extra row: 2 rows of 3 columns make 9 entries, with the
    // names at 0 to 2 and the first row at 3 to 5.
    for (int i = 0; table && i < (rows + 1) * cols; i++) Say(out, "  [%d]=%s", i, Or(table[i]));
    // The array has its own release function; sqlite3_free must not be used on it.
    sqlite3_free_table(table);
    // The two queries differ in column count, which one table can't hold. The failure gives no
    // table, only a message to free.
    rc = sqlite3_get_table(db, "SELECT 1; SELECT 1, 2", &table, &rows, &cols, &msg);
    Say(out, "get_table mixed: rc=%d msg=%s", rc, Or(msg));
    sqlite3_free(msg);
    msg = nullptr;
  }

  // Prepare errors, with their offsets; tails and lengths.
  sqlite3_stmt* s = nullptr;
  const char* tail = nullptr;
  rc = sqlite3_prepare_v2(db, "SELEC 1", -1, &s, nullptr);
  Err(out, db, "prepare syntax", rc);
  rc = sqlite3_prepare_v2(db, "SELECT x FROM nosuch", -1, &s, nullptr);
  Err(out, db, "prepare no table", rc);
  const char* two = "SELECT 1; SELECT 2;  ";
  rc = sqlite3_prepare_v2(db, two, -1, &s, &tail);
  // The tail points just past the first semicolon, at offset 9.
  Say(out, "prepare two: rc=%d tail at %d", rc, static_cast<int>(tail - two));
  sqlite3_finalize(s);
  // Nine bytes cut the SQL to "SELECT 12", so the value is 12.
  rc = sqlite3_prepare_v2(db, "SELECT 12345", 9, &s, &tail);
  sqlite3_step(s);
  Say(out, "prepare nByte=9: rc=%d value=%s sql=%s", rc, sqlite3_column_text(s, 0), sqlite3_sql(s));
  sqlite3_finalize(s);
  // Text without a statement is no error: the code is SQLITE_OK and s is null.
  rc = sqlite3_prepare_v2(db, " /* c */ ", -1, &s, &tail);
  Say(out, "prepare comment: rc=%d stmt=%s", rc, s ? "set" : "null");

  // Constraint errors, with and without extended result codes.
  rc = sqlite3_prepare_v2(db, "INSERT INTO t(b) VALUES(?1)", -1, &s, nullptr);
  sqlite3_bind_text(s, 1, "one", -1, SQLITE_STATIC);
  rc = sqlite3_step(s);
  Err(out, db, "unique step", rc);
  // Reset repeats the code of the failed step; it does not mean that the reset itself failed.
  Err(out, db, "  reset", sqlite3_reset(s));
  sqlite3_extended_result_codes(db, 1);
  // The binding survives the reset, so the same row fails again, now returning the extended code.
  Err(out, db, "  extended step", sqlite3_step(s));
  sqlite3_extended_result_codes(db, 0);
  sqlite3_bind_null(s, 1);
  sqlite3_reset(s);
  Err(out, db, "  not null step", sqlite3_step(s));
  sqlite3_finalize(s);

  // Binds out of range and on a running statement.
  rc = sqlite3_prepare_v2(db, "SELECT ?1, :a, @b, $c, ?, ?9", -1, &s, nullptr);
  // The count is the highest index, not the number of parameters: ?1, :a, @b, $c and ? take 1 to
  // 5, and ?9 raises it to 9. Indexes 5 to 8 have no name, and the loop below also asks for 0 and
  // 10, one beyond each end.
  Say(out, "params=%d", sqlite3_bind_parameter_count(s));
  for (int i = 0; i <= 10; i++) Say(out, "  name(%d)=%s", i, Or(sqlite3_bind_parameter_name(s, i)));
  for (const char* name : {"?1", ":a", "@b", "$c", "?9", ":nope", "a"})
    Say(out, "  index(%s)=%d", name, sqlite3_bind_parameter_index(s, name));
  Err(out, db, "bind 0", sqlite3_bind_int(s, 0, 1));
  Err(out, db, "bind 10", sqlite3_bind_int(s, 10, 1));
  Err(out, db, "bind 9", sqlite3_bind_int(s, 9, 1));
  // Only 2 bytes are bound, giving 'te'. SQLITE_TRANSIENT makes SQLite take its own copy.
  sqlite3_bind_text(s, 2, "text", 2, SQLITE_TRANSIENT);
  sqlite3_bind_blob(s, 3, "\x01\x02\x03", 3, SQLITE_TRANSIENT);
  sqlite3_bind_double(s, 4, 2.25);
  sqlite3_bind_zeroblob(s, 5, 2);
  sqlite3_bind_int64(s, 1, -7);
  // Shows the bound values in place of the parameters, such as -7 for ?1 and 'te' for :a.
  char* expanded = sqlite3_expanded_sql(s);
  Say(out, "expanded=%s", Or(expanded));
  sqlite3_free(expanded);
  Err(out, db, "step", sqlite3_step(s));
  Say(out, "  data_count=%d busy=%d readonly=%d", sqlite3_data_count(s), sqlite3_stmt_busy(s),
      sqlite3_stmt_readonly(s));
  for (int i = 0; i < sqlite3_column_count(s); i++)
    Say(out, "  col %d name=%s type=%d bytes=%d", i, sqlite3_column_name(s, i),
        sqlite3_column_type(s, i), sqlite3_column_bytes(s, i));
  // The statement stands on a row, and a bind is refused until it is reset.
  Err(out, db, "bind busy", sqlite3_bind_int(s, 1, 1));
  Err(out, db, "clear busy", sqlite3_clear_bindings(s));
  sqlite3_reset(s);
  Err(out, db, "clear", sqlite3_clear_bindings(s));
  sqlite3_step(s);
  Say(out, "  after clear: type=%d", sqlite3_column_type(s, 0));
  sqlite3_finalize(s);

  // Destructors, counted once the statement is gone (SQLite may call them
  // any time until then): once per bind of a buffer, also when the bind
  // fails; not for a NULL buffer.
  destroyed = 0;
  sqlite3_prepare_v2(db, "SELECT ?1, ?2", -1, &s, nullptr);
  // Static because these binds don't copy: the buffer must stay valid until its destructor has
  // been called.
  static char text[] = "abc";
  sqlite3_bind_text(s, 1, text, -1, CountingDestructor);
  sqlite3_bind_text(s, 1, text, 3, CountingDestructor);
  sqlite3_bind_blob(s, 2, text, 3, CountingDestructor);
  Say(out, "bind range with destructor: %d", sqlite3_bind_text(s, 3, text, 3, CountingDestructor));
  sqlite3_bind_text(s, 2, nullptr, 3, CountingDestructor);
  sqlite3_bind_text64(s, 2, text, 3, CountingDestructor, SQLITE_UTF8);
  sqlite3_step(s);
  Say(out, "  values %s %s", sqlite3_column_text(s, 0), sqlite3_column_text(s, 1));
  // Must come before the count is printed, as the last bound buffers may be released only here.
  // Five binds pass a non-null buffer, the out-of-range one included, so the count is 5.
  sqlite3_finalize(s);
  Say(out, "  destroyed=%d", destroyed);

  // UTF-16 binds and reads.
  sqlite3_prepare_v2(db, "SELECT ?1 || 'x', length(?1)", -1, &s, nullptr);
  const char16_t wide[] = u"h\u00e9";
  sqlite3_bind_text16(s, 1, wide, -1, SQLITE_TRANSIENT);
  sqlite3_step(s);
  // Separate Say calls fix the order of the conversions. "héx" is 6 bytes in UTF-16 and, once read
  // as text, 4 in UTF-8; length(?1) is 2.
  Say(out, "utf16: bytes16=%d", sqlite3_column_bytes16(s, 0));
  Say(out, "  text=%s", sqlite3_column_text(s, 0));
  Say(out, "  bytes=%d len=%d", sqlite3_column_bytes(s, 0), sqlite3_column_int(s, 1));
  sqlite3_finalize(s);

  // Values of a column.
  sqlite3_prepare_v2(db, "SELECT b, c, d, a FROM t WHERE a = 1", -1, &s, nullptr);
  sqlite3_step(s);
  for (int i = 0; i < 4; i++) {
    sqlite3_value* v = sqlite3_column_value(s, i);
    // The copy belongs to the caller and needs sqlite3_value_free, while v belongs to the
    // statement and must not be freed.
    sqlite3_value* dup = sqlite3_value_dup(v);
    Say(out, "value %d: type=%d numeric=%d int=%lld text=%s bytes=%d dup=%s", i,
        sqlite3_value_type(v), sqlite3_value_numeric_type(v), sqlite3_value_int64(v),
        Or(sqlite3_value_text(v)), sqlite3_value_bytes(v), Or(sqlite3_value_text(dup)));
    sqlite3_value_free(dup);
  }
  Say(out, "names: %s %s %s %s", Or(sqlite3_column_decltype(s, 0)),
      Or(sqlite3_column_table_name(s, 0)), Or(sqlite3_column_origin_name(s, 0)),
      Or(sqlite3_column_database_name(s, 0)));
  sqlite3_finalize(s);

  // Metadata, limits, switches, names.
  {
    const char *type = nullptr, *coll = nullptr;
    // The -1 presets show whether the call wrote its outputs.
    int notnull = -1, pk = -1, autoinc = -1;
    rc =
        sqlite3_table_column_metadata(db, nullptr, "t", "b", &type, &coll, &notnull, &pk, &autoinc);
    Say(out, "metadata b: rc=%d %s %s %d %d %d", rc, Or(type), Or(coll), notnull, pk, autoinc);
    rc =
        sqlite3_table_column_metadata(db, "main", "t", "zz", &type, &coll, &notnull, &pk, &autoinc);
    Err(out, db, "metadata zz", rc);
    int on = -1;
    rc = sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_FKEY, 1, &on);
    Say(out, "fkey: rc=%d on=%d", rc, on);
    // A negative new limit only reads the current one.
    Say(out, "limit length=%d sql=%d", sqlite3_limit(db, SQLITE_LIMIT_LENGTH, -1),
        sqlite3_limit(db, SQLITE_LIMIT_SQL_LENGTH, -1));
    Say(out, "db_name(0)=%s filename=%s readonly=%d", Or(sqlite3_db_name(db, 0)),
        Or(sqlite3_db_filename(db, "main")), sqlite3_db_readonly(db, "main"));
  }

  // The printf family and sqlite3_str.
  {
    // %q doubles single quotes (it''s), %Q also adds the outer ones and writes a null pointer as
    // NULL, %w doubles double quotes (a""b), and %5.2s pads "ab" to five characters.
    char* z =
        sqlite3_mprintf("%d|%lld|%s|%q|%Q|%Q|%w|%.3f|%c|%5.2s|%x|%%", 42, -5LL, "s", "it's", "it's",
                        static_cast<const char*>(nullptr), "a\"b", 3.14159, 'z', "abcdef", 255);
    Say(out, "mprintf: %s", z);
    char* y = sqlite3_mprintf("[%z]", z);  // %z frees its argument
    Say(out, "mprintf z: %s", y);
    sqlite3_free(y);
    char small[8];
    // Takes the size before the buffer, unlike the standard snprintf. Eight bytes hold 0123456 and
    // the terminator.
    sqlite3_snprintf(sizeof small, small, "%s", "0123456789");
    Say(out, "snprintf: %s", small);
    sqlite3_str* str = sqlite3_str_new(db);
    // The pieces build 7-x''yab***!, which is 12 characters.
    sqlite3_str_appendf(str, "%d-%q", 7, "x'y");
    sqlite3_str_append(str, "abc", 2);
    sqlite3_str_appendchar(str, 3, '*');
    sqlite3_str_appendall(str, "!");
    Say(out, "str: len=%d err=%d value=%s", sqlite3_str_length(str), sqlite3_str_errcode(str),
        sqlite3_str_value(str));
    // Finishing destroys str and hands its text to the caller, so the pointer from
    // sqlite3_str_value is no longer valid.
    char* done = sqlite3_str_finish(str);
    Say(out, "  finished=%s", done);
    sqlite3_free(done);
  }

  // Text functions that need no connection.
  Say(out, "strglob=%d,%d strlike=%d,%d stricmp=%d strnicmp=%d", sqlite3_strglob("a*c", "abc"),
      sqlite3_strglob("a?c", "ac"), sqlite3_strlike("A%", "abc", 0),
      sqlite3_strlike("a\\%", "a%", '\\'), sqlite3_stricmp("ABC", "abd") < 0,
      sqlite3_strnicmp("ABCx", "abcy", 3));
  // Only the first is complete. The others lack a semicolon, lack the trigger's END, or have their
  // semicolon inside an open string.
  Say(out, "complete=%d%d%d%d", sqlite3_complete("SELECT 1;"), sqlite3_complete("SELECT 1"),
      sqlite3_complete("CREATE TRIGGER x AFTER INSERT ON t BEGIN SELECT 1;"),
      sqlite3_complete("SELECT 'a;"));
  {
    const char* kw = nullptr;
    int n = 0;
    // The name has no terminating zero, hence the length given to %.*s below.
    sqlite3_keyword_name(0, &kw, &n);
    Say(out, "keywords=%d first=%.*s check=%d,%d", sqlite3_keyword_count(), n, kw,
        sqlite3_keyword_check("select", 6), sqlite3_keyword_check("selects", 7));
  }

  // An interrupt while nothing runs: in effect until a statement starts.
  sqlite3_interrupt(db);
  Say(out, "interrupted=%d", sqlite3_is_interrupted(db));
  // Starting a statement while no other runs clears the flag, so this one is not interrupted.
  Err(out, db, "  exec", sqlite3_exec(db, "SELECT 1", nullptr, nullptr, nullptr));
  Say(out, "  interrupted=%d", sqlite3_is_interrupted(db));

  // Statements: the list, close refused while one is open, close_v2.
  sqlite3_stmt* a = nullptr;
  sqlite3_stmt* b = nullptr;
  sqlite3_prepare_v2(db, "SELECT 'a'", -1, &a, nullptr);
  sqlite3_prepare_v2(db, "SELECT 'b'", -1, &b, nullptr);
  // Exactly a and b are open here, so the third step through the list reaches its end.
  Say(out, "next_stmt: %s then %s then %s", sqlite3_sql(sqlite3_next_stmt(db, nullptr)),
      sqlite3_sql(sqlite3_next_stmt(db, sqlite3_next_stmt(db, nullptr))),
      sqlite3_next_stmt(db, sqlite3_next_stmt(db, sqlite3_next_stmt(db, nullptr))) ? "more"
                                                                                   : "end");
  // The refused close leaves db usable.
  Err(out, db, "close busy", sqlite3_close(db));
  sqlite3_finalize(a);
  Say(out, "db_handle same=%d", sqlite3_db_handle(b) == db);
  // With b still open the connection lives on until b is finalized, but db must not be used any
  // more, so the lines below use Say and not Err.
  Say(out, "close_v2=%d", sqlite3_close_v2(db));
  Say(out, "  zombie step=%d", sqlite3_step(b));
  Say(out, "  text=%s", sqlite3_column_text(b, 0));
  Say(out, "  finalize=%d", sqlite3_finalize(b));
  return out;
}

}  // namespace capi_transcript

#endif  // ORVAK_TESTS_CAPI_TRANSCRIPT_H_
