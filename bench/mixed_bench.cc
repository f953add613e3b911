// A broad mixed workload through orvak and through the same amalgamation
// compiled natively, interleaved over rounds in one run (the order of the two
// alternates): inserts with and without indexes (into three indexes in
// random order, more than the page cache holds), indexed and unindexed
// selects, a join, updates, deletes, sorts, CREATE INDEX, a recursive CTE,
// JSON, VACUUM, and reading every column of 120-column rows through the
// driver's column calls. Every step's result is checked identical to
// native's. Prints the median time of each step and of the whole, and the
// ratio of orvak's time to native's (lower is better).
//
//   mixed_bench [rounds] [memory | wal | rollback | sealed-wal | sealed-rollback]
//               [directory]
// memory (the default) runs on ":memory:"; wal and rollback on a file in the
// directory (default /dev/shm), in WAL mode with synchronous=NORMAL or with
// the rollback journal and SQLite's default synchronous=FULL, orvak's
// operating-system VFS against SQLite's unix VFS. sealed-wal and
// sealed-rollback run orvak twice instead, on the same kind of file, plain
// and sealed (orvak/sealvfs, a 32-byte key): the ratio is then the sealed
// run's time to the plain one's. Temporary tables and sorts go to temporary
// files then, sealed ones too.
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "bench_util.h"
#include "orvak/conn.h"
#include "orvak/sealvfs/sealvfs.h"
#include "sqlite3.h"

namespace {

using orvak::bench::Seconds;
using Clock = std::chrono::steady_clock;

// Includes the id column, so the generated columns number kWide - 1, c0 to c118.
constexpr int kWide = 120;  // columns of the wide table

std::string WideSchema() {
  std::string s = "CREATE TABLE wide(id INTEGER PRIMARY KEY";
  for (int i = 0; i < kWide - 1; ++i)
    s += ", c" + std::to_string(i) + (i % 3 ? " INTEGER" : " TEXT");
  return s + ")";
}

std::string WideFill() {
  std::string s =
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
      "INSERT INTO wide SELECT i";
  for (int i = 0; i < kWide - 1; ++i)
    s += i % 3 ? ", i * " + std::to_string(i + 1) : ", printf('v%d-" + std::to_string(i) + "', i)";
  return s + " FROM n";
}

// One step: a statement run inside the engine, and a query whose single
// integer both systems must agree on. A step with rows = true is instead read
// row by row, every column, through the driver.
struct Step {
  // The check query runs after the clock has stopped; it stays empty for a step with rows set,
  // whose result is summed from the columns read.
  std::string name, sql, check;
  bool rows = false;
};

std::vector<Step> Steps() {
  const char* n =
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20000) ";
  return {
      {"insert",
       std::string(n) +
           "INSERT INTO plain SELECT i, i % 100, printf('name %06d', (i * 37) % 20011), i * 0.25"
           " FROM n",
       "SELECT count(*) + sum(g) FROM plain"},
      {"insert 3 indexes",
       "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 40000) "
       "INSERT INTO three SELECT (i * 1103515245 + 12345) % 1000003, i,"
       " printf('%d text', (i * 7919) % 100003) FROM n",
       "SELECT count(*) + sum(a % 1000) FROM three"},
      {"insert indexed",
       std::string(n) +
           "INSERT INTO indexed SELECT i, i % 100, printf('name %06d', (i * 37) % 20011),"
           " i * 0.25 FROM n",
       "SELECT count(*) + sum(g) FROM indexed"},
      {"select unindexed",
       "CREATE TEMP TABLE s1 AS SELECT sum(x) AS v FROM plain WHERE name LIKE 'name 01%'",
       "SELECT v FROM s1"},
      {"select indexed",
       "CREATE TEMP TABLE s2 AS SELECT count(*) AS v FROM indexed"
       " WHERE name BETWEEN 'name 005' AND 'name 010'",
       "SELECT v FROM s2"},
      {"join",
       "CREATE TEMP TABLE s3 AS SELECT sum(a.x * b.g) AS v FROM plain a JOIN indexed b"
       " ON b.name = a.name WHERE a.g < 50",
       "SELECT v FROM s3"},
      {"update", "UPDATE indexed SET f = f * 2, name = name || 'u' WHERE g % 7 = 0",
       "SELECT count(*) * 1000 + sum(g) + sum(f) FROM indexed WHERE name LIKE '%u'"},
      {"delete", "DELETE FROM plain WHERE g % 5 = 1", "SELECT count(*) FROM plain"},
      {"sort",
       "CREATE TEMP TABLE s4 AS SELECT sum(rn * g) AS v FROM"
       " (SELECT g, row_number() OVER (ORDER BY name DESC, x) AS rn FROM indexed)",
       "SELECT v FROM s4"},
      {"create index", "CREATE INDEX plain_x ON plain(x, name)",
       "SELECT count(*) FROM plain INDEXED BY plain_x WHERE x > 1000"},
      {"except",
       "CREATE TEMP TABLE s5 AS SELECT count(*) AS v FROM"
       " (SELECT name FROM indexed EXCEPT SELECT name FROM plain)",
       "SELECT v FROM s5"},
      {"cte",
       "CREATE TEMP TABLE s6 AS WITH RECURSIVE c(i, f) AS (SELECT 1, 1 UNION ALL"
       " SELECT i + 1, (f * 31 + i) % 1000003 FROM c WHERE i < 50000) SELECT sum(f) AS v FROM c",
       "SELECT v FROM s6"},
      {"json",
       "CREATE TEMP TABLE s7 AS SELECT sum(json_extract(j, '$.a') + json_array_length(j, '$.b'))"
       " AS v FROM (SELECT json_object('a', x, 'b', json_array(g, name, 1)) AS j FROM indexed)",
       "SELECT v FROM s7"},
      {"vacuum", "VACUUM", "SELECT count(*) FROM indexed"},
      {"wide rows", "SELECT * FROM wide", "", true},
  };
}

constexpr const char* kSchema =
    "CREATE TABLE plain(x INTEGER, g INTEGER, name TEXT, f REAL);"
    "CREATE TABLE indexed(x INTEGER PRIMARY KEY, g INTEGER, name TEXT, f REAL);"
    "CREATE INDEX indexed_name ON indexed(name); CREATE INDEX indexed_g ON indexed(g, f);"
    "CREATE TABLE three(a INTEGER, b INTEGER, c TEXT);"
    "CREATE INDEX three_a ON three(a); CREATE INDEX three_b ON three(b);"
    "CREATE INDEX three_c ON three(c);";

[[noreturn]] void Die(const char* who, const std::string& why) {
  std::fprintf(stderr, "%s: %s\n", who, why.c_str());
  std::exit(1);
}

// Where a run keeps its database: ":memory:", or a file of its own (one for
// each run), removed with its journal before and after the run. orvak opens
// it as uri when that is set.
struct Place {
  std::string db;
  std::string setup;  // run before the schema
  std::string uri;
};

void Remove(const std::string& db) {
  if (db == ":memory:") return;
  for (const char* suffix : {"", "-journal", "-wal", "-shm", "-journal-sealed", "-wal-sealed"}) {
    std::error_code ec;
    std::filesystem::remove(db + suffix, ec);
  }
}

std::vector<double> OrvakRun(const Place& place, const std::vector<Step>& steps,
                             std::vector<int64_t>& results) {
  Remove(place.db);
  auto opened = orvak::Conn::Open(place.uri.empty() ? place.db : place.uri);
  if (!opened) Die("orvak", opened.error().Text());
  orvak::Conn& c = **opened;
  for (const std::string& sql : {place.setup, std::string(kSchema), WideSchema(), WideFill()})
    if (orvak::Error e = c.Exec(sql)) Die("orvak", e.Text());
  std::vector<double> times;
  for (const Step& st : steps) {
    const auto start = Clock::now();
    int64_t result = 0;
    if (st.rows) {
      auto p = c.Prepare(st.sql);
      if (!p || !p->stmt) Die("orvak", st.sql);
      orvak::Stmt& s = *p->stmt;
      while (s.Step()) {
        for (int i = 0; i < kWide; ++i) {
          if (i % 3 == 1)
            result += static_cast<int64_t>(s.ColumnRawText(i).size());
          else
            result += s.ColumnInt64(i);
        }
      }
      if (s.Err()) Die("orvak", s.Err().Text());
    } else if (orvak::Error e = c.Exec(st.sql)) {
      Die("orvak", e.Text());
    }
    times.push_back(Seconds(start));
    if (!st.rows) {
      auto p = c.Prepare(st.check);
      if (!p || !p->stmt || !p->stmt->Step()) Die("orvak", st.check);
      result = p->stmt->ColumnInt64(0);
    }
    results.push_back(result);
  }
  if (orvak::Error e = c.Close()) Die("orvak", e.Text());
  Remove(place.db);
  return times;
}

std::vector<double> NativeRun(const Place& place, const std::vector<Step>& steps,
                              std::vector<int64_t>& results) {
  Remove(place.db);
  sqlite3* db = nullptr;
  if (sqlite3_open(place.db.c_str(), &db) != SQLITE_OK) Die("native", sqlite3_errmsg(db));
  for (const std::string& sql : {place.setup, std::string(kSchema), WideSchema(), WideFill()})
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
      Die("native", sqlite3_errmsg(db));
  std::vector<double> times;
  for (const Step& st : steps) {
    const auto start = Clock::now();
    int64_t result = 0;
    if (st.rows) {
      sqlite3_stmt* s = nullptr;
      sqlite3_prepare_v2(db, st.sql.c_str(), -1, &s, nullptr);
      while (sqlite3_step(s) == SQLITE_ROW) {
        for (int i = 0; i < kWide; ++i) {
          if (i % 3 == 1) {
            (void)sqlite3_column_text(s, i);
            result += sqlite3_column_bytes(s, i);
          } else {
            result += sqlite3_column_int64(s, i);
          }
        }
      }
      sqlite3_finalize(s);
    } else if (sqlite3_exec(db, st.sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
      Die("native", sqlite3_errmsg(db));
    }
    times.push_back(Seconds(start));
    if (!st.rows) {
      sqlite3_stmt* s = nullptr;
      if (sqlite3_prepare_v2(db, st.check.c_str(), -1, &s, nullptr) != SQLITE_OK ||
          sqlite3_step(s) != SQLITE_ROW)
        Die("native", st.check);
      result = sqlite3_column_int64(s, 0);
      sqlite3_finalize(s);
    }
    results.push_back(result);
  }
  sqlite3_close(db);
  Remove(place.db);
  return times;
}

using Run = std::function<std::vector<double>(std::vector<int64_t>&)>;

// The rounds of two runs, interleaved (the order of the two alternates),
// checked identical; the table of medians and ratios b / a.
void Compare(const char* label, int rounds, const std::vector<Step>& steps, const char* a_name,
             const char* b_name, const Run& a, const Run& b) {
  orvak::bench::Series as{a_name, {}}, bs{b_name, {}};
  for (int r = 0; r < rounds; ++r) {
    std::vector<int64_t> want, got;
    std::vector<double> at, bt;
    if (r % 2 == 0) {
      at = a(want);
      bt = b(got);
    } else {
      bt = b(got);
      at = a(want);
    }
    if (got != want)
      Die("mixed_bench", std::string(b_name) + "'s results differ from " + a_name + "'s in round " +
                             std::to_string(r));
    double atotal = 0, btotal = 0;
    for (size_t i = 0; i < at.size(); ++i) atotal += at[i], btotal += bt[i];
    at.push_back(atotal);
    bt.push_back(btotal);
    as.Add(at);
    bs.Add(bt);
  }
  std::printf(
      "%s, %d interleaved rounds, median milliseconds; results identical; ratio = %s / %s "
      "time\n",
      label, rounds, b_name, a_name);
  orvak::bench::PrintNativeBuild();
  std::printf("%-18s %10s %10s %7s\n", "step", a_name, b_name, "ratio");
  for (size_t i = 0; i <= steps.size(); ++i) {
    const double am = as.MedianOf(i) * 1e3, bm = bs.MedianOf(i) * 1e3;
    std::printf("%-18s %10.2f %10.2f %6.2fx\n", i < steps.size() ? steps[i].name.c_str() : "total",
                am, bm, bm / am);
  }
}

[[noreturn]] void Usage(const char* self) {
  std::fprintf(stderr,
               "usage: %s [rounds] [memory | wal | rollback | sealed-wal | sealed-rollback] "
               "[directory]\n",
               self);
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = orvak::bench::RoundsArgument(argc > 2 ? 2 : argc, argv, 31);
  const std::vector<Step> steps = Steps();
  std::string mode = argc > 2 ? argv[2] : "memory";
  const std::string dir = argc > 3 ? argv[3] : "/dev/shm";
  const std::string base = dir + "/mixed_bench-" + std::to_string(getpid());
  const bool sealed = mode.starts_with("sealed-");
  if (sealed) mode = mode.substr(7);
  std::string label, setup;
  if (mode == "memory" && !sealed) {
    label = ":memory:";
  } else if (mode == "wal") {
    label = "WAL file";
    setup = "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;";
  } else if (mode == "rollback") {
    label = "rollback-journal file";
    setup = "PRAGMA journal_mode=DELETE;";
  } else {
    Usage(argv[0]);
  }
  if (!sealed) {
    const Place orvak_place{mode == "memory" ? ":memory:" : base + "-orvak.db", setup, ""};
    const Place native_place{mode == "memory" ? ":memory:" : base + "-native.db", setup, ""};
    Compare(
        label.c_str(), rounds, steps, "native", "orvak",
        [&](auto& r) { return NativeRun(native_place, steps, r); },
        [&](auto& r) { return OrvakRun(orvak_place, steps, r); });
    return 0;
  }
  orvak::sealvfs::Register(
      "mixed-sealed", [](std::string_view) -> std::expected<orvak::sealvfs::Secret, orvak::Error> {
        std::array<uint8_t, orvak::sealvfs::Secret::kKeySize> key;
        key.fill(0x6d);
        return orvak::sealvfs::Secret::Key(key);
      });
  const Place plain{base + "-plain.db", setup, ""};
  const std::string sealed_db = base + "-sealed.db";
  const Place sealed_place{sealed_db, setup, "file:" + sealed_db + "?vfs=mixed-sealed"};
  label += " in " + dir;
  Compare(
      label.c_str(), rounds, steps, "plain", "sealed",
      [&](auto& r) { return OrvakRun(plain, steps, r); },
      [&](auto& r) { return OrvakRun(sealed_place, steps, r); });
  return 0;
}
