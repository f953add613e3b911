// A run of SQLite's C API where user code is called back, written down call
// by call as capi_transcript.h does: user functions, aggregates and window
// functions, auxiliary data and pointers, collations, hooks, the
// authorizer, tracing, the progress handler, backups, blob I/O and
// serialization. The same source runs on orvak's C API
// (src/capi/callbacks_test.cc) and, in a child program, on the native
// amalgamation (capi_native_probe.cc callbacks), and the texts must be
// equal. Files go under dir, which ends in '/' or is empty.
#ifndef ORVAK_TESTS_CAPI_CALLBACKS_TRANSCRIPT_H_
#define ORVAK_TESTS_CAPI_CALLBACKS_TRANSCRIPT_H_

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

// The pre-update hook's functions, which both SQLites are built with.
#ifndef SQLITE_ENABLE_PREUPDATE_HOOK
#define SQLITE_ENABLE_PREUPDATE_HOOK 1
#endif
#include "capi_transcript.h"

namespace capi_callbacks_transcript {

using capi_transcript::Err;
using capi_transcript::Or;
using capi_transcript::Say;

// Callbacks and helpers append to the transcript through this pointer. Run aims it at a string of
// its own, calls the sections one after another on a shared connection and sets it back to null at
// the end, so everything here works only while Run is active and two runs cannot overlap. The
// counters beside it are globals as well: a section sets those it reports to zero, makes its
// SQLite calls and then writes the totals as text.
inline std::string* out = nullptr;
inline int calls = 0;
// Printed as a running total since the last reset, so a destructor call shows as a rise between
// two transcript lines.
inline int destroyed = 0;
inline void Destroyed(void*) { ++destroyed; }

// The rows of a query as one line: values as text, NULL as "NULL".
inline void Query(sqlite3* db, const char* sql) {
  sqlite3_stmt* s = nullptr;
  int rc = sqlite3_prepare_v2(db, sql, -1, &s, nullptr);
  // A failed prepare leaves s null, so there is nothing to finalize before returning.
  if (rc != SQLITE_OK) {
    Err(*out, db, sql, rc);
    return;
  }
  std::string line = std::string(sql) + ":";
  // rc outlives the loop so that the way it ended can be told apart afterwards: SQLITE_DONE or an
  // error.
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
    line += " [";
    for (int i = 0; i < sqlite3_column_count(s); i++) {
      const unsigned char* t = sqlite3_column_text(s, i);
      // The cell is appended as a C string, so a value holding zero bytes is cut at the first of
      // them. Queries that need such content exactly wrap it in quote() or hex().
      line += std::string(i ? "," : "") + (t ? reinterpret_cast<const char*>(t) : "NULL");
    }
    line += "]";
  }
  *out += line + "\n";
  // Rows fetched before an error have already been written. sqlite3_finalize repeats the error of
  // the last step, so a statement that fails while running is recorded by both this check and the
  // next one.
  if (rc != SQLITE_DONE) Err(*out, db, "  step", rc);
  rc = sqlite3_finalize(s);
  if (rc != SQLITE_OK) Err(*out, db, "  finalize", rc);
}

// Runs one or more statements and drops any rows. Success writes nothing. On an error the
// statements before the failing one have already run, and those after it do not.
inline int Exec(sqlite3* db, const char* sql) {
  char* msg = nullptr;
  const int rc = sqlite3_exec(db, sql, nullptr, nullptr, &msg);
  if (rc != SQLITE_OK) Say(*out, "exec %s: rc=%d msg=%s", sql, rc, Or(msg));
  // msg stays null on success, and sqlite3_free accepts null.
  sqlite3_free(msg);
  return rc;
}

// --- Scalar functions -------------------------------------------------------

struct App {
  int tag;
};
// Its address is what counts: Describe and the commit hook check compare against it, and Progress
// only asks whether it is non-null.
inline App app{7};

// What each accessor makes of the argument, as text.
inline void Describe(sqlite3_context* ctx, int n, sqlite3_value** argv) {
  std::string d = "n=" + std::to_string(n);
  for (int i = 0; i < n; i++) {
    sqlite3_value* v = argv[i];
    char buf[256];
    // The type is read before the text conversions below, which can change how the value is held.
    // For the argument 42 the reads give " (1 1 42 42.000 '42' 2 4 fb=0)": integer type twice, two
    // UTF-8 bytes, four UTF-16 bytes, not from a bound parameter.
    const int type = sqlite3_value_type(v);
    // This looks at text as a number only if the whole text is one: '12abc' stays text here, while
    // the int64 read below still takes its leading 12.
    const int numeric = sqlite3_value_numeric_type(v);
    const sqlite3_int64 i64 = sqlite3_value_int64(v);
    const double dbl = sqlite3_value_double(v);
    const unsigned char* t = sqlite3_value_text(v);
    // Copied: reading it as UTF-16 converts the value.
    const std::string text = t ? reinterpret_cast<const char*>(t) : "NULL";
    // The UTF-8 length must be read before the UTF-16 one, since the latter converts the value and
    // leaves its text in the other encoding.
    const int bytes = sqlite3_value_bytes(v);
    const int bytes16 = sqlite3_value_bytes16(v);
    std::snprintf(buf, sizeof buf, " (%d %d %lld %.3f '%s' %d %d fb=%d)", type, numeric, i64, dbl,
                  text.c_str(), bytes, bytes16, sqlite3_value_frombind(v));
    d += buf;
  }
  // Shows whether the pointer given at registration reaches the callback; describe and wide both
  // pass &app.
  d += sqlite3_user_data(ctx) == &app ? " app" : " no-app";
  d += sqlite3_context_db_handle(ctx) != nullptr ? " db" : " no-db";
  // d dies on return, so SQLite has to take its own copy.
  sqlite3_result_text(ctx, d.c_str(), -1, SQLITE_TRANSIENT);
}

// res(kind, x): one result setter per kind.
inline void Result(sqlite3_context* ctx, int, sqlite3_value** argv) {
  // The kind must be non-NULL text. The function is registered for any number of arguments, so
  // nothing but the caller makes sure that 'value' comes with a second one. An unknown kind falls
  // through to a NULL result.
  const std::string kind = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
  // Static storage, because SQLITE_STATIC below makes SQLite keep the pointer without copying the
  // text.
  static char owned[] = "static text";
  if (kind == "int") return sqlite3_result_int(ctx, -42);
  // 1099511627776, which does not fit in 32 bits and so would show a narrowed result.
  if (kind == "int64") return sqlite3_result_int64(ctx, INT64_C(1) << 40);
  if (kind == "double") return sqlite3_result_double(ctx, 2.5);
  // The length wins over the terminator: three bytes of "abcdef" give 'abc'. The text64 case gives
  // 'xy' in the same way.
  if (kind == "text") return sqlite3_result_text(ctx, "abcdef", 3, SQLITE_TRANSIENT);
  if (kind == "static") return sqlite3_result_text(ctx, owned, -1, SQLITE_STATIC);
  if (kind == "text16") return sqlite3_result_text16(ctx, u"h\u00e9llo", -1, SQLITE_TRANSIENT);
  if (kind == "text64") return sqlite3_result_text64(ctx, "xyz", 2, SQLITE_TRANSIENT, SQLITE_UTF8);
  if (kind == "blob") return sqlite3_result_blob(ctx, "\x01\x02\x03", 3, SQLITE_TRANSIENT);
  if (kind == "destructor") {
    // The buffer comes from sqlite3_malloc because ownership passes to SQLite with sqlite3_free as
    // the destructor. The fourth byte holds the terminator and is not counted in the length of 3.
    char* p = static_cast<char*>(sqlite3_malloc(4));
    std::memcpy(p, "abc", 4);
    return sqlite3_result_text(ctx, p, 3, sqlite3_free);
  }
  if (kind == "zeroblob") return sqlite3_result_zeroblob(ctx, 4);
  // A null pointer makes the result NULL whatever the length says. The empty cases below pass a
  // real pointer with length 0 and give an empty value instead.
  if (kind == "nullblob") return sqlite3_result_blob(ctx, nullptr, 3, SQLITE_TRANSIENT);
  if (kind == "nulltext") return sqlite3_result_text(ctx, nullptr, 3, SQLITE_TRANSIENT);
  if (kind == "emptyblob") return sqlite3_result_blob(ctx, "", 0, SQLITE_STATIC);
  if (kind == "emptytext") return sqlite3_result_text(ctx, "", 0, SQLITE_STATIC);
  // SQLite has no NaN value, so this comes out as NULL.
  if (kind == "nan") return sqlite3_result_double(ctx, std::nan(""));
  if (kind == "twice") {
    // A later setter replaces an earlier one, so the result is the integer 2 and the text is
    // dropped.
    sqlite3_result_text(ctx, "first", -1, SQLITE_TRANSIENT);
    return sqlite3_result_int(ctx, 2);
  }
  if (kind == "null") return sqlite3_result_null(ctx);
  if (kind == "value") return sqlite3_result_value(ctx, argv[1]);
  if (kind == "error") return sqlite3_result_error(ctx, "boom", -1);
  if (kind == "error16") return sqlite3_result_error16(ctx, u"boom16", -1);
  // An extended code, 275, whose low byte is the primary code 19. The caller sees one or the other
  // depending on sqlite3_extended_result_codes.
  if (kind == "code") return sqlite3_result_error_code(ctx, SQLITE_CONSTRAINT_CHECK);
  if (kind == "toobig") return sqlite3_result_error_toobig(ctx);
  if (kind == "subtype") {
    // The value goes first, because setting a value after the subtype would drop the subtype. Only
    // the low 8 bits of a subtype are kept, and 77 fits.
    sqlite3_result_int(ctx, 5);
    return sqlite3_result_subtype(ctx, 77);
  }
  sqlite3_result_null(ctx);
}

// reads(order, x): x read in the order given (b blob, t text, n bytes, i
// int64, d double, y type, w text16): conversions change what later reads
// see.
inline void Reads(sqlite3_context* ctx, int, sqlite3_value** argv) {
  // Each letter makes one read of the same value, so a conversion caused by one letter is in place
  // for the next. For example, "bnti" on 'abc' gives " b=set n=3 t=abc i=0".
  const std::string order = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
  sqlite3_value* v = argv[1];
  std::string d;
  char buf[128];
  for (char c : order) {
    switch (c) {
      case 'b': {
        // Only null or not null is written, since a raw blob may not be printable. A zero-length
        // blob also reads as a null pointer, just like NULL.
        const auto* b = static_cast<const unsigned char*>(sqlite3_value_blob(v));
        std::snprintf(buf, sizeof buf, " b=%s", b ? "set" : "null");
        break;
      }
      case 't': {
        const unsigned char* t = sqlite3_value_text(v);
        // Cutting the text at 20 bytes keeps the piece well inside buf.
        std::snprintf(buf, sizeof buf, " t=%.20s", t ? reinterpret_cast<const char*>(t) : "(null)");
        break;
      }
      case 'n':
        std::snprintf(buf, sizeof buf, " n=%d", sqlite3_value_bytes(v));
        break;
      case 'i':
        std::snprintf(buf, sizeof buf, " i=%lld", sqlite3_value_int64(v));
        break;
      case 'd':
        std::snprintf(buf, sizeof buf, " d=%.6g", sqlite3_value_double(v));
        break;
      case 'y':
        std::snprintf(buf, sizeof buf, " y=%d", sqlite3_value_type(v));
        break;
      case 'w':
        std::snprintf(buf, sizeof buf, " w=%s n16=%d", sqlite3_value_text16(v) ? "set" : "null",
                      sqlite3_value_bytes16(v));
        break;
      default:
        // An unknown letter has to empty buf, or the previous piece would be appended a second
        // time.
        buf[0] = 0;
    }
    d += buf;
  }
  sqlite3_result_text(ctx, d.c_str(), -1, SQLITE_TRANSIENT);
}

// Gives back the subtype that the inner function put on the argument, so
// subtype_of(res('subtype')) gives 77. An argument without one gives 0.
inline void Subtype(sqlite3_context* ctx, int, sqlite3_value** argv) {
  sqlite3_result_int(ctx, static_cast<int>(sqlite3_value_subtype(argv[0])));
}

// Returns how many arguments it got. It also stands in wherever a registration merely needs some
// scalar function.
inline void Count(sqlite3_context* ctx, int n, sqlite3_value**) {
  ++calls;
  sqlite3_result_int(ctx, n);
}

// Runs SQL on its own connection from inside a function.
inline void Nested(sqlite3_context* ctx, int, sqlite3_value**) {
  // Needs a table t on the calling connection. With the five rows that Functions inserts it
  // returns 500, and on the traced connection, where t is empty, it returns 0.
  sqlite3* db = sqlite3_context_db_handle(ctx);
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT count(*) FROM t", -1, &s, nullptr) != SQLITE_OK) {
    // The message is copied by SQLite, so it does not matter that later calls on db overwrite it.
    sqlite3_result_error(ctx, sqlite3_errmsg(db), -1);
    return;
  }
  // The row must stay current until its column is read, so the finalize comes last.
  sqlite3_step(s);
  sqlite3_result_int64(ctx, sqlite3_column_int64(s, 0) * 100);
  sqlite3_finalize(s);
}

// --- Aggregates and window functions ------------------------------------

struct SumState {
  sqlite3_int64 sum;
  // Counts the steps and marks the first one while it is 0. SumInverse does not lower it, so in a
  // window it counts the rows ever added and not those now in the frame.
  int rows;
  void* self;  // the buffer's address at the first step
};
inline int finals = 0, values = 0, inverses = 0;

// SQLite hands out one zero-filled buffer per group and returns the same one for each later row.
// The two checks write a line if the first step finds other content or if the address changes, so
// a correct run adds nothing here.
inline void SumStep(sqlite3_context* ctx, int, sqlite3_value** argv) {
  auto* st = static_cast<SumState*>(sqlite3_aggregate_context(ctx, sizeof(SumState)));
  if (st->rows == 0 && (st->sum != 0 || st->self != nullptr)) Say(*out, "  not zeroed");
  if (st->rows == 0) st->self = st;
  if (st->self != st) Say(*out, "  moved");
  st->sum += sqlite3_value_int64(argv[0]);
  st->rows++;
}

inline void SumFinal(sqlite3_context* ctx) {
  ++finals;
  // Size 0 asks for the state without creating it. Null therefore means that no step ran, which is
  // how an aggregate over no rows comes to give 'empty'.
  auto* st = static_cast<SumState*>(sqlite3_aggregate_context(ctx, 0));
  if (st == nullptr) {
    sqlite3_result_text(ctx, "empty", -1, SQLITE_STATIC);
    return;
  }
  // Packs both fields into one number: the values 10 and 20 give 30 * 1000 + 2 = 30002.
  sqlite3_result_int64(ctx, st->sum * 1000 + st->rows);
}

// Reports the current frame and leaves the state in place, since more rows may enter or leave
// before SumFinal. Asking with the full size gives a zeroed state, and so a sum of 0, when no step
// has run yet.
inline void SumValue(sqlite3_context* ctx) {
  ++values;
  auto* st = static_cast<SumState*>(sqlite3_aggregate_context(ctx, sizeof(SumState)));
  sqlite3_result_int64(ctx, st->sum);
}

// Receives the arguments of a row leaving the frame, the same ones SumStep got when the row came
// in, so subtracting undoes that step.
inline void SumInverse(sqlite3_context* ctx, int, sqlite3_value** argv) {
  ++inverses;
  auto* st = static_cast<SumState*>(sqlite3_aggregate_context(ctx, sizeof(SumState)));
  st->sum -= sqlite3_value_int64(argv[0]);
}

// An error raised in a step ends the whole query. It is registered with SumFinal because an
// aggregate needs both functions.
inline void FailStep(sqlite3_context* ctx, int, sqlite3_value**) {
  sqlite3_result_error(ctx, "step failed", -1);
}

// --- Auxiliary data and pointers --------------------------------------------

inline int compiled = 0, aux_freed = 0;
// Pairs with the new in Cached, and runs when SQLite lets go of the auxiliary data.
inline void AuxFree(void* p) {
  ++aux_freed;
  delete static_cast<std::string*>(p);
}

// cached(pattern, x): pattern "compiled" once, kept as argument 0's data.
inline void Cached(sqlite3_context* ctx, int, sqlite3_value** argv) {
  // Null on the first call, and again whenever SQLite has dropped the data, which it may do at any
  // time and does when argument 0 is not constant across rows.
  auto* pattern = static_cast<std::string*>(sqlite3_get_auxdata(ctx, 0));
  if (pattern == nullptr) {
    ++compiled;
    pattern = new std::string(reinterpret_cast<const char*>(sqlite3_value_text(argv[0])));
    sqlite3_set_auxdata(ctx, 0, pattern, AuxFree);
    // Fetched again because sqlite3_set_auxdata may discard the data at once and call AuxFree,
    // which would leave the local pointer dangling. In that case the result below is 0.
    pattern = static_cast<std::string*>(sqlite3_get_auxdata(ctx, 0));
  }
  const char* x = reinterpret_cast<const char*>(sqlite3_value_text(argv[1]));
  sqlite3_result_int(ctx,
                     pattern != nullptr && x != nullptr && pattern->find(x) != std::string::npos);
}

struct Thing {
  int value;
};
inline int things_freed = 0;
// Takes back the Thing that MakeThing allocated. SQLite calls it when the pointer value is
// discarded.
inline void ThingFree(void* p) {
  ++things_freed;
  delete static_cast<Thing*>(p);
}
// Passes a C++ object through SQL as a pointer value. To SQL it looks like NULL, so typeof gives
// 'null'. Only a reader that names the same type string, "thing", gets the pointer, and SQLite
// owns the object from here on.
inline void MakeThing(sqlite3_context* ctx, int, sqlite3_value** argv) {
  sqlite3_result_pointer(ctx, new Thing{sqlite3_value_int(argv[0])}, "thing", ThingFree);
}
// Reads the argument under the right type name and under a wrong one, which must give null. A
// Thing holding 2 thus gives 20, and a last digit of 1 would show that the type name was ignored.
// An ordinary value gives 'none'.
inline void UseThing(sqlite3_context* ctx, int, sqlite3_value** argv) {
  auto* t = static_cast<Thing*>(sqlite3_value_pointer(argv[0], "thing"));
  auto* wrong = sqlite3_value_pointer(argv[0], "other");
  if (t == nullptr) return sqlite3_result_text(ctx, wrong ? "wrong" : "none", -1, SQLITE_STATIC);
  sqlite3_result_int(ctx, t->value * 10 + (wrong != nullptr));
}

// --- Collations ---------------------------------------------------------

inline int Reverse(void*, int n1, const void* k1, int n2, const void* k2) {
  // The keys are not zero-terminated, so only the shorter length may be compared.
  const int c = std::memcmp(k1, k2, static_cast<size_t>(n1 < n2 ? n1 : n2));
  // When one key is a prefix of the other the longer sorts first, which keeps the reversal
  // complete: for 'ab' against 'a' this is 1 - 2 = -1.
  return c != 0 ? -c : n2 - n1;
}

// Orders by the key's length in bytes, then by its bytes: UTF-16 lengths
// show which encoding the keys came in.
inline int ByLength(void*, int n1, const void* k1, int n2, const void* k2) {
  // Unequal lengths are settled here, so the comparison below can use n1 for both keys.
  if (n1 != n2) return n1 - n2;
  return std::memcmp(k1, k2, static_cast<size_t>(n1));
}

// Runs while a statement that names an unknown collation is being prepared. Registering the name
// here lets the preparation go on. Only "lazy" gets registered, so any other name still fails
// after its line is written.
inline void Needed(void*, sqlite3* db, int enc, const char* name) {
  Say(*out, "  needed %s enc=%d", name, enc);
  if (std::strcmp(name, "lazy") == 0)
    sqlite3_create_collation(db, name, SQLITE_UTF8, nullptr, Reverse);
}

inline void Needed16(void*, sqlite3* db, int enc, const void* name) {
  std::string narrow;
  // Dropping the high byte of each unit is enough for the ASCII names used here. The name ends at
  // a zero UTF-16 unit.
  for (const char16_t* p = static_cast<const char16_t*>(name); *p; p++)
    narrow += static_cast<char>(*p);
  Say(*out, "  needed16 %s enc=%d", narrow.c_str(), enc);
  // Unlike Needed, this registers whatever name is asked for.
  sqlite3_create_collation16(db, name, SQLITE_UTF16, nullptr, ByLength);
}

// --- Hooks --------------------------------------------------------------

inline int veto = 0;
// Returning nonzero turns the commit into a rollback, so veto decides the fate of the transaction.
inline int OnCommit(void*) {
  Say(*out, "  commit hook%s", veto ? " (veto)" : "");
  return veto;
}
inline void OnRollback(void*) { Say(*out, "  rollback hook"); }
// op is the action code SQLite uses elsewhere too: 18 for an insert, 23 for an update and 9 for a
// delete.
inline void OnUpdate(void*, int op, const char* db, const char* table, sqlite3_int64 rowid) {
  Say(*out, "  update %d %s.%s %lld", op, db, table, rowid);
}

// Appends either the value or the code that explains why there is none. After an error v must not
// be read, so rc is checked first.
inline void PrintValue(std::string& line, sqlite3* db, int rc, sqlite3_value* v) {
  if (rc != SQLITE_OK) {
    line += " rc=" + std::to_string(rc);
    return;
  }
  const unsigned char* t = sqlite3_value_text(v);
  line += std::string(" ") + (t ? reinterpret_cast<const char*>(t) : "NULL");
  (void)db;
}

// Describes a row change before it is made. The sqlite3_preupdate_ functions used here work only
// during this callback. Depth is 0 for a change made directly by a statement and 1 for one made by
// a trigger that it fired.
inline void OnPreUpdate(void*, sqlite3* db, int op, const char* zdb, const char* table,
                        sqlite3_int64 k1, sqlite3_int64 k2) {
  std::string line = "  preupdate " + std::to_string(op) + " " + zdb + "." + table + " " +
                     std::to_string(k1) + " " + std::to_string(k2) +
                     " count=" + std::to_string(sqlite3_preupdate_count(db)) +
                     " depth=" + std::to_string(sqlite3_preupdate_depth(db)) + " old:";
  // Goes one column past the end on purpose, to record the range error. An insert has no old row
  // and a delete has no new one, so the matching loop then writes an error code for each index.
  for (int i = 0; i < sqlite3_preupdate_count(db) + 1; i++) {
    sqlite3_value* v = nullptr;
    const int rc = sqlite3_preupdate_old(db, i, &v);
    PrintValue(line, db, rc, v);
  }
  line += " new:";
  for (int i = 0; i < sqlite3_preupdate_count(db) + 1; i++) {
    sqlite3_value* v = nullptr;
    const int rc = sqlite3_preupdate_new(db, i, &v);
    PrintValue(line, db, rc, v);
  }
  *out += line + "\n";
}

// The argument is a small integer carried in the pointer, not an address. The value 99 selects the
// failing answer.
inline int OnWal(void* arg, sqlite3*, const char* schema, int pages) {
  Say(*out, "  wal hook %s pages=%d arg=%d", schema, pages,
      static_cast<int>(reinterpret_cast<intptr_t>(arg)));
  return static_cast<int>(reinterpret_cast<intptr_t>(arg)) == 99 ? SQLITE_IOERR : SQLITE_OK;
}

// The reply that Authorize gives for auth_action. Other actions get SQLITE_OK, and an auth_action
// of -1 matches none.
inline int auth_answer = SQLITE_OK;
inline int auth_action = -1;
// SQLite calls this while it prepares a statement, not while the statement runs. What a and b mean
// depends on the action, and either can be null, as can the schema and the name of the trigger or
// view behind the access.
inline int Authorize(void*, int action, const char* a, const char* b, const char* schema,
                     const char* inner) {
  Say(*out, "  auth %d %s %s %s %s", action, Or(a), Or(b), Or(schema), Or(inner));
  return action == auth_action ? auth_answer : SQLITE_OK;
}

// What p and x point to depends on the event: p is the statement except for the close event, where
// it is the connection, and x is the SQL text for a statement event and a nanosecond count for a
// profile event.
inline int TraceEvents(unsigned event, void*, void* p, void* x) {
  switch (event) {
    case SQLITE_TRACE_STMT: {
      // The SQL with the bound values filled in. It belongs to the caller and has to be released
      // with sqlite3_free.
      char* expanded = sqlite3_expanded_sql(static_cast<sqlite3_stmt*>(p));
      Say(*out, "  trace stmt %s | %s", static_cast<const char*>(x), Or(expanded));
      sqlite3_free(expanded);
      break;
    }
    case SQLITE_TRACE_PROFILE:
      // The elapsed time differs from run to run, so only its being non-negative can go into a
      // text that is compared.
      Say(*out, "  trace profile %s ns>=0:%d", sqlite3_sql(static_cast<sqlite3_stmt*>(p)),
          *static_cast<sqlite3_int64*>(x) >= 0);
      break;
    case SQLITE_TRACE_ROW:
      Say(*out, "  trace row %d", sqlite3_column_count(static_cast<sqlite3_stmt*>(p)));
      break;
    case SQLITE_TRACE_CLOSE:
      Say(*out, "  trace close %s", Or(sqlite3_db_name(static_cast<sqlite3*>(p), 0)));
      break;
    default:
      Say(*out, "  trace %u", event);
  }
  return 0;
}

inline int progress_calls = 0;
// A nonzero return interrupts the running statement. With a non-null argument the third call does
// so, and with null the statement runs to its end.
inline int Progress(void* stop) {
  ++progress_calls;
  return stop != nullptr && progress_calls >= 3;
}

// The return value is how many free pages to give back at this commit. Half of them, rounded down,
// leaves the rest on the free list, so 7 free pages would give 3.
inline unsigned AutoVacuum(void*, const char* schema, unsigned pages, unsigned free_pages,
                           unsigned size) {
  Say(*out, "  autovacuum %s pages=%u free=%u size=%u", schema, pages, free_pages, size);
  return free_pages / 2;
}

// Hands the connection to the caller, who must close it. A failure is only recorded, and the
// handle is returned all the same.
inline sqlite3* Open(const std::string& name) {
  sqlite3* db = nullptr;
  const int rc = sqlite3_open(name.c_str(), &db);
  if (rc != SQLITE_OK) Say(*out, "open %s: rc=%d", name.c_str(), rc);
  return db;
}

// A digest of bytes that names their size and content.
inline std::string Digest(const unsigned char* p, sqlite3_int64 n) {
  uint64_t h = 1469598103934665603ull;
  // Multiplying after each byte makes the result depend on byte order as well as content, and the
  // unsigned product simply wraps. A null pointer hashes nothing, but the size is still written.
  for (sqlite3_int64 i = 0; p != nullptr && i < n; i++) h = (h ^ p[i]) * 1099511628211ull;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%lld:%016llx", static_cast<long long>(n),
                static_cast<unsigned long long>(h));
  return buf;
}

// Creates the table t and its five rows, which AuxAndPointers and Hooks also query, so this
// section has to run before them.
inline void Functions(sqlite3* db) {
  int rc;
  Say(*out, "== functions");
  Exec(db, "CREATE TABLE t(x); INSERT INTO t VALUES (1),(2),(3),(4),(5)");
  // An argument count of -1 accepts any number of arguments.
  rc = sqlite3_create_function(db, "describe", -1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, &app,
                               Describe, nullptr, nullptr);
  Err(*out, db, "create describe", rc);
  // Covers each storage class once, plus text that only begins with a number and a two-byte UTF-8
  // character.
  Query(db, "SELECT describe(42, 2.5, '12abc', x'4142', NULL, '\xc3\xa9')");
  Query(db, "SELECT describe()");
  {
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db, "SELECT describe(?1, 7)", -1, &s, nullptr);
    // The bound parameter should show fb=1 and the literal 7 next to it fb=0.
    sqlite3_bind_int(s, 1, 9);
    sqlite3_step(s);
    Say(*out, "bound: %s", sqlite3_column_text(s, 0));
    sqlite3_finalize(s);
  }
  rc = sqlite3_create_function_v2(db, "res", -1, SQLITE_UTF8, nullptr, Result, nullptr, nullptr,
                                  nullptr);
  Err(*out, db, "create res", rc);
  rc =
      sqlite3_create_function(db, "subtype_of", 1, SQLITE_UTF8, nullptr, Subtype, nullptr, nullptr);
  for (const char* kind :
       {"int", "int64", "double", "text", "static", "text16", "text64", "blob", "destructor",
        "zeroblob", "null", "nullblob", "nulltext", "emptyblob", "emptytext", "nan", "twice"}) {
    // quote() shows the exact value, which plain text output would not: four zero bytes come out
    // as X'00000000' and an empty blob as X''.
    const std::string sql =
        std::string("SELECT typeof(res('") + kind + "')), quote(res('" + kind + "'))";
    Query(db, sql.c_str());
  }
  Query(db, "SELECT res('value', 3.25), res('value', 'v'), res('value', NULL)");
  sqlite3_create_function(db, "reads", 2, SQLITE_UTF8, nullptr, Reads, nullptr, nullptr);
  for (const char* x : {"12", "-3.5", "'4e2'", "'abc'", "x'4142'", "x''", "''", "NULL",
                        "zeroblob(3)", "9223372036854775807", "'\xc3\xa9'"}) {
    // A new query for each pair gives the function a fresh value, so no conversion carries over
    // from one order to the next. Eleven values and six orders make 66 lines.
    for (const char* order : {"yibnt", "tnbdy", "bnti", "dny", "wntb", "nwty"}) {
      const std::string sql = std::string("SELECT reads('") + order + "', " + x + ")";
      Query(db, sql.c_str());
    }
  }
  Query(db, "SELECT subtype_of(res('subtype')), res('subtype')");
  for (const char* kind : {"error", "error16", "code", "toobig"}) {
    const std::string sql = std::string("SELECT res('") + kind + "')";
    Query(db, sql.c_str());
  }
  // With extended codes on, the same failure reports 275 instead of 19. The setting is turned off
  // again because it would change the codes of later sections.
  sqlite3_extended_result_codes(db, 1);
  Query(db, "SELECT res('code')");
  sqlite3_extended_result_codes(db, 0);

  // Arities: the same name with several argument counts, up to SQLite's
  // limit.
  sqlite3_create_function(db, "arity", 0, SQLITE_UTF8, nullptr, Count, nullptr, nullptr);
  // Registrations are kept by name and argument count, so this adds a second function and does not
  // replace the first. The call with one argument further down matches none of them and fails.
  sqlite3_create_function(db, "arity", 2, SQLITE_UTF8, nullptr, Count, nullptr, nullptr);
  rc = sqlite3_create_function(db, "arity", 200, SQLITE_UTF8, nullptr, Count, nullptr, nullptr);
  Err(*out, db, "create arity 200", rc);
  Query(db, "SELECT arity(), arity(1, 2)");
  Query(db, "SELECT arity(1)");
  {
    std::string sql = "SELECT arity(1";
    // The text already holds one argument, so 199 more make 200.
    for (int i = 1; i < 200; i++) sql += ",1";
    Query(db, (sql + ")").c_str());
  }

  // Registrations SQLite refuses: MISUSE, the connection's error untouched,
  // and the destructor called all the same.
  Exec(db, "SELECT nosuch()");
  destroyed = 0;
  // Function names may have at most 255 bytes, so this one is just over the limit and the next one
  // just within it.
  const std::string long_name(256, 'f');
  const std::string longest(255, 'f');
  struct Bad {
    const char* what;
    const char* name;
    int nArg;
    bool func, step, final;
  };
  // Each entry breaks one rule: the range of argument counts, the name, or the shape, which must
  // be either func alone or step together with final.
  for (const Bad& b : {Bad{"nArg -2", "f", -2, true, false, false},
                       Bad{"nArg 1001", "f", 1001, true, false, false},
                       Bad{"name 256", long_name.c_str(), 1, true, false, false},
                       Bad{"no name", nullptr, 1, true, false, false},
                       Bad{"func and final", "f", 1, true, true, true},
                       Bad{"step without final", "f", 1, false, true, false},
                       Bad{"final without step", "f", 1, false, false, true}}) {
    rc = sqlite3_create_function_v2(db, b.name, b.nArg, SQLITE_UTF8, nullptr,
                                    b.func ? Count : nullptr, b.step ? SumStep : nullptr,
                                    b.final ? SumFinal : nullptr, Destroyed);
    Say(*out, "refused %s: rc=%d errcode=%d msg=%s destroyed=%d", b.what, rc, sqlite3_errcode(db),
        sqlite3_errmsg(db), destroyed);
  }
  // An accepted registration holds on to its destructor until it is replaced or the connection
  // closes, so the total should not rise here.
  rc = sqlite3_create_function_v2(db, longest.c_str(), 1, SQLITE_UTF8, nullptr, Count, nullptr,
                                  nullptr, Destroyed);
  Say(*out, "name 255: rc=%d destroyed=%d", rc, destroyed);

  // Destructors: on replacement, on removal, and for a registration
  // refused because a statement is running.
  destroyed = 0;
  sqlite3_create_function_v2(db, "d", 1, SQLITE_UTF8, nullptr, Count, nullptr, nullptr, Destroyed);
  Say(*out, "registered: destroyed=%d", destroyed);
  // Same name and argument count, so the first registration gives way and its destructor runs.
  sqlite3_create_function_v2(db, "d", 1, SQLITE_UTF8, nullptr, Count, nullptr, nullptr, Destroyed);
  Say(*out, "replaced: destroyed=%d", destroyed);
  // Another argument count is a separate registration, so nothing is destroyed.
  sqlite3_create_function_v2(db, "d", 2, SQLITE_UTF8, nullptr, Count, nullptr, nullptr, Destroyed);
  Say(*out, "other arity: destroyed=%d", destroyed);
  // Passing no callbacks at all removes the function with this name and argument count. The
  // two-argument d remains, so d(1) then fails for its number of arguments.
  rc = sqlite3_create_function_v2(db, "d", 1, SQLITE_UTF8, nullptr, nullptr, nullptr, nullptr,
                                  Destroyed);
  Say(*out, "removed: rc=%d destroyed=%d", rc, destroyed);
  Query(db, "SELECT d(1)");
  rc = sqlite3_create_function_v2(db, "d", 3, SQLITE_UTF8, nullptr, nullptr, nullptr, nullptr,
                                  Destroyed);
  Say(*out, "removed missing: rc=%d destroyed=%d", rc, destroyed);
  {
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db, "SELECT d(x, x) FROM t", -1, &s, nullptr);
    // Stopping at the first of five rows keeps the statement active, and SQLite answers
    // SQLITE_BUSY to replacing a function while statements are running.
    sqlite3_step(s);
    rc = sqlite3_create_function_v2(db, "d", 2, SQLITE_UTF8, nullptr, Count, nullptr, nullptr,
                                    Destroyed);
    Err(*out, db, "replace while running", rc);
    Say(*out, "  destroyed=%d", destroyed);
    sqlite3_finalize(s);
  }

  // SQL run from inside a function, on the function's own connection.
  sqlite3_create_function(db, "nested", 0, SQLITE_UTF8, nullptr, Nested, nullptr, nullptr);
  // Two rows match, and each runs the inner count while the outer query is still reading t.
  Query(db, "SELECT nested(), x FROM t WHERE x < 3");

  // Flags: a direct-only function may not be used from a view or trigger.
  sqlite3_create_function(db, "direct", 0, SQLITE_UTF8 | SQLITE_DIRECTONLY, nullptr, Count, nullptr,
                          nullptr);
  // Creating the view does not look up the function, so the refusal appears only when the view is
  // queried.
  Exec(db, "CREATE VIEW v AS SELECT direct() AS d");
  Query(db, "SELECT direct()");
  Query(db, "SELECT * FROM v");
  // A non-deterministic function may not be used in an index expression.
  sqlite3_create_function(db, "volatile", 1, SQLITE_UTF8, nullptr, Count, nullptr, nullptr);
  sqlite3_create_function(db, "stable", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, Count,
                          nullptr, nullptr);
  Exec(db, "CREATE INDEX iv ON t(volatile(x))");
  // From here on any write to t has to call stable, so it must stay registered as long as this
  // index exists.
  Exec(db, "CREATE INDEX ist ON t(stable(x))");

  // UTF-16 names and functions, and overloads for virtual tables.
  rc = sqlite3_create_function16(db, u"wide", 1, SQLITE_UTF16, &app, Describe, nullptr, nullptr);
  Err(*out, db, "create16", rc);
  Query(db, "SELECT wide('w\xc3\xa9')");
  // Creates a placeholder only if no such function exists. Calling the placeholder is an error; it
  // is there for a virtual table to override.
  rc = sqlite3_overload_function(db, "ovl", 2);
  Say(*out, "overload: rc=%d", rc);
  Query(db, "SELECT ovl(1, 2)");
  // describe exists already and must be left alone, which the query after this confirms by calling
  // it.
  Say(*out, "overload existing: rc=%d", sqlite3_overload_function(db, "describe", -1));
  Query(db, "SELECT describe(1)");
}

inline void Aggregates(sqlite3* db) {
  int rc;
  Say(*out, "== aggregates");
  Exec(db,
       "CREATE TABLE g(k, v); INSERT INTO g VALUES (1, 10), (1, 20), (2, 5), (3, 1), (3, 2), "
       "(3, 3)");
  finals = 0;
  rc = sqlite3_create_function_v2(db, "mysum", 1, SQLITE_UTF8, nullptr, nullptr, SumStep, SumFinal,
                                  nullptr);
  Err(*out, db, "create mysum", rc);
  // The groups give 30002, 5001 and 6003: the sum times 1000 plus the number of rows.
  Query(db, "SELECT k, mysum(v) FROM g GROUP BY k ORDER BY k");
  // Without GROUP BY an empty input still makes one result row, so SumFinal runs with no state and
  // gives 'empty'. With GROUP BY, in the next query, there are no groups and no rows.
  Query(db, "SELECT mysum(v) FROM g WHERE k > 100");
  Query(db, "SELECT k, mysum(v) FROM g WHERE k > 100 GROUP BY k");
  Say(*out, "finals=%d", finals);
  // mysum has no value and inverse functions, so SQLite refuses to use it as a window function.
  Query(db, "SELECT mysum(v) OVER (ORDER BY v) FROM g");
  sqlite3_create_function(db, "failing", 1, SQLITE_UTF8, nullptr, nullptr, FailStep, SumFinal);
  Query(db, "SELECT failing(v) FROM g");

  finals = values = inverses = 0;
  destroyed = 0;
  rc = sqlite3_create_window_function(db, "winsum", 1, SQLITE_UTF8, nullptr, SumStep, SumFinal,
                                      SumValue, SumInverse, Destroyed);
  Err(*out, db, "create winsum", rc);
  // The values in order are 1, 2, 3, 5, 10 and 20, and each frame adds the neighbours, giving 3,
  // 6, 10, 18, 35 and 30. From the third row on a value leaves the frame, which is when SumInverse
  // is needed.
  Query(db,
        "SELECT v, winsum(v) OVER (ORDER BY v ROWS BETWEEN 1 PRECEDING AND 1 FOLLOWING) FROM g");
  Say(*out, "finals=%d values=%d inverses=%d", finals, values, inverses);
  finals = values = inverses = 0;
  // Without ORDER BY the frame is the whole partition, so each row shows the total of its k: 30, 5
  // or 6.
  Query(db, "SELECT k, winsum(v) OVER (PARTITION BY k) FROM g ORDER BY k");
  Say(*out, "finals=%d values=%d inverses=%d", finals, values, inverses);
  // A window function also works as a plain aggregate. The result then comes from SumFinal: a sum
  // of 41 over six rows gives 41006.
  Query(db, "SELECT winsum(v) FROM g");
  // The value and inverse functions must come together, so this is refused. The destructor still
  // runs for the refused registration, and the earlier winsum stays.
  rc = sqlite3_create_window_function(db, "winsum", 1, SQLITE_UTF8, nullptr, SumStep, SumFinal,
                                      SumValue, nullptr, Destroyed);
  Say(*out, "window without inverse: rc=%d destroyed=%d", rc, destroyed);
  rc = sqlite3_create_window_function(db, "winsum", 1, SQLITE_UTF8, nullptr, nullptr, nullptr,
                                      nullptr, nullptr, Destroyed);
  Say(*out, "window removed: rc=%d destroyed=%d", rc, destroyed);
}

inline void AuxAndPointers(sqlite3* db) {
  Say(*out, "== auxdata and pointers");
  compiled = aux_freed = 0;
  sqlite3_create_function(db, "cached", 2, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, Cached,
                          nullptr, nullptr);
  // The pattern is a constant, so data stored at the first row can serve the other four.
  Query(db, "SELECT cached('12345', x) FROM t");
  Say(*out, "constant pattern: compiled=%d freed=%d", compiled, aux_freed);
  compiled = aux_freed = 0;
  // The pattern changes with x, so data stored for one row must not be reused for the next.
  Query(db, "SELECT cached(x || '0', x) FROM t");
  Say(*out, "changing pattern: compiled=%d freed=%d", compiled, aux_freed);
  compiled = aux_freed = 0;
  {
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db, "SELECT cached(?1, x) FROM t", -1, &s, nullptr);
    sqlite3_bind_text(s, 1, "135", -1, SQLITE_STATIC);
    while (sqlite3_step(s) == SQLITE_ROW) {
    }
    Say(*out, "bound pattern, run: compiled=%d freed=%d", compiled, aux_freed);
    // The counters are printed on both sides of the reset, and the statement is then run again
    // with the same binding, to show when stored data is freed and whether the second run compiles
    // the pattern anew.
    sqlite3_reset(s);
    Say(*out, "  reset: compiled=%d freed=%d", compiled, aux_freed);
    while (sqlite3_step(s) == SQLITE_ROW) {
    }
    sqlite3_finalize(s);
    Say(*out, "  finalized: compiled=%d freed=%d", compiled, aux_freed);
  }

  things_freed = 0;
  sqlite3_create_function(db, "make_thing", 1, SQLITE_UTF8, nullptr, MakeThing, nullptr, nullptr);
  sqlite3_create_function(db, "use_thing", 1, SQLITE_UTF8, nullptr, UseThing, nullptr, nullptr);
  Query(db, "SELECT use_thing(make_thing(x)), typeof(make_thing(x)) FROM t WHERE x < 3");
  Query(db, "SELECT use_thing(x) FROM t WHERE x = 1");
  Say(*out, "things freed=%d", things_freed);
}

inline void Collations(sqlite3* db) {
  int rc;
  Say(*out, "== collations");
  Exec(db, "CREATE TABLE c(s); INSERT INTO c VALUES ('b'), ('a'), ('\xc3\xa9'), ('ab'), ('c')");
  rc = sqlite3_create_collation(db, "rev", SQLITE_UTF8, nullptr, Reverse);
  Err(*out, db, "create rev", rc);
  // Reverse compares UTF-8 bytes, so the order is the accented letter, then c, b, ab and a.
  Query(db, "SELECT s FROM c ORDER BY s COLLATE rev");
  // In UTF-16 the accented letter takes two bytes like a, b and c, and 'ab' takes four, so 'ab'
  // comes last.
  rc = sqlite3_create_collation(db, "len16", SQLITE_UTF16, nullptr, ByLength);
  Query(db, "SELECT s FROM c ORDER BY s COLLATE len16");
  // In UTF-8 the accented letter takes two bytes, as many as 'ab', and its first byte is higher,
  // so now it comes last. The two orders differ only if the keys really arrive in the encoding
  // asked for.
  rc = sqlite3_create_collation(db, "len8", SQLITE_UTF8, nullptr, ByLength);
  Query(db, "SELECT s FROM c ORDER BY s COLLATE len8");
  Query(db, "SELECT 'x' = 'X' COLLATE nosuch");
  destroyed = 0;
  for (int enc : {0, 6, 9}) {
    // None of these numbers is a text encoding. In contrast to sqlite3_create_function_v2, a
    // failed collation registration does not call the destructor, so the total should stay at 0.
    rc = sqlite3_create_collation_v2(db, "bad", enc, nullptr, Reverse, Destroyed);
    Say(*out, "collation enc %d: rc=%d destroyed=%d", enc, rc, destroyed);
  }
  rc = sqlite3_create_collation_v2(db, "d", SQLITE_UTF8, nullptr, Reverse, Destroyed);
  Err(*out, db, "create d", rc);
  rc = sqlite3_create_collation_v2(db, "d", SQLITE_UTF8, nullptr, ByLength, Destroyed);
  Say(*out, "replaced: rc=%d destroyed=%d", rc, destroyed);
  {
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db, "SELECT s FROM c ORDER BY s COLLATE d", -1, &s, nullptr);
    sqlite3_step(s);
    // The sorted query still has rows to give, so replacing its collation is refused. The
    // destructor is not called for the refused registration here either.
    rc = sqlite3_create_collation_v2(db, "d", SQLITE_UTF8, nullptr, Reverse, Destroyed);
    Err(*out, db, "replace while running", rc);
    Say(*out, "  destroyed=%d", destroyed);
    sqlite3_finalize(s);
  }
  rc = sqlite3_collation_needed(db, nullptr, Needed);
  Say(*out, "needed: rc=%d", rc);
  Query(db, "SELECT s FROM c ORDER BY s COLLATE lazy");
  // The first query registered lazy, so this one should find it without another "needed" line.
  Query(db, "SELECT s FROM c ORDER BY s COLLATE lazy");
  Query(db, "SELECT s FROM c ORDER BY s COLLATE never");
  // A connection has a single collation-needed callback, so this takes the place of Needed.
  rc = sqlite3_collation_needed16(db, nullptr, Needed16);
  Query(db, "SELECT s FROM c ORDER BY s COLLATE wide16");
  // Clears the callback of either kind, so the next unknown name fails with no "needed" line
  // before it.
  sqlite3_collation_needed(db, nullptr, nullptr);
  Query(db, "SELECT s FROM c ORDER BY s COLLATE other");
}

inline void Hooks(sqlite3* db, const std::string& dir) {
  Say(*out, "== hooks");
  // Setting a hook returns the argument of the hook it replaces, not a function. There is none
  // yet, so this gives null, and &app comes back when the hook is removed further down.
  Say(*out, "commit hook prev=%s", sqlite3_commit_hook(db, OnCommit, &app) ? "set" : "null");
  Say(*out, "rollback hook prev=%s",
      sqlite3_rollback_hook(db, OnRollback, nullptr) ? "set" : "null");
  Say(*out, "update hook prev=%s", sqlite3_update_hook(db, OnUpdate, nullptr) ? "set" : "null");
  Exec(db, "CREATE TABLE h(a INTEGER PRIMARY KEY, b, c); INSERT INTO h VALUES (1, 'x', 2.5)");
  // The WHERE clause matters: a DELETE without one may clear the table at once and skip the update
  // hook. The three inner statements share one commit.
  Exec(db, "BEGIN; UPDATE h SET b = 'y'; DELETE FROM h WHERE a = 1; COMMIT");
  Exec(db, "BEGIN; INSERT INTO h VALUES (5, 'z', NULL); ROLLBACK");
  // The insert runs, but its commit becomes a rollback. The statement reports the constraint error
  // 19, with 531 as the extended code for the commit hook.
  veto = 1;
  const int rc = Exec(db, "INSERT INTO h VALUES (6, 'v', NULL)");
  Say(*out, "vetoed: rc=%d extended=%d", rc, sqlite3_extended_errcode(db));
  // Must be cleared, or the following writes would be rolled back as well.
  veto = 0;
  // Expected to be 0: row 1 was deleted, row 5 rolled back and row 6 vetoed.
  Query(db, "SELECT count(*) FROM h");
  Say(*out, "commit hook prev=%s", sqlite3_commit_hook(db, nullptr, nullptr) == &app ? "app" : "?");
  sqlite3_rollback_hook(db, nullptr, nullptr);
  sqlite3_update_hook(db, nullptr, nullptr);
  Exec(db, "INSERT INTO h VALUES (7, 'quiet', NULL)");

  Say(*out, "preupdate hook prev=%s",
      sqlite3_preupdate_hook(db, OnPreUpdate, nullptr) ? "set" : "null");
  // The trigger makes an update of h change a second table, which gives the hook a change at depth
  // 1.
  Exec(db,
       "CREATE TABLE audit(n); CREATE TRIGGER ht AFTER UPDATE ON h BEGIN "
       "INSERT INTO audit VALUES (new.b); END");
  Exec(db, "INSERT INTO h VALUES (8, 'p', 1)");
  // Changing the integer primary key changes the rowid, so the hook gets two different keys, 8 and
  // 9.
  Exec(db, "UPDATE h SET b = 'q', a = 9 WHERE a = 8");
  Exec(db, "DELETE FROM h WHERE a = 9");
  // The pre-update hook also reports tables without a rowid, which the update hook does not.
  Exec(db, "CREATE TABLE wr(k TEXT PRIMARY KEY, v) WITHOUT ROWID; INSERT INTO wr VALUES ('k', 1)");
  {
    sqlite3_value* v = nullptr;
    Say(*out, "preupdate_old outside: rc=%d", sqlite3_preupdate_old(db, 0, &v));
  }
  sqlite3_preupdate_hook(db, nullptr, nullptr);

  // The authorizer: every call of a statement's preparation, a denial, an
  // ignored column, a malfunction.
  Say(*out, "authorizer: rc=%d", sqlite3_set_authorizer(db, Authorize, nullptr));
  auth_action = -1;
  Query(db, "SELECT a, b FROM h WHERE a > 0");
  // With SQLITE_IGNORE a column read yields NULL and the statement still runs. With SQLITE_DENY,
  // set next, the preparation fails.
  auth_action = SQLITE_READ;
  auth_answer = SQLITE_IGNORE;
  Query(db, "SELECT b FROM h");
  auth_answer = SQLITE_DENY;
  Query(db, "SELECT b FROM h");
  // auth_answer is still SQLITE_DENY from the step before, so the DELETE is refused and the rows
  // of h stay.
  auth_action = SQLITE_DELETE;
  Exec(db, "DELETE FROM h");
  auth_action = SQLITE_INSERT;
  // Any answer other than OK, DENY or IGNORE is an error in itself, and the statement is not
  // prepared.
  auth_answer = 7;
  Exec(db, "INSERT INTO h VALUES (10, 'm', NULL)");
  auth_action = SQLITE_FUNCTION;
  auth_answer = SQLITE_DENY;
  Query(db, "SELECT abs(-1)");
  sqlite3_set_authorizer(db, nullptr, nullptr);
  Query(db, "SELECT abs(-1)");

  // Tracing.
  // (The schema first: SQLite reads it back with statements of its own,
  // which have no sqlite3_stmt on orvak and are not traced there.)
  sqlite3* traced = Open(":memory:");
  Exec(traced,
       "CREATE TABLE tt(x); CREATE TABLE tlog(y); CREATE TRIGGER ttr AFTER INSERT ON tt "
       "BEGIN INSERT INTO tlog VALUES (new.x); END; CREATE TABLE t(x)");
  int trc = sqlite3_trace_v2(
      traced, SQLITE_TRACE_STMT | SQLITE_TRACE_PROFILE | SQLITE_TRACE_ROW | SQLITE_TRACE_CLOSE,
      TraceEvents, nullptr);
  Say(*out, "trace_v2: rc=%d", trc);
  {
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(traced, "INSERT INTO tt VALUES (?1), (?2)", -1, &s, nullptr);
    sqlite3_bind_int(s, 1, 4);
    // The quote in the value has to be doubled in the expanded SQL, which should read INSERT INTO
    // tt VALUES (4), ('it''s').
    sqlite3_bind_text(s, 2, "it's", -1, SQLITE_STATIC);
    sqlite3_step(s);
    sqlite3_finalize(s);
  }
  Query(traced, "SELECT x FROM tt");
  sqlite3_create_function(traced, "nested", 0, SQLITE_UTF8, nullptr, Nested, nullptr, nullptr);
  // The SELECT that Nested prepares on this connection is traced too, in the middle of the outer
  // statement.
  Query(traced, "SELECT nested()");
  // Each call replaces both the mask and the callback, so from here only rows are reported, and
  // after the next call only the close.
  trc = sqlite3_trace_v2(traced, SQLITE_TRACE_ROW, TraceEvents, nullptr);
  Query(traced, "SELECT 1 UNION ALL SELECT 2");
  trc = sqlite3_trace_v2(traced, SQLITE_TRACE_CLOSE, TraceEvents, nullptr);
  // The connection is closed while the arguments are being evaluated, so the trace line for the
  // close comes before this one.
  Say(*out, "close traced: rc=%d", sqlite3_close(traced));

  // The progress handler: called as statements run, and stopping one.
  progress_calls = 0;
  sqlite3_progress_handler(db, 10, Progress, nullptr);
  Query(db,
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200) "
        "SELECT count(*) FROM n");
  // How often the handler is called depends on the instructions the statement runs, so only the
  // fact that it was called is recorded.
  Say(*out, "progress called: %d", progress_calls > 0);
  progress_calls = 0;
  // The non-null argument makes Progress interrupt the query at its third call, so this count can
  // be recorded exactly.
  sqlite3_progress_handler(db, 10, Progress, &app);
  Query(db,
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200) "
        "SELECT count(*) FROM n");
  Say(*out, "progress stopped at: %d", progress_calls);
  // A step count below 1 turns the handler off, so the next query must leave the counter at 0.
  sqlite3_progress_handler(db, 0, nullptr, nullptr);
  progress_calls = 0;
  Query(db, "SELECT count(*) FROM t");
  Say(*out, "progress removed: %d", progress_calls);

  // Auto-vacuum's callback, its destructor on replacement and close.
  sqlite3* av = Open(":memory:");
  destroyed = 0;
  Exec(av,
       "PRAGMA auto_vacuum = FULL; CREATE TABLE a(x); INSERT INTO a SELECT zeroblob(3000) "
       "FROM (WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 40) "
       "SELECT i FROM n)");
  Say(*out, "autovacuum: rc=%d", sqlite3_autovacuum_pages(av, AutoVacuum, nullptr, Destroyed));
  Exec(av, "DELETE FROM a");
  // AutoVacuum gave back only half of the free pages, so the file is smaller but not as small as
  // it could be.
  Query(av, "PRAGMA page_count");
  sqlite3_autovacuum_pages(av, AutoVacuum, nullptr, Destroyed);
  Say(*out, "replaced: destroyed=%d", destroyed);
  sqlite3_autovacuum_pages(av, nullptr, nullptr, Destroyed);
  Say(*out, "removed: destroyed=%d", destroyed);
  sqlite3_close(av);
  Say(*out, "closed: destroyed=%d", destroyed);

  // The WAL hook and checkpoints, on a file.
  const std::string path = dir + "wal.db";
  // Removes the database left by an earlier run, in which the table w would already exist.
  std::remove(path.c_str());
  sqlite3* w = Open(path);
  // WAL needs a database on disk, which is why this part does not use ":memory:".
  Exec(w, "PRAGMA journal_mode = WAL; CREATE TABLE w(x)");
  Say(*out, "wal hook prev=%d",
      static_cast<int>(reinterpret_cast<intptr_t>(
          sqlite3_wal_hook(w, OnWal, reinterpret_cast<void*>(intptr_t{5})))));
  Exec(w, "INSERT INTO w VALUES (1)");
  // With 99 the hook returns an error. The INSERT reports it, although the row is already
  // committed when the hook runs.
  sqlite3_wal_hook(w, OnWal, reinterpret_cast<void*>(intptr_t{99}));
  Exec(w, "INSERT INTO w VALUES (2)");
  // -2 is a value SQLite does not report, so it would show if the call left these untouched.
  int log = -2, ckpt = -2;
  int rc2 = sqlite3_wal_checkpoint_v2(w, nullptr, SQLITE_CHECKPOINT_TRUNCATE, &log, &ckpt);
  Say(*out, "checkpoint: rc=%d log=%d ckpt=%d", rc2, log, ckpt);
  rc2 = sqlite3_wal_checkpoint_v2(w, "nosuch", SQLITE_CHECKPOINT_PASSIVE, &log, &ckpt);
  Err(*out, w, "checkpoint nosuch", rc2);
  Say(*out, "  log=%d ckpt=%d", log, ckpt);
  rc2 = sqlite3_wal_checkpoint_v2(w, "main", 9, &log, &ckpt);
  Say(*out, "checkpoint mode 9: rc=%d", rc2);
  // Automatic checkpoints are themselves run from a WAL hook, so this call takes OnWal's place,
  // and the previous argument printed next is no longer 99.
  Say(*out, "autocheckpoint: rc=%d", sqlite3_wal_autocheckpoint(w, 2));
  Say(*out, "wal hook prev=%d",
      static_cast<int>(reinterpret_cast<intptr_t>(sqlite3_wal_hook(w, nullptr, nullptr))));
  Exec(w, "INSERT INTO w VALUES (3)");
  Say(*out, "checkpoint: rc=%d", sqlite3_wal_checkpoint(w, "main"));
  sqlite3_close(w);
}

inline void Backups(const std::string& dir) {
  Say(*out, "== backup");
  sqlite3* src = Open(":memory:");
  // The random blobs only serve to fill several pages. Replacing them with their lengths makes the
  // content predictable: 30 rows that sum to 15000.
  Exec(src,
       "CREATE TABLE b(x); INSERT INTO b SELECT randomblob(500) FROM "
       "(WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 30) "
       "SELECT i FROM n); UPDATE b SET x = length(x)");
  sqlite3* dest = Open(":memory:");
  sqlite3_backup* b = sqlite3_backup_init(dest, "main", src, "main");
  Say(*out, "init: %s", b ? "ok" : "null");
  int rc;
  // Copies two pages at a time until a step returns something other than SQLITE_OK, normally
  // SQLITE_DONE. The remaining and total counts are brought up to date by a step, so they are read
  // after it.
  while ((rc = sqlite3_backup_step(b, 2)) == SQLITE_OK)
    Say(*out, "  step: remaining=%d pagecount=%d", sqlite3_backup_remaining(b),
        sqlite3_backup_pagecount(b));
  Say(*out, "  last step: rc=%d remaining=%d pagecount=%d", rc, sqlite3_backup_remaining(b),
      sqlite3_backup_pagecount(b));
  // Finish releases the backup object whatever the last step returned, so b must not be used after
  // this.
  Say(*out, "  finish: rc=%d", sqlite3_backup_finish(b));
  Err(*out, dest, "  dest", sqlite3_errcode(dest));
  Query(dest, "SELECT count(*), sum(x) FROM b");

  // The source and destination must be different connections. Init returns only a handle, so the
  // reason for a refusal is left as the error of the destination.
  b = sqlite3_backup_init(dest, "main", dest, "main");
  Say(*out, "same connection: %s", b ? "ok" : "null");
  Err(*out, dest, "  dest", SQLITE_OK);
  b = sqlite3_backup_init(dest, "main", src, "nosuch");
  Say(*out, "source nosuch: %s", b ? "ok" : "null");
  Err(*out, dest, "  dest", SQLITE_OK);
  b = sqlite3_backup_init(dest, "nosuch", src, "main");
  Say(*out, "dest nosuch: %s", b ? "ok" : "null");
  Err(*out, dest, "  dest", SQLITE_OK);

  // From a file, into an attached schema; the source closes only after.
  const std::string path = dir + "backup.db";
  std::remove(path.c_str());
  sqlite3* file = Open(path);
  Exec(file, "CREATE TABLE f(y); INSERT INTO f VALUES ('from file')");
  Exec(dest, "ATTACH ':memory:' AS aux");
  b = sqlite3_backup_init(dest, "aux", file, "main");
  Say(*out, "file init: %s", b ? "ok" : "null");
  // One page is not the whole file, so the backup is still under way when the source is asked to
  // close.
  Say(*out, "  step: rc=%d", sqlite3_backup_step(b, 1));
  // SQLite answers SQLITE_BUSY and keeps the connection open while a backup reads from it, so file
  // remains valid for the steps that follow.
  Err(*out, file, "  close source", sqlite3_close(file));
  // A negative count copies the pages that are left in one step.
  Say(*out, "  step: rc=%d", sqlite3_backup_step(b, -1));
  Say(*out, "  finish: rc=%d", sqlite3_backup_finish(b));
  Query(dest, "SELECT y FROM aux.f");
  // The close can succeed now that the backup is finished.
  Say(*out, "  close source: rc=%d", sqlite3_close(file));
  sqlite3_close(src);
  sqlite3_close(dest);
}

inline void Blobs(sqlite3* db) {
  Say(*out, "== blobs");
  Exec(db,
       "CREATE TABLE bl(id INTEGER PRIMARY KEY, data, t TEXT); "
       "INSERT INTO bl VALUES (1, zeroblob(10), 'text'), (2, x'0102030405', NULL)");
  sqlite3_blob* b = nullptr;
  // The last number before the handle asks for write access; 0 would open the blob for reading
  // only.
  int rc = sqlite3_blob_open(db, "main", "bl", "data", 1, 1, &b);
  Err(*out, db, "open", rc);
  Say(*out, "  bytes=%d", sqlite3_blob_bytes(b));
  // Puts five bytes at offset 3 of ten zero bytes, so the hex below should be
  // 00000068656c6c6f0000. Incremental writes cannot change a blob's size.
  Say(*out, "  write: rc=%d", sqlite3_blob_write(b, "hello", 5, 3));
  char buf[16] = {};
  Say(*out, "  read: rc=%d", sqlite3_blob_read(b, buf, 10, 0));
  std::string hex;
  for (int i = 0; i < 10; i++) {
    char h[3];
    std::snprintf(h, sizeof h, "%02x", static_cast<unsigned char>(buf[i]));
    hex += h;
  }
  Say(*out, "  bytes read %s", hex.c_str());
  // Offset 8 plus 5 bytes goes past the 10 available, so nothing is read. An error in the range
  // leaves the handle usable.
  Err(*out, db, "  read past end", sqlite3_blob_read(b, buf, 5, 8));
  Err(*out, db, "  write negative", sqlite3_blob_write(b, buf, 1, -1));
  // Moves the handle to another row of the same table and column, so the size becomes 5 and the
  // first byte 1.
  Err(*out, db, "  reopen 2", sqlite3_blob_reopen(b, 2));
  rc = sqlite3_blob_read(b, buf, 5, 0);
  Say(*out, "  bytes=%d read: rc=%d first=%d", sqlite3_blob_bytes(b), rc, buf[0]);
  // There is no row 99, and a failed reopen aborts the handle for good: its size reads as 0, and
  // later reads and reopens return SQLITE_ABORT. Only closing it is still of use.
  Err(*out, db, "  reopen 99", sqlite3_blob_reopen(b, 99));
  Say(*out, "  bytes=%d", sqlite3_blob_bytes(b));
  Err(*out, db, "  read after failed reopen", sqlite3_blob_read(b, buf, 1, 0));
  Err(*out, db, "  reopen 1", sqlite3_blob_reopen(b, 1));
  Exec(db, "UPDATE bl SET t = 'changed' WHERE id = 1");
  Err(*out, db, "  read expired", sqlite3_blob_read(b, buf, 1, 0));
  Err(*out, db, "  close", sqlite3_blob_close(b));
  Query(db, "SELECT hex(data) FROM bl WHERE id = 1");

  rc = sqlite3_blob_open(db, "main", "bl", "data", 2, 0, &b);
  Err(*out, db, "open read-only", rc);
  Err(*out, db, "  write", sqlite3_blob_write(b, "x", 1, 0));
  // An open blob handle keeps the connection busy, so this close is refused and db remains open
  // for the calls after it.
  Err(*out, db, "  close busy db", sqlite3_close(db));
  sqlite3_blob_close(b);
  struct Bad {
    const char* schema;
    const char* table;
    const char* column;
    sqlite3_int64 row;
  };
  // The cases are a missing table, column, row and schema, a null schema name, and two values that
  // are neither text nor blob.
  for (const Bad& bad :
       {Bad{"main", "nosuch", "data", 1}, Bad{"main", "bl", "nosuch", 1},
        Bad{"main", "bl", "data", 42}, Bad{"main", "bl", "t", 2}, Bad{"nosuch", "bl", "data", 1},
        Bad{nullptr, "bl", "data", 2}, Bad{"main", "bl", "id", 1}}) {
    // A non-null marker, to show whether sqlite3_blob_open stores null on failure. The close at
    // the end of the loop depends on the marker having been replaced, since it would otherwise get
    // an invalid pointer.
    b = reinterpret_cast<sqlite3_blob*>(1);
    rc = sqlite3_blob_open(db, bad.schema, bad.table, bad.column, bad.row, 0, &b);
    Err(*out, db, "open", rc);
    Say(*out, "  handle=%s", b == nullptr ? "null" : "set");
    sqlite3_blob_close(b);
  }
}

inline void Serialization() {
  Say(*out, "== serialize");
  sqlite3* db = Open(":memory:");
  Exec(db, "CREATE TABLE s(x); INSERT INTO s VALUES (1), ('two'), (x'03')");
  sqlite3_int64 size = -2;
  // Without NOCOPY the image is a copy that the caller owns and must release with sqlite3_free.
  unsigned char* image = sqlite3_serialize(db, "main", &size, 0);
  Say(*out, "serialize: %s", Digest(image, size).c_str());
  // NOCOPY gives a pointer only when the database already lies in one piece of memory, which an
  // ordinary in-memory database does not. The size is stored even so.
  Say(*out, "serialize nocopy: %s",
      sqlite3_serialize(db, "main", &size, SQLITE_SERIALIZE_NOCOPY) ? "set" : "null");
  Say(*out, "  size=%lld", size);
  Say(*out, "serialize nosuch: %s", sqlite3_serialize(db, "nosuch", &size, 0) ? "set" : "null");
  Say(*out, "  size=%lld", size);

  sqlite3* copy = Open(":memory:");
  // A null schema name means "main".
  unsigned char* image2 = sqlite3_serialize(db, nullptr, &size, 0);
  // FREEONCLOSE passes ownership of the image to SQLite, even if the call fails, so it is not
  // freed here. RESIZEABLE lets SQLite reallocate it, which requires memory from its own
  // allocator.
  int rc = sqlite3_deserialize(copy, "main", image2, size, size,
                               SQLITE_DESERIALIZE_FREEONCLOSE | SQLITE_DESERIALIZE_RESIZEABLE);
  Err(*out, copy, "deserialize", rc);
  Query(copy, "SELECT * FROM s");
  Exec(copy, "INSERT INTO s SELECT randomblob(2000)");
  Query(copy, "SELECT count(*) FROM s");
  // The deserialized database is one contiguous buffer, so NOCOPY can point at it. The buffer
  // still belongs to the connection and must not be freed here.
  unsigned char* in_place = sqlite3_serialize(copy, "main", &size, SQLITE_SERIALIZE_NOCOPY);
  Say(*out, "nocopy of deserialized: %s size=%lld", in_place ? "set" : "null", size);

  // A fixed buffer that the database may not outgrow, and a read-only one.
  sqlite3* fixed = Open(":memory:");
  // size still holds the size of the grown copy, which began as the same image as db, so the n
  // bytes copied below fit.
  auto* buffer = static_cast<unsigned char*>(sqlite3_malloc64(static_cast<sqlite3_uint64>(size)));
  sqlite3_int64 n = 0;
  unsigned char* part = sqlite3_serialize(db, "main", &n, 0);
  std::memcpy(buffer, part, static_cast<size_t>(n));
  sqlite3_free(part);
  // The capacity equals the content size and RESIZEABLE is not set, so the 5000-byte insert finds
  // no room for new pages and the count stays 3.
  rc = sqlite3_deserialize(fixed, "main", buffer, n, n, SQLITE_DESERIALIZE_FREEONCLOSE);
  Err(*out, fixed, "deserialize fixed", rc);
  Exec(fixed, "INSERT INTO s SELECT randomblob(5000)");
  Query(fixed, "SELECT count(*) FROM s");
  unsigned char* ro = sqlite3_serialize(db, "main", &n, 0);
  // Replaces the content of the same schema, and SQLite frees the earlier buffer. READONLY then
  // makes the insert fail.
  rc = sqlite3_deserialize(fixed, "main", ro, n, n,
                           SQLITE_DESERIALIZE_FREEONCLOSE | SQLITE_DESERIALIZE_READONLY);
  Err(*out, fixed, "deserialize read-only", rc);
  Exec(fixed, "INSERT INTO s VALUES (4)");
  Query(fixed, "SELECT count(*) FROM s");
  unsigned char* t = sqlite3_serialize(db, "main", &n, 0);
  // The temp schema cannot be deserialized into. Because of FREEONCLOSE the refused buffer is
  // released by SQLite, here and for the unknown schema below.
  rc = sqlite3_deserialize(fixed, "temp", t, n, n, SQLITE_DESERIALIZE_FREEONCLOSE);
  Say(*out, "deserialize temp: rc=%d", rc);
  unsigned char* u = sqlite3_serialize(db, "main", &n, 0);
  rc = sqlite3_deserialize(fixed, "nosuch", u, n, n, SQLITE_DESERIALIZE_FREEONCLOSE);
  Say(*out, "deserialize nosuch: rc=%d", rc);
  // A serialization of the copy, back in a third connection.
  unsigned char* again = sqlite3_serialize(copy, "main", &size, 0);
  sqlite3* third = Open(":memory:");
  // No flags means that the connection only borrows the buffer, so third has to be closed before
  // again is freed.
  rc = sqlite3_deserialize(third, "main", again, size, size, 0);
  Err(*out, third, "deserialize borrowed", rc);
  // Lengths are used because the 2000 random bytes differ on each run: 1 + 3 + 1 + 2000 gives 2005
  // over four rows.
  Query(third, "SELECT count(*), sum(length(x)) FROM s");
  sqlite3_close(third);
  sqlite3_free(again);
  sqlite3_free(image);
  sqlite3_close(fixed);
  sqlite3_close(copy);
  sqlite3_close(db);
}

// Produces the whole transcript. Functions has to come first because later sections use its table
// t. Backups and Serialization open connections of their own, so only the other sections depend on
// what has been left on db.
inline std::string Run(const std::string& dir) {
  std::string text;
  out = &text;
  sqlite3* db = Open(":memory:");
  Functions(db);
  Aggregates(db);
  AuxAndPointers(db);
  Collations(db);
  Hooks(db, dir);
  Blobs(db);
  Backups(dir);
  Serialization();
  // The total printed after the close covers the two registrations made next and also any
  // destructors still pending from earlier sections, such as that of the 255-byte function name.
  destroyed = 0;
  sqlite3_create_function_v2(db, "last", 1, SQLITE_UTF8, nullptr, Count, nullptr, nullptr,
                             Destroyed);
  sqlite3_create_collation_v2(db, "last", SQLITE_UTF8, nullptr, Reverse, Destroyed);
  // The connection is closed before out is cleared, since a callback that runs during the close
  // may still write to the transcript.
  const int rc = sqlite3_close(db);
  Say(*out, "close: rc=%d destroyed=%d", rc, destroyed);
  // text is a local variable, so the global pointer must not outlive this call.
  out = nullptr;
  return text;
}

}  // namespace capi_callbacks_transcript

#endif  // ORVAK_TESTS_CAPI_CALLBACKS_TRANSCRIPT_H_
