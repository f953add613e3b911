// Differential runs against native SQLite: random schemas, data, changes
// and queries (joins, aggregates, window functions, compound selects,
// subqueries, NULLs, collations, type affinity) go through an orvak
// connection and through the same amalgamation compiled natively; every
// result must match row by row, value by value and type by type, and a
// statement that fails in one must fail in the other with the same code.
//
// Both sides keep their databases in memory, and again in files (orvak's
// through the operating-system VFS, read back by native SQLite at the end).
// A floor on the statements that give rows and a ceiling on those that fail
// in both keep the comparisons meaningful.
//
// Seeded and repeatable: ORVAK_DIFF_SEEDS sets how many seeds run (default
// 300), ORVAK_DIFF_FIRST_SEED the first (default 1). A mismatch reports the
// seed, the script that built the database and the statement.
// scripts/differential.sh runs any number of seeds.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "orvak/conn.h"
#include "orvak/stmt.h"
#include "util/conn_testing.h"
#include "util/temp_dir.h"

namespace orvak {
namespace {

// An unset or empty variable gives the fallback. Any other text goes through atoi, so a value that
// does not start with a number counts as 0, and ORVAK_DIFF_SEEDS=0 runs no seed.
int EnvInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::atoi(v) : fallback;
}

// High half of each byte first: 0x5a becomes "5A". Both runners print blobs through this function,
// so equal bytes give equal text.
std::string Hex(std::span<const uint8_t> b) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (uint8_t c : b) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// 17 significant digits are enough to tell any two finite doubles apart, so a difference in the
// last bit shows up in the compared text: 0.1 prints as 0.10000000000000001, and -0.0 keeps its
// sign as "-0".
std::string Real(double d) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.17g", d);
  return buf;
}

// A value bound to a statement parameter.
struct Param {
  // The kind decides which field counts: i is the value of a kInt but the length in bytes of a
  // kZeroBlob, r belongs to kReal, and bytes to kText and kBlob. kNull reads none of them.
  enum Kind { kNull, kInt, kReal, kText, kBlob, kZeroBlob } kind = kNull;
  int64_t i = 0;
  double r = 0;
  std::string bytes;  // text or blob
};
using Params = std::vector<Param>;

// The span borrows the string's storage, so the string has to outlive its use.
std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// A statement's outcome as text: one line per row, each value tagged with
// its type; or "error N" with the primary result code.
std::string RunOrvak(Conn& c, const std::string& sql, const Params& params = {}) {
  auto p = c.Prepare(sql);
  // The low byte of an extended result code is the primary one: 1555 (a primary key constraint) &
  // 0xff is 19, the plain constraint error.
  if (!p) return "error " + std::to_string(p.error().code() & 0xff);
  if (p->stmt == nullptr) return "";
  Stmt& s = *p->stmt;
  for (size_t k = 0; k < params.size(); ++k) {
    // SQLite numbers parameters from 1, the vector from 0.
    const int idx = static_cast<int>(k) + 1;
    const Param& v = params[k];
    Error err;
    switch (v.kind) {
      case Param::kNull:
        err = s.BindNull(idx);
        break;
      case Param::kInt:
        err = s.BindInt64(idx, v.i);
        break;
      case Param::kReal:
        err = s.BindDouble(idx, v.r);
        break;
      case Param::kText:
        err = s.BindText(idx, v.bytes);
        break;
      case Param::kBlob:
        err = s.BindBlob(idx, Bytes(v.bytes));
        break;
      case Param::kZeroBlob:
        err = s.BindZeroBlob(idx, v.i);
        break;
    }
    // A refused bind is an outcome too. Its own prefix keeps it from matching a prepare or step
    // error with the same code.
    if (!err.ok()) return "bind error " + std::to_string(err.code() & 0xff);
  }
  std::string out;
  while (s.Step()) {
    for (int i = 0; i < s.ColumnCount(); ++i) {
      switch (s.ColumnType(i)) {
        case Datatype::INTEGER:
          // The type letter keeps values of different types apart that would otherwise print
          // alike: the integer 1 is "i1", the text '1' is "t'1'".
          out += "i" + std::to_string(s.ColumnInt64(i));
          break;
        case Datatype::FLOAT:
          out += "r" + Real(s.ColumnDouble(i));
          break;
        case Datatype::TEXT:
          out += "t'" + std::string(s.ColumnRawText(i)) + "'";
          break;
        case Datatype::BLOB:
          out += "x" + Hex(s.ColumnRawBlob(i));
          break;
        case Datatype::NULL_:
          out += "null";
          break;
      }
      out += '|';
    }
    out += '\n';
  }
  // An error after some rows replaces the whole outcome, so the rows read before it are not
  // compared. RunNative does the same.
  if (!s.Err().ok()) return "error " + std::to_string(s.Err().code() & 0xff);
  return out;
}

// The same steps as RunOrvak through the C API. The two must format every outcome identically,
// prefixes and separators included, because the test compares nothing but these strings; a change
// to one needs the same change in the other.
std::string RunNative(sqlite3* db, const std::string& sql, const Params& params = {}) {
  sqlite3_stmt* s = nullptr;
  // Length -1 reads the SQL up to its terminating NUL. When preparing fails, s stays null and
  // there is nothing to finalize.
  if (int rc = sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr); rc != SQLITE_OK) {
    return "error " + std::to_string(rc & 0xff);
  }
  if (s == nullptr) return "";
  for (size_t k = 0; k < params.size(); ++k) {
    const int idx = static_cast<int>(k) + 1;
    const Param& v = params[k];
    int rc = SQLITE_OK;
    switch (v.kind) {
      case Param::kNull:
        rc = sqlite3_bind_null(s, idx);
        break;
      case Param::kInt:
        rc = sqlite3_bind_int64(s, idx, v.i);
        break;
      case Param::kReal:
        rc = sqlite3_bind_double(s, idx, v.r);
        break;
      case Param::kText:
        // The explicit length carries text with a NUL inside, such as "a\0b" with 3 bytes, and
        // SQLITE_TRANSIENT makes SQLite take its own copy.
        rc = sqlite3_bind_text64(s, idx, v.bytes.data(), v.bytes.size(), SQLITE_TRANSIENT,
                                 SQLITE_UTF8);
        break;
      case Param::kBlob:
        // data() of an empty string is not a null pointer, so this binds a blob of length zero; a
        // null pointer would bind NULL instead.
        rc = sqlite3_bind_blob64(s, idx, v.bytes.data(), v.bytes.size(), SQLITE_TRANSIENT);
        break;
      case Param::kZeroBlob:
        rc = sqlite3_bind_zeroblob64(s, idx, static_cast<sqlite3_uint64>(v.i));
        break;
    }
    if (rc != SQLITE_OK) {
      // The statement must be finalized on this early return as well, or sqlite3_close would
      // refuse to close the connection.
      sqlite3_finalize(s);
      return "bind error " + std::to_string(rc & 0xff);
    }
  }
  std::string out;
  int rc;
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
    for (int i = 0; i < sqlite3_column_count(s); ++i) {
      switch (sqlite3_column_type(s, i)) {
        case SQLITE_INTEGER:
          out += "i" + std::to_string(sqlite3_column_int64(s, i));
          break;
        case SQLITE_FLOAT:
          out += "r" + Real(sqlite3_column_double(s, i));
          break;
        case SQLITE_TEXT:
          // Built from pointer and length, so that bytes after an embedded NUL are compared too.
          // The copy is made at once because the pointer is only good until the next step.
          out += "t'" +
                 std::string(reinterpret_cast<const char*>(sqlite3_column_text(s, i)),
                             static_cast<size_t>(sqlite3_column_bytes(s, i))) +
                 "'";
          break;
        case SQLITE_BLOB: {
          const auto* b = static_cast<const uint8_t*>(sqlite3_column_blob(s, i));
          // For an empty blob SQLite returns a null pointer with size 0, which makes an empty span
          // and prints as a bare "x".
          out += "x" + Hex({b, static_cast<size_t>(sqlite3_column_bytes(s, i))});
          break;
        }
        default:
          out += "null";
          break;
      }
      out += '|';
    }
    out += '\n';
  }
  sqlite3_finalize(s);
  // rc still holds the result of the last step: SQLITE_DONE after the final row, anything else is
  // an error.
  if (rc != SQLITE_DONE) return "error " + std::to_string(rc & 0xff);
  return out;
}

// Random SQL over a small random schema.
class Generator {
 public:
  // The seed fixes the sequence of draws. Adding, removing or moving a draw anywhere changes what
  // every later draw of that seed produces, so seeds noted before such a change no longer
  // reproduce the same script.
  explicit Generator(uint64_t seed) : rng_(seed) {}

  struct Column {
    std::string name, type, collate;
  };
  struct Table {
    std::string name;
    std::vector<Column> cols;
  };

  // CREATE TABLE and INSERT statements; the schema is kept for queries.
  std::vector<std::string> Schema() {
    std::vector<std::string> out;
    const int ntables = 2 + Pick(2);
    for (int t = 0; t < ntables; ++t) {
      Table tab{"t" + std::to_string(t), {}};
      const int ncols = 2 + Pick(3);
      std::string sql = "CREATE TABLE " + tab.name + "(";
      for (int c = 0; c < ncols; ++c) {
        static const char* kTypes[] = {"INTEGER", "TEXT", "REAL",       "BLOB",
                                       "NUMERIC", "",     "VARCHAR(5)", "INT"};
        static const char* kCollations[] = {"", "", "NOCASE", "RTRIM", "BINARY"};
        Column col{"c" + std::to_string(c), kTypes[Pick(8)], kCollations[Pick(5)]};
        if (c > 0) sql += ", ";
        sql += col.name + " " + col.type;
        if (!col.collate.empty()) sql += " COLLATE " + col.collate;
        tab.cols.push_back(col);
      }
      sql += Pick(4) == 0 ? ", PRIMARY KEY(c0)) WITHOUT ROWID" : ")";
      out.push_back(sql);
      if (Pick(2) == 0) {
        out.push_back("CREATE INDEX " + tab.name + "_i ON " + tab.name + "(" + tab.cols[1].name +
                      (Pick(2) ? ", c0" : "") + ")");
      }
      const int nrows = Pick(25);
      for (int r = 0; r < nrows; ++r) {
        std::string ins = "INSERT OR IGNORE INTO " + tab.name + " VALUES (";
        for (int c = 0; c < ncols; ++c) ins += (c > 0 ? ", " : "") + Literal();
        out.push_back(ins + ")");
      }
      tables_.push_back(tab);
    }
    return out;
  }

  // One query or change; binds holds the values of its parameters.
  std::string Statement(Params& binds) {
    // Emptied first, because only Bound fills it; the other kinds of statement must run without
    // parameters.
    binds.clear();
    if (Pick(8) == 0) return Bound(binds);
    // Of the statements that are not bound ones, half are plain selects and a tenth each goes to
    // the five other kinds.
    switch (Pick(10)) {
      case 0:
        return Join();
      case 1:
        return Aggregate();
      case 2:
        return Window();
      case 3:
        return Compound();
      case 4:
        return Change();
      default:
        return Select();
    }
  }

  // Every row of every table, for comparing after changes.
  std::vector<std::string> Dumps() const {
    std::vector<std::string> out;
    // Sorting by every column keeps the comparison from depending on the order in which rows are
    // stored.
    for (const Table& t : tables_) out.push_back("SELECT * FROM " + t.name + " ORDER BY " + All(t));
    return out;
  }

 private:
  // A number from 0 to n - 1; n must be positive. The standard fixes the output of mt19937_64 but
  // not that of its distributions, so the plain remainder gives the same numbers with any standard
  // library.
  int Pick(int n) { return static_cast<int>(rng_() % static_cast<uint64_t>(n)); }

  static std::string All(const Table& t) {
    std::string s;
    for (size_t i = 0; i < t.cols.size(); ++i) s += (i > 0 ? ", " : "") + t.cols[i].name;
    return s;
  }

  std::string Literal() {
    static const char* kValues[] = {"NULL",
                                    "0",
                                    "1",
                                    "-1",
                                    "2",
                                    "3",
                                    "10",
                                    "9223372036854775807",
                                    "-9223372036854775808",
                                    "1.5",
                                    "-0.0",
                                    "2.0",
                                    "1e100",
                                    "0.1",
                                    "'1'",
                                    "'01'",
                                    "' 2'",
                                    "'2 '",
                                    "'1e3'",
                                    "'abc'",
                                    "'ABC'",
                                    "'abc  '",
                                    "'Abc'",
                                    "''",
                                    "'a%b'",
                                    "'_'",
                                    "'é'",
                                    "'É'",
                                    "x''",
                                    "x'00'",
                                    "x'41'",
                                    "x'3130'",
                                    "'10'",
                                    "'9.5'",
                                    "'-3'",
                                    "'null'",
                                    "3.0",
                                    "100"};
    return kValues[Pick(sizeof kValues / sizeof *kValues)];
  }

  const Table& AnyTable() {
    return tables_[static_cast<size_t>(Pick(static_cast<int>(tables_.size())))];
  }
  const Column& AnyColumn(const Table& t) {
    return t.cols[static_cast<size_t>(Pick(static_cast<int>(t.cols.size())))];
  }

  std::string Col(const Table& t, const std::string& alias = "") {
    return (alias.empty() ? "" : alias + ".") + AnyColumn(t).name;
  }

  std::string Expr(const Table& t, const std::string& alias = "", int depth = 0) {
    const std::string a = Col(t, alias);
    if (depth > 1) return Pick(3) == 0 ? Literal() : a;
    switch (Pick(16)) {
      case 0:
        return a + " + " + Expr(t, alias, depth + 1);
      case 1:
        return a + " || " + Literal();
      case 2:
        return "typeof(" + a + ")";
      case 3:
        return "CAST(" + a + " AS " +
               std::string(Pick(2)   ? "INTEGER"
                           : Pick(2) ? "TEXT"
                                     : "REAL") +
               ")";
      case 4:
        return "coalesce(" + a + ", " + Literal() + ")";
      case 5:
        return "length(" + a + ")";
      case 6:
        return "upper(" + a + ")";
      case 7:
        return "abs(" + a + ")";
      case 8:
        return "round(" + a + ", 1)";
      case 9:
        return "substr(" + a + ", 2)";
      case 10:
        return "(" + a + " COLLATE NOCASE)";
      case 11:
        return "nullif(" + a + ", " + Literal() + ")";
      case 12:
        return "CASE WHEN " + Pred(t, alias, depth + 1) + " THEN " + a + " ELSE " + Literal() +
               " END";
      case 13:
        return a + " * " + Literal();
      case 14:
        return "hex(" + a + ")";
      default:
        return a;
    }
  }

  std::string Pred(const Table& t, const std::string& alias = "", int depth = 0) {
    const std::string a = Expr(t, alias, depth + 1);
    static const char* kOps[] = {"=", "<>", "<", "<=", ">", ">=", "IS", "IS NOT"};
    switch (Pick(9)) {
      case 0:
        return a + " IS NULL";
      case 1:
        return a + " LIKE " + std::string(Pick(2) ? "'a%'" : "'%1%'");
      case 2:
        return a + " GLOB " + std::string(Pick(2) ? "'a*'" : "'[0-9]*'");
      case 3:
        return a + " IN (" + Literal() + ", " + Literal() + ", " + Literal() + ")";
      case 4:
        return a + " BETWEEN " + Literal() + " AND " + Literal();
      case 5:
        return "(" + Pred(t, alias, depth + 1) + (Pick(2) ? " AND " : " OR ") + a + " " +
               kOps[Pick(8)] + " " + Literal() + ")";
      case 6:
        return "NOT (" + a + " " + kOps[Pick(8)] + " " + Literal() + ")";
      default:
        return a + " " + kOps[Pick(8)] + " " + (Pick(3) ? Literal() : Col(t, alias));
    }
  }

  std::string Select() {
    const Table& t = AnyTable();
    std::string sql = "SELECT " + Expr(t) + ", " + Expr(t) + ", " + Col(t) + " FROM " + t.name;
    const bool where = Pick(4) != 0;
    if (where) sql += " WHERE " + Pred(t);
    if (Pick(3) == 0) {
      const Table& u = AnyTable();  // one table for both the column and FROM
      sql += std::string(where ? " AND " : " WHERE ") + Col(t) + " IN (SELECT " + Col(u) +
             " FROM " + u.name + ")";
    }
    sql += " ORDER BY 1, 2, 3";
    if (Pick(4) == 0)
      sql += " LIMIT " + std::to_string(Pick(5)) + " OFFSET " + std::to_string(Pick(3));
    return sql;
  }

  std::string Join() {
    const Table& l = AnyTable();
    const Table& r = AnyTable();
    static const char* kJoins[] = {"JOIN", "LEFT JOIN", "CROSS JOIN", "RIGHT JOIN", "FULL JOIN"};
    std::string sql = "SELECT " + Col(l, "a") + ", " + Col(r, "b") + ", " + Expr(r, "b") +
                      " FROM " + l.name + " a " + kJoins[Pick(5)] + " " + r.name + " b ON " +
                      Col(l, "a") + " " + (Pick(3) ? "=" : "<") + " " + Col(r, "b");
    if (Pick(2)) sql += " WHERE " + Pred(l, "a");
    return sql + " ORDER BY 1, 2, 3";
  }

  std::string Aggregate() {
    const Table& t = AnyTable();
    const std::string g = Col(t);
    static const char* kAggs[] = {"count", "sum", "total", "min", "max", "avg", "group_concat"};
    std::string agg = kAggs[Pick(7)];
    std::string arg = Expr(t);
    std::string call = agg + "(" + (Pick(4) == 0 ? "DISTINCT " : "") + arg + ")";
    // The order of the joined text depends on the order of the rows, so it is fixed inside the
    // call. This also drops a DISTINCT, which SQLite does not accept together with a separator
    // argument.
    if (agg == "group_concat") call = "group_concat(" + arg + ", ';' ORDER BY " + arg + ")";
    std::string sql = "SELECT " + g + ", " + call + ", count(*) FROM " + t.name;
    if (Pick(2)) sql += " WHERE " + Pred(t);
    sql += " GROUP BY " + g;
    if (Pick(3) == 0) sql += " HAVING count(*) > 1";
    return sql + " ORDER BY 1, 2, 3";
  }

  std::string Window() {
    const Table& t = AnyTable();
    static const char* kFuncs[] = {"row_number()",
                                   "rank()",
                                   "dense_rank()",
                                   "ntile(3)",
                                   "percent_rank()",
                                   "cume_dist()",
                                   "count(*)",
                                   "sum(c0)",
                                   "max(c1)",
                                   "lag(c0)",
                                   "lead(c1, 1, 'none')",
                                   "first_value(c1)",
                                   "nth_value(c0, 2)",
                                   "group_concat(c1)"};
    static const char* kFrames[] = {"", " ROWS BETWEEN 1 PRECEDING AND 1 FOLLOWING",
                                    " ROWS UNBOUNDED PRECEDING",
                                    " RANGE BETWEEN UNBOUNDED PRECEDING AND CURRENT ROW",
                                    " GROUPS BETWEEN CURRENT ROW AND UNBOUNDED FOLLOWING"};
    const std::string order = All(t);
    std::string over = "(";
    if (Pick(2)) over += "PARTITION BY " + Col(t) + " ";
    over += "ORDER BY " + order + std::string(kFrames[Pick(5)]) + ")";
    return "SELECT " + order + ", " + kFuncs[Pick(14)] + " OVER " + over + " FROM " + t.name +
           " ORDER BY " + order + ", 1";
  }

  std::string Compound() {
    const Table& l = AnyTable();
    const Table& r = AnyTable();
    static const char* kOps[] = {"UNION", "UNION ALL", "INTERSECT", "EXCEPT"};
    return "SELECT " + Col(l) + " FROM " + l.name + " " + kOps[Pick(4)] + " SELECT " + Col(r) +
           " FROM " + r.name + " ORDER BY 1";
  }

  Param Value() {
    Param v;
    switch (Pick(9)) {
      case 0:
        break;
      case 1: {
        static const int64_t kInts[] = {0,         1,         -1,        42,
                                        INT64_MAX, INT64_MIN, 1LL << 53, -(1LL << 31)};
        v.kind = Param::kInt;
        v.i = kInts[Pick(8)];
        break;
      }
      case 2: {
        static const double kReals[] = {0.0, -0.0, 0.5, -1.5, 1e308, 5e-324, 1.0 / 3, 2.0};
        v.kind = Param::kReal;
        v.r = kReals[Pick(8)];
        break;
      }
      case 3:
        v.kind = Param::kText;
        v.bytes = std::string("a\0b", 3);  // a NUL inside
        break;
      case 4:
        v.kind = Param::kText;
        v.bytes = Pick(2) ? "" : Pick(2) ? " 12 " : "Ünïcödé 😀";
        break;
      case 5:
        v.kind = Param::kText;
        v.bytes =
            std::string(static_cast<size_t>(1 + Pick(40000)), static_cast<char>('a' + Pick(26)));
        break;
      case 6:
        v.kind = Param::kBlob;
        v.bytes = Pick(2) ? std::string() : std::string("\x00\xff\x10", 3);
        break;
      case 7:
        v.kind = Param::kBlob;
        v.bytes = std::string(static_cast<size_t>(Pick(20000)), '\x5a');
        break;
      default:
        v.kind = Param::kZeroBlob;
        v.i = Pick(5000);
        break;
    }
    return v;
  }

  // A statement with parameters: values cross the driver's bind path and
  // come back through its column reads.
  std::string Bound(Params& binds) {
    const Table& t = AnyTable();
    if (Pick(2) == 0) {
      // A value for each parameter the statement has: binding one more
      // fails alike on both sides and compares nothing.
      std::string ins = "INSERT OR REPLACE INTO " + t.name + " VALUES (";
      for (size_t c = 0; c < t.cols.size(); ++c) {
        if (c < 3) binds.push_back(Value());
        ins += (c > 0 ? ", " : "") + (c < 3 ? "?" + std::to_string(c + 1) : Literal());
      }
      return ins + ")";
    }
    for (int k = 0; k < 3; ++k) binds.push_back(Value());
    return "SELECT ?1, typeof(?2), length(?3), hex(substr(?3, 1, 8)), ?1 = ?2, ?2 || 'x', " +
           Col(t) + " < ?1 FROM " + t.name + " ORDER BY " + All(t) + " LIMIT 3";
  }

  std::string Change() {
    const Table& t = AnyTable();
    switch (Pick(3)) {
      case 0:
        return "UPDATE OR IGNORE " + t.name + " SET " + Col(t) + " = " + Expr(t) + " WHERE " +
               Pred(t);
      case 1:
        return "DELETE FROM " + t.name + " WHERE " + Pred(t);
      default: {
        std::string ins = "INSERT OR REPLACE INTO " + t.name + " VALUES (";
        for (size_t c = 0; c < t.cols.size(); ++c) ins += (c > 0 ? ", " : "") + Literal();
        return ins + ")";
      }
    }
  }

  std::mt19937_64 rng_;
  std::vector<Table> tables_;
};

static_assert(std::is_same_v<decltype(std::declval<Conn&>().Changes()), int64_t>);
static_assert(std::is_same_v<decltype(std::declval<Conn&>().TotalChanges()), int64_t>);

// Counts of changed rows past what 16 bits hold, each statement's and the
// connection's total, against native SQLite's and the engine's own SQL
// functions. (Past 2^31, where a 32-bit count would go wrong, a test would
// have to change two billion rows: the types above are what can be checked
// of that.)
TEST(DifferentialChanges, LargeCountsMatchNativeSQLite) {
  auto c = OpenMemory();
  ASSERT_NE(c, nullptr);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  const char* steps[] = {
      "CREATE TABLE t(x INTEGER PRIMARY KEY, y)",
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000000)"
      " INSERT INTO t SELECT i, i FROM n",
      "UPDATE t SET y = y + 1 WHERE x % 2 = 0",
      "DELETE FROM t WHERE x > 300000",
  };
  const int64_t counts[] = {0, 2000000, 1000000, 1700000};
  int64_t total = 0;
  for (size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(steps[i]);
    ASSERT_TRUE(c->Exec(steps[i]).ok());
    ASSERT_EQ(sqlite3_exec(db, steps[i], nullptr, nullptr, nullptr), SQLITE_OK);
    total += counts[i];
    EXPECT_EQ(c->Changes(), counts[i]);
    EXPECT_EQ(c->Changes(), sqlite3_changes64(db));
    EXPECT_EQ(c->TotalChanges(), total);
    EXPECT_EQ(c->TotalChanges(), sqlite3_total_changes64(db));
    EXPECT_EQ(QueryText(*c, "SELECT changes(), total_changes()"),
              std::to_string(counts[i]) + "|" + std::to_string(total) + "\n");
  }
  sqlite3_close(db);
}

// The engine compares short spans of bytes itself, a word at a time, and
// longer ones through the host (src/engine/glue/glue_string.c): blobs and
// text of every length across both ways, differing at every byte, in either
// direction and in the high bit, order as in native SQLite.
//
// For each length and each place of a difference (or none, at place =
// length), the comparisons of two blobs, two texts and a blob with its own
// prefix, one row each; ORDER BY sorts them too.
constexpr const char* kCompare = R"(
WITH RECURSIVE
  n(len) AS (SELECT 0 UNION ALL SELECT len + 1 FROM n WHERE len < 140),
  at(pos) AS (SELECT 0 UNION ALL SELECT pos + 1 FROM at WHERE pos < 140),
  pair(len, pos, a, b, s, t) AS (
    SELECT len, pos,
           CAST(zeroblob(pos) || iif(pos < len, x'80', x'') || zeroblob(max(len - pos - 1, 0))
                AS BLOB),
           CAST(zeroblob(pos) || iif(pos < len, x'7f', x'') || zeroblob(max(len - pos - 1, 0))
                AS BLOB),
           substr(printf('%0150d', 0), 1, pos) || iif(pos < len, 'b', '')
             || substr(printf('%0150d', 0), 1, max(len - pos - 1, 0)),
           substr(printf('%0150d', 0), 1, pos) || iif(pos < len, 'a', '')
             || substr(printf('%0150d', 0), 1, max(len - pos - 1, 0))
    FROM n JOIN at ON pos <= len)
SELECT len, pos, a < b, a = b, a > b, b < a, s < t, s = t, t < s,
       substr(a, 1, pos) < a, a < substr(a, 1, pos)
FROM pair ORDER BY a, s, len, pos)";

std::string NativeRows(const char* sql) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  std::string out;
  sqlite3_stmt* st = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, sql, -1, &st, nullptr), SQLITE_OK);
  while (sqlite3_step(st) == SQLITE_ROW) {
    for (int i = 0; i < sqlite3_column_count(st); ++i) {
      if (i > 0) out += '|';
      const unsigned char* text = sqlite3_column_text(st, i);
      if (text != nullptr) out += reinterpret_cast<const char*>(text);  // NULL as RowsText
    }
    out += '\n';
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

TEST(DifferentialCompare, SpansOfEveryLengthOrderAsInNativeSQLite) {
  auto c = OpenMemory();
  ASSERT_NE(c, nullptr);
  const std::string got = QueryText(*c, kCompare);
  EXPECT_EQ(got, NativeRows(kCompare));
  // 141 lengths, each with a row per place and one without a difference
  // (the texts of || are cast to blobs for a and b).
  EXPECT_EQ(std::count(got.begin(), got.end(), '\n'), 141 * 142 / 2);
  // Spot checks of the order itself: a difference in the high bit, at the
  // last byte of a span the host compares and of one the engine does.
  EXPECT_EQ(QueryText(*c, "SELECT x'0080' > x'007f', x'7f' < x'80', x'0000' > x'00'"), "1|1|1\n");
  EXPECT_EQ(QueryText(*c,
                      "SELECT CAST(zeroblob(99) || x'01' AS BLOB) > zeroblob(100), "
                      "CAST(zeroblob(9) || x'ff' AS BLOB) > CAST(zeroblob(9) || x'fe' AS BLOB)"),
            "1|1\n");
}

// Where both sides keep their databases: in memory, or in files of their
// own (orvak's through the operating-system VFS), which native SQLite then
// also reads from orvak's side.
class Differential : public ::testing::TestWithParam<bool> {
 protected:
  bool OnFiles() const { return GetParam(); }
  // On tmpfs where there is one: every change syncs, and what is compared
  // is what the files hold, not how fast the disk makes them durable.
  testing::TempDir dir_{std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : ""};
};

TEST_P(Differential, RandomSchemasDataAndQueriesMatchNativeSQLite) {
  const int first = EnvInt("ORVAK_DIFF_FIRST_SEED", 1);
  const int seeds = EnvInt("ORVAK_DIFF_SEEDS", 300);
  constexpr int kStatements = 60;
  int compared = 0, failed = 0, with_rows = 0;
  for (int seed = first; seed < first + seeds; ++seed) {
    Generator gen(static_cast<uint64_t>(seed));
    const std::string mine = dir_.File("orvak-" + std::to_string(seed) + ".db");
    const std::string theirs = dir_.File("native-" + std::to_string(seed) + ".db");
    auto c = OpenOrFail(OnFiles() ? mine : ":memory:");
    ASSERT_NE(c, nullptr);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(OnFiles() ? theirs.c_str() : ":memory:", &db), SQLITE_OK);
    std::string script;
    auto compare = [&](const std::string& sql, const Params& params = {}) {
      const std::string want = RunNative(db, sql, params);
      const std::string got = RunOrvak(*c, sql, params);
      ++compared;
      failed += want.starts_with("error") || want.starts_with("bind error");
      with_rows += !want.empty() && !want.starts_with("error") && !want.starts_with("bind error");
      // The counts of changed rows cross the driver as 64-bit values, from
      // the engine's 64-bit counters.
      if (c->Changes() != sqlite3_changes64(db) ||
          c->TotalChanges() != sqlite3_total_changes64(db)) {
        ADD_FAILURE() << "seed " << seed << ": statement " << sql << "\nchanges " << c->Changes()
                      << " and " << c->TotalChanges() << " in all, native " << sqlite3_changes64(db)
                      << " and " << sqlite3_total_changes64(db);
        return false;
      }
      if (got != want) {
        ADD_FAILURE() << "seed " << seed << "\n"
                      << script << "statement: " << sql << "\n(" << params.size()
                      << " parameters)\norvak:  " << got.substr(0, 2000)
                      << "\nnative: " << want.substr(0, 2000);
      }
      return got == want;
    };
    bool same = true;
    for (const std::string& sql : gen.Schema()) {
      same = compare(sql) && same;
      script += sql + ";\n";
    }
    for (int i = 0; i < kStatements && same; ++i) {
      Params binds;
      const std::string sql = gen.Statement(binds);
      same = compare(sql, binds);
      if (sql.starts_with("UPDATE") || sql.starts_with("DELETE") || sql.starts_with("INSERT")) {
        script += sql + ";\n";
        for (const std::string& dump : gen.Dumps()) same = compare(dump) && same;
      }
    }
    sqlite3_close(db);
    ASSERT_TRUE(same) << "seed " << seed;
    if (OnFiles()) {
      // orvak's file, read by native SQLite, is the database native SQLite
      // made of its own.
      ASSERT_TRUE(c->Close().ok());
      sqlite3* again = nullptr;
      ASSERT_EQ(sqlite3_open(theirs.c_str(), &db), SQLITE_OK);
      ASSERT_EQ(sqlite3_open(mine.c_str(), &again), SQLITE_OK);
      EXPECT_EQ(RunNative(again, "PRAGMA integrity_check"), "t'ok'|\n") << "seed " << seed;
      for (const std::string& dump : gen.Dumps()) {
        EXPECT_EQ(RunNative(again, dump), RunNative(db, dump)) << "seed " << seed << ": " << dump;
      }
      sqlite3_close(again);
      sqlite3_close(db);
      if (HasFailure()) return;
    }
  }
  RecordProperty("statements", compared);
  RecordProperty("with_rows", with_rows);
  RecordProperty("failing", failed);
  std::printf("seeds %d..%d: %d statements compared, %d with rows, %d failing in both\n", first,
              first + seeds - 1, compared, with_rows, failed);
  // A generator whose statements mostly fail, or return nothing, compares
  // little: at least two in five give rows, and at most one in fifty fails
  // (only values out of range, such as an integer overflow, should).
  EXPECT_GE(with_rows * 5, compared * 2) << with_rows << " of " << compared << " with rows";
  EXPECT_LE(failed * 50, compared) << failed << " of " << compared << " failing in both";
}

INSTANTIATE_TEST_SUITE_P(Storage, Differential, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) {
                           return p.param ? "Files" : "Memory";
                         });

}  // namespace
}  // namespace orvak
