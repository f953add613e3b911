// Virtual-table modules written in C on orvak's virtual tables: a series
// like SQLite's generate_series (eponymous, a table-valued function, with
// hidden arguments and errors set through zErrMsg), and a key-value table
// with xUpdate whose planning asks the engine (sqlite3_vtab_in, _rhs_value,
// _collation, _distinct); module destructors and sqlite3_drop_modules.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "orvak/sqlite3.h"

namespace {

// Runs the first statement in sql and flattens its result into one string, with commas between
// columns and a bar between rows, so two rows of two columns read "a,one|b,TWO". SQL NULL is
// written as NULL. When rc is given, a statement stepped to its end reports SQLITE_OK in place of
// SQLITE_DONE.
std::string Rows(sqlite3* db, const char* sql, int* rc = nullptr) {
  sqlite3_stmt* s = nullptr;
  int r = sqlite3_prepare_v2(db, sql, -1, &s, nullptr);
  std::string out;
  // A failed prepare leaves s null, so the loop is skipped and r still holds the prepare's code.
  while (s != nullptr && (r = sqlite3_step(s)) == SQLITE_ROW) {
    for (int i = 0; i < sqlite3_column_count(s); i++) {
      if (!out.empty()) out += i == 0 ? "|" : ",";
      const unsigned char* t = sqlite3_column_text(s, i);
      out += t != nullptr ? reinterpret_cast<const char*>(t) : "NULL";
    }
  }
  // The tests read sqlite3_errmsg after this returns, so they count on the message outliving the
  // statement.
  sqlite3_finalize(s);
  if (rc != nullptr) *rc = r == SQLITE_DONE ? SQLITE_OK : r;
  return out;
}

// --- series(value, start HIDDEN, stop HIDDEN, step HIDDEN) ------------------

struct SeriesCursor {
  // Must stay the first member: the callbacks cast between sqlite3_vtab_cursor and SeriesCursor,
  // and SeriesClose frees the block through the base pointer.
  sqlite3_vtab_cursor base;
  sqlite3_int64 value, stop, step;
};

int SeriesConnect(sqlite3* db, void*, int, const char* const*, sqlite3_vtab** out, char**) {
  // The order here fixes the column numbers used below: value is 0, start 1, stop 2 and step 3.
  // The HIDDEN columns receive the arguments of the table-valued call, so series(1, 10, 3) arrives
  // as equality constraints on columns 1 to 3.
  const int rc = sqlite3_declare_vtab(db,
                                      "CREATE TABLE x(value, start HIDDEN, stop HIDDEN, "
                                      "step HIDDEN)");
  if (rc != SQLITE_OK) return rc;
  *out = static_cast<sqlite3_vtab*>(sqlite3_malloc(sizeof(sqlite3_vtab)));
  **out = sqlite3_vtab{};
  return SQLITE_OK;
}
int SeriesDisconnect(sqlite3_vtab* v) {
  sqlite3_free(v);
  return SQLITE_OK;
}
// idxNum bit k: argument k (start, stop, step) is given, in that order.
int SeriesBestIndex(sqlite3_vtab* v, sqlite3_index_info* info) {
  // For start, stop and step, the index of the constraint that supplies it, or -1 when it is not
  // given.
  int at[3] = {-1, -1, -1};
  for (int i = 0; i < info->nConstraint; i++) {
    const auto& c = info->aConstraint[i];
    if (c.iColumn >= 1 && c.op == SQLITE_INDEX_CONSTRAINT_EQ) {
      // An argument that depends on a table not yet read is unusable. SQLITE_CONSTRAINT turns down
      // this one combination and lets the planner try another, where ignoring the constraint would
      // silently run with a default.
      if (!c.usable) return SQLITE_CONSTRAINT;
      at[c.iColumn - 1] = i;
    }
  }
  if (at[0] < 0) {
    v->zErrMsg = sqlite3_mprintf("series needs a start");
    return SQLITE_ERROR;
  }
  // argvIndex counts from 1 and follows the order start, stop, step, whatever order the
  // constraints came in. For start = 5 AND stop = 7 the arguments get 1 and 2 and idxNum becomes
  // 3; with all three given it is 7.
  int arg = 1;
  for (int k = 0; k < 3; k++) {
    if (at[k] < 0) continue;
    info->aConstraintUsage[at[k]].argvIndex = arg++;
    // The engine need not test the constraint again. It matters because SeriesColumn yields NULL
    // for start and stop, so a repeated test of start = 5 would drop the rows.
    info->aConstraintUsage[at[k]].omit = 1;
    info->idxNum |= 1 << k;
  }
  info->estimatedCost = 10;
  info->estimatedRows = 10;
  return SQLITE_OK;
}
int SeriesOpen(sqlite3_vtab*, sqlite3_vtab_cursor** out) {
  auto* c = static_cast<SeriesCursor*>(sqlite3_malloc(sizeof(SeriesCursor)));
  *c = SeriesCursor{};
  *out = &c->base;
  return SQLITE_OK;
}
int SeriesClose(sqlite3_vtab_cursor* c) {
  sqlite3_free(c);
  return SQLITE_OK;
}
// Reads the arguments in the order SeriesBestIndex numbered them, moving i on for each bit set in
// idxNum. The first is start, since a plan without it was refused.
int SeriesFilter(sqlite3_vtab_cursor* cur, int idxNum, const char*, int argc,
                 sqlite3_value** argv) {
  auto* c = reinterpret_cast<SeriesCursor*>(cur);
  int i = 0;
  c->value = sqlite3_value_int64(argv[i++]);
  // Without a stop the series runs to 4294967295; without a step it counts up by 1.
  c->stop = (idxNum & 2) != 0 ? sqlite3_value_int64(argv[i++]) : 0xffffffff;
  c->step = (idxNum & 4) != 0 ? sqlite3_value_int64(argv[i++]) : 1;
  // i differs from argc when idxNum and the number of values disagree. A zero step is refused
  // because value would stay in place and the scan would not end.
  if (i != argc || c->step == 0) {
    cur->pVtab->zErrMsg = sqlite3_mprintf("series step must not be %lld", c->step);
    return SQLITE_ERROR;
  }
  return SQLITE_OK;
}
int SeriesNext(sqlite3_vtab_cursor* cur) {
  auto* c = reinterpret_cast<SeriesCursor*>(cur);
  c->value += c->step;
  return SQLITE_OK;
}
int SeriesEof(sqlite3_vtab_cursor* cur) {
  auto* c = reinterpret_cast<SeriesCursor*>(cur);
  // The stop is inclusive and the sign of the step picks the direction. From 10 down to 1 by -4
  // the values are 10, 6 and 2; the next, -2, is below 1 and ends the scan.
  return c->step > 0 ? c->value > c->stop : c->value < c->stop;
}
int SeriesColumn(sqlite3_vtab_cursor* cur, sqlite3_context* ctx, int n) {
  auto* c = reinterpret_cast<SeriesCursor*>(cur);
  if (n == 0) {
    sqlite3_result_int64(ctx, c->value);
  } else if (n == 3) {
    // The step in use is returned even when it was defaulted, which is why series(1, 100) shows a
    // step of 1.
    sqlite3_result_int64(ctx, c->step);
  } else {
    sqlite3_result_null(ctx);
  }
  return SQLITE_OK;
}
int SeriesRowid(sqlite3_vtab_cursor* cur, sqlite3_int64* out) {
  *out = reinterpret_cast<SeriesCursor*>(cur)->value;
  return SQLITE_OK;
}

// The null second entry is xCreate, so the module works by name in a query but CREATE VIRTUAL
// TABLE cannot use it. xUpdate is null too, which makes it read-only.
sqlite3_module seriesModule = {
    0,         nullptr,      SeriesConnect, SeriesBestIndex, SeriesDisconnect,
    nullptr,   SeriesOpen,   SeriesClose,   SeriesFilter,    SeriesNext,
    SeriesEof, SeriesColumn, SeriesRowid,   nullptr,         nullptr,
    nullptr,   nullptr,      nullptr,       nullptr,         nullptr,
    nullptr,   nullptr,      nullptr,       nullptr,         nullptr};

// Shared by the whole process, so a test compares it with the value it had at the start.
int destroyed = 0;
void CountDestroy(void*) { destroyed++; }

struct SeriesCase {
  const char* sql;
  int rc;
  const char* out;  // rows, or the error message
};

TEST(CVtabTest, SeriesAsTableValuedFunction) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  const int destroyed0 = destroyed;
  ASSERT_EQ(sqlite3_create_module_v2(db, "series", &seriesModule, nullptr, CountDestroy),
            SQLITE_OK);
  // The cases cover defaults, a falling series, a join of two series and the errors from planning,
  // from filtering and from a missing xCreate. The join multiplies 1 and 2 by 3 and 4, giving 3,
  // 4, 6 and 8.
  const SeriesCase cases[] = {
      {"SELECT group_concat(value) FROM series(1, 10, 3)", SQLITE_OK, "1,4,7,10"},
      {"SELECT value FROM series WHERE start = 5 AND stop = 7", SQLITE_OK, "5|6|7"},
      {"SELECT value FROM series(10, 1, -4) ORDER BY value", SQLITE_OK, "2|6|10"},
      {"SELECT sum(value), step FROM series(1, 100)", SQLITE_OK, "5050,1"},
      {"SELECT a.value * b.value FROM series(1, 2) a, series(3, 4) b", SQLITE_OK, "3|4|6|8"},
      {"SELECT count(*) FROM series(1, 5, 0)", SQLITE_ERROR, "series step must not be 0"},
      {"SELECT value FROM series", SQLITE_ERROR, "series needs a start"},
      {"CREATE VIRTUAL TABLE s USING series", SQLITE_ERROR, "no such module: series"},
  };
  for (const SeriesCase& c : cases) {
    SCOPED_TRACE(c.sql);
    int rc = 0;
    const std::string out = Rows(db, c.sql, &rc);
    EXPECT_EQ(rc, c.rc);
    EXPECT_EQ(rc == SQLITE_OK ? out : std::string(sqlite3_errmsg(db)), c.out);
  }
  // The queries must not have released the module's aux; closing the connection drops the module
  // and runs the destructor exactly once.
  EXPECT_EQ(destroyed, destroyed0);
  EXPECT_EQ(sqlite3_close(db), SQLITE_OK);
  EXPECT_EQ(destroyed, destroyed0 + 1);
}

// --- kv(k, v): a table over a std::map, with xUpdate ---------------------

struct KvStore {
  std::map<std::string, std::string> rows;  // key -> value; rowid = position
  int conflict = 0;                         // sqlite3_vtab_on_conflict at the last update
  std::string rhs;                          // sqlite3_vtab_rhs_value of k = ?
  std::string collation;
  bool in_handled = false;
  int unchanged_keys = 0;  // keys left out by UPDATE (sqlite3_vtab_nochange)
  // Counts KvDestroy calls, not plain disconnects.
  int destroyed_tables = 0;
};

// One per connected table. The store is borrowed from the module's aux pointer, so it must outlive
// the connection; db is kept because xUpdate is not handed the connection that
// sqlite3_vtab_on_conflict needs.
struct KvTable {
  sqlite3_vtab base;
  KvStore* store;
  sqlite3* db;
};

// Owns a copy of the matching rows, made by KvFilter, so an UPDATE or DELETE that changes the map
// does not invalidate the row being read.
struct KvCursor {
  sqlite3_vtab_cursor base;
  std::vector<std::pair<std::string, std::string>>* rows;
  size_t at;
};

KvStore& StoreOf(sqlite3_vtab* v) { return *reinterpret_cast<KvTable*>(v)->store; }

int KvConnect(sqlite3* db, void* aux, int argc, const char* const* argv, sqlite3_vtab** out,
              char** err) {
  // The first three arguments are the module, schema and table names, so kv(1) has argc 4 and
  // reports 1. The message goes through err because there is no sqlite3_vtab yet to carry it.
  if (argc != 3) {
    *err = sqlite3_mprintf("kv takes no arguments, got %d", argc - 3);
    return SQLITE_ERROR;
  }
  (void)argv;
  const int rc = sqlite3_declare_vtab(db, "CREATE TABLE x(k TEXT, v)");
  if (rc != SQLITE_OK) return rc;
  // Declares that KvUpdate handles the conflict modes itself, so OR REPLACE is left to it. This
  // has to be called while the table is being created or connected.
  sqlite3_vtab_config(db, SQLITE_VTAB_CONSTRAINT_SUPPORT, 1);
  auto* t = new KvTable{{}, static_cast<KvStore*>(aux), db};
  *out = &t->base;
  return SQLITE_OK;
}
int KvDisconnect(sqlite3_vtab* v) {
  delete reinterpret_cast<KvTable*>(v);
  return SQLITE_OK;
}
int KvDestroy(sqlite3_vtab* v) {
  // The store is reached through v, so both steps come before KvDisconnect frees it.
  StoreOf(v).destroyed_tables++;
  StoreOf(v).rows.clear();
  return KvDisconnect(v);
}
// idxNum 1: k = ?, 2: k IN (...) all at once, 0: a full scan.
int KvBestIndex(sqlite3_vtab* v, sqlite3_index_info* info) {
  KvStore& s = StoreOf(v);
  for (int i = 0; i < info->nConstraint; i++) {
    const auto& c = info->aConstraint[i];
    // Takes the first usable equality on k; an IN list is also presented as an equality.
    // Constraints on v or on the rowid (column -1) are passed over and leave a full scan.
    if (c.iColumn != 0 || c.op != SQLITE_INDEX_CONSTRAINT_EQ || !c.usable) continue;
    info->aConstraintUsage[i].argvIndex = 1;
    info->aConstraintUsage[i].omit = 1;
    const char* coll = sqlite3_vtab_collation(info, i);
    s.collation = coll != nullptr ? coll : "";
    // With -1 the call just asks whether this is an IN list that can be handed over whole; the
    // call with 1 requests it. Without that request KvFilter would be given the elements one at a
    // time.
    if (sqlite3_vtab_in(info, i, -1)) {
      s.in_handled = sqlite3_vtab_in(info, i, 1) != 0;
      info->idxNum = 2;
    } else {
      info->idxNum = 1;
      sqlite3_value* rhs = nullptr;
      // The value may not be known at planning time, for which the plan does not depend on it. Its
      // handle lasts until xBestIndex returns, so the text is copied.
      if (sqlite3_vtab_rhs_value(info, i, &rhs) == SQLITE_OK && rhs != nullptr)
        s.rhs = reinterpret_cast<const char*>(sqlite3_value_text(rhs));
    }
    // Made with sqlite3_mprintf because needToFreeIdxStr has the caller release it with
    // sqlite3_free.
    info->idxStr = sqlite3_mprintf("key");
    info->needToFreeIdxStr = 1;
    info->estimatedCost = 1;
    return SQLITE_OK;
  }
  info->estimatedCost = 1000;
  (void)sqlite3_vtab_distinct(info);
  return SQLITE_OK;
}
int KvOpen(sqlite3_vtab*, sqlite3_vtab_cursor** out) {
  auto* c = new KvCursor{{}, new std::vector<std::pair<std::string, std::string>>, 0};
  *out = &c->base;
  return SQLITE_OK;
}
int KvClose(sqlite3_vtab_cursor* cur) {
  auto* c = reinterpret_cast<KvCursor*>(cur);
  delete c->rows;
  delete c;
  return SQLITE_OK;
}
int KvFilter(sqlite3_vtab_cursor* cur, int idxNum, const char* idxStr, int argc,
             sqlite3_value** argv) {
  auto* c = reinterpret_cast<KvCursor*>(cur);
  KvStore& s = StoreOf(cur->pVtab);
  c->rows->clear();
  c->at = 0;
  // Checks that the plan string and the single argument came through from KvBestIndex unchanged; a
  // full scan carries neither.
  if (idxNum != 0 && (idxStr == nullptr || std::string(idxStr) != "key" || argc != 1)) {
    cur->pVtab->zErrMsg = sqlite3_mprintf("bad plan");
    return SQLITE_ERROR;
  }
  // A key that is not in the store adds no row, as with 'z' in the IN test.
  auto add = [&](sqlite3_value* k) {
    auto it = s.rows.find(reinterpret_cast<const char*>(sqlite3_value_text(k)));
    if (it != s.rows.end()) c->rows->push_back(*it);
  };
  if (idxNum == 1) {
    add(argv[0]);
  } else if (idxNum == 2) {
    sqlite3_value* k = nullptr;
    // The handle in k is reused by the next call, so add looks the key up and copies the row
    // before the loop moves on.
    for (int rc = sqlite3_vtab_in_first(argv[0], &k); rc == SQLITE_OK && k != nullptr;
         rc = sqlite3_vtab_in_next(argv[0], &k))
      add(k);
  } else {
    for (const auto& row : s.rows) c->rows->push_back(row);
  }
  return SQLITE_OK;
}
int KvNext(sqlite3_vtab_cursor* cur) {
  reinterpret_cast<KvCursor*>(cur)->at++;
  return SQLITE_OK;
}
int KvEof(sqlite3_vtab_cursor* cur) {
  auto* c = reinterpret_cast<KvCursor*>(cur);
  return c->at >= c->rows->size();
}
int KvColumn(sqlite3_vtab_cursor* cur, sqlite3_context* ctx, int n) {
  auto* c = reinterpret_cast<KvCursor*>(cur);
  // An UPDATE that keeps the key needs no value for it.
  if (n == 0 && sqlite3_vtab_nochange(ctx)) {
    // Returning without a result is what lets sqlite3_value_nochange recognise the key in
    // KvUpdate, which then keeps the old one.
    StoreOf(cur->pVtab).unchanged_keys++;
    return SQLITE_OK;
  }
  const std::string& text = n == 0 ? (*c->rows)[c->at].first : (*c->rows)[c->at].second;
  // SQLITE_TRANSIENT has the engine take its own copy, as the text belongs to the cursor and goes
  // away at the next KvFilter or KvClose.
  sqlite3_result_text(ctx, text.c_str(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  return SQLITE_OK;
}
int KvRowid(sqlite3_vtab_cursor* cur, sqlite3_int64* out) {
  auto* c = reinterpret_cast<KvCursor*>(cur);
  KvStore& s = StoreOf(cur->pVtab);
  *out = std::distance(s.rows.begin(), s.rows.find((*c->rows)[c->at].first));
  return SQLITE_OK;
}
// The reverse of KvRowid: the key at a 0-based position in key order, returned as a copy so it
// survives the erase in KvUpdate. Positions shift when an earlier key is added or removed.
std::optional<std::string> KeyAt(KvStore& s, sqlite3_int64 rowid) {
  if (rowid < 0 || rowid >= static_cast<sqlite3_int64>(s.rows.size())) return std::nullopt;
  return std::next(s.rows.begin(), rowid)->first;
}
// Serves all three statements. argv[0] is the old rowid, NULL for an INSERT; argc 1 means DELETE;
// otherwise argv[2] and argv[3] are the new k and v. The new rowid in argv[1] is ignored, since a
// row's position follows from its key.
int KvUpdate(sqlite3_vtab* v, int argc, sqlite3_value** argv, sqlite3_int64* rowid) {
  KvStore& s = StoreOf(v);
  s.conflict = sqlite3_vtab_on_conflict(reinterpret_cast<KvTable*>(v)->db);
  std::string key;
  if (sqlite3_value_type(argv[0]) != SQLITE_NULL) {
    if (auto old = KeyAt(s, sqlite3_value_int64(argv[0]))) {
      if (argc > 1 && sqlite3_value_nochange(argv[2])) key = *old;
      // The old row goes first, so an UPDATE that keeps its key does not meet itself in the
      // duplicate test below.
      s.rows.erase(*old);
    }
    if (argc == 1) return SQLITE_OK;
  }
  // An unchanged key also reads as NULL here, so a key already taken from the old row skips this
  // test.
  if (key.empty() && sqlite3_value_type(argv[2]) == SQLITE_NULL) {
    v->zErrMsg = sqlite3_mprintf("kv: key must not be NULL");
    return SQLITE_CONSTRAINT;
  }
  if (key.empty()) key = reinterpret_cast<const char*>(sqlite3_value_text(argv[2]));
  // Under OR REPLACE an existing key passes and the assignment below overwrites its value.
  if (s.rows.contains(key) && s.conflict != SQLITE_REPLACE) {
    v->zErrMsg = sqlite3_mprintf("kv: duplicate key %s", key.c_str());
    return SQLITE_CONSTRAINT;
  }
  const unsigned char* value = sqlite3_value_text(argv[3]);
  s.rows[key] = value != nullptr ? reinterpret_cast<const char*>(value) : "";
  *rowid = std::distance(s.rows.begin(), s.rows.find(key));
  return SQLITE_OK;
}

// xCreate and xConnect are the same function, but DROP TABLE goes to KvDestroy, which also empties
// the store, while closing the connection goes to KvDisconnect.
sqlite3_module kvModule = {
    0,       KvConnect, KvConnect, KvBestIndex, KvDisconnect, KvDestroy, KvOpen,  KvClose, KvFilter,
    KvNext,  KvEof,     KvColumn,  KvRowid,     KvUpdate,     nullptr,   nullptr, nullptr, nullptr,
    nullptr, nullptr,   nullptr,   nullptr,     nullptr,      nullptr,   nullptr};

TEST(CVtabTest, TableWithUpdate) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  KvStore store;
  ASSERT_EQ(sqlite3_create_module(db, "kv", &kvModule, &store), SQLITE_OK);
  ASSERT_EQ(sqlite3_create_module(db, "series", &seriesModule, nullptr), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(db, "CREATE VIRTUAL TABLE bad USING kv(1)", nullptr, nullptr, nullptr),
            SQLITE_ERROR);
  EXPECT_STREQ(sqlite3_errmsg(db), "kv takes no arguments, got 1");
  ASSERT_EQ(sqlite3_exec(db,
                         "CREATE VIRTUAL TABLE t USING kv;"
                         "INSERT INTO t VALUES ('a', 'one'), ('b', 'two'), ('c', 'three');"
                         "UPDATE t SET v = 'TWO' WHERE k = 'b';"
                         "DELETE FROM t WHERE k = 'c';",
                         nullptr, nullptr, nullptr),
            SQLITE_OK)
      << sqlite3_errmsg(db);
  EXPECT_EQ(store.rows, (std::map<std::string, std::string>{{"a", "one"}, {"b", "TWO"}}));
  EXPECT_EQ(store.rhs, "c");  // the DELETE's, planned last
  // The UPDATE touched one row, 'b', and left its key alone.
  EXPECT_EQ(store.unchanged_keys, 1);
  EXPECT_EQ(store.collation, "BINARY");
  EXPECT_EQ(Rows(db, "SELECT k, v FROM t"), "a,one|b,TWO");
  // The engine hands the list over sorted.
  EXPECT_EQ(Rows(db, "SELECT v FROM t WHERE k IN ('b', 'a', 'z')"), "one|TWO");
  EXPECT_TRUE(store.in_handled);
  // The rowids are positions, so s.value - 1 gives 0 for 'a' and 1 for 'b'.
  EXPECT_EQ(Rows(db, "SELECT t.v FROM series(1, 2) s JOIN t ON t.rowid = s.value - 1"), "one|TWO");

  int rc = 0;
  Rows(db, "INSERT INTO t VALUES ('a', 'again')", &rc);
  EXPECT_EQ(rc, SQLITE_CONSTRAINT);
  EXPECT_STREQ(sqlite3_errmsg(db), "kv: duplicate key a");
  // ABORT is the mode of a statement without an OR clause.
  EXPECT_EQ(store.conflict, SQLITE_ABORT);
  Rows(db, "INSERT OR REPLACE INTO t VALUES ('a', 'again')", &rc);
  EXPECT_EQ(rc, SQLITE_OK);
  EXPECT_EQ(store.conflict, SQLITE_REPLACE);
  Rows(db, "INSERT INTO t VALUES (NULL, 'x')", &rc);
  EXPECT_EQ(rc, SQLITE_CONSTRAINT);
  EXPECT_STREQ(sqlite3_errmsg(db), "kv: key must not be NULL");
  EXPECT_EQ(store.rows.at("a"), "again");

  // Modules kept and dropped: series goes, kv stays.
  const char* keep[] = {"kv", nullptr};
  EXPECT_EQ(sqlite3_drop_modules(db, keep), SQLITE_OK);
  Rows(db, "SELECT * FROM series(1, 2)", &rc);
  EXPECT_EQ(rc, SQLITE_ERROR);
  EXPECT_STREQ(sqlite3_errmsg(db), "no such table: series");
  // The table still answers because its module was on the keep list.
  EXPECT_EQ(Rows(db, "SELECT count(*) FROM t"), "2");
  ASSERT_EQ(sqlite3_exec(db, "DROP TABLE t", nullptr, nullptr, nullptr), SQLITE_OK);
  // The failed CREATE of bad made no table, so t accounts for the one destroy.
  EXPECT_EQ(store.destroyed_tables, 1);
  EXPECT_TRUE(store.rows.empty());
  EXPECT_EQ(sqlite3_close(db), SQLITE_OK);
}

}  // namespace
