// Text keys: the engine's string primitives (memcmp, strlen) at work. Each
// phase is one SQL statement run inside the engine on ":memory:", through
// orvak and through the same amalgamation compiled natively, interleaved
// over rounds in one run; every phase's result is checked identical.
//
//   text_bench [rounds]
//
// Phases: inserts into a text primary key, point lookups by text key (a
// join probing the key once per row), a sort of text values, and CREATE
// INDEX on a text column.
#include <cstdlib>

#include "bench_util.h"
#include "orvak/conn.h"
#include "sqlite3.h"

namespace {

using orvak::bench::Seconds;
using Clock = std::chrono::steady_clock;

constexpr const char* kSchema =
    "CREATE TABLE k(key TEXT PRIMARY KEY, v INTEGER, note TEXT) WITHOUT ROWID;"
    "CREATE TABLE n(i INTEGER PRIMARY KEY);"
    "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 20000)"
    " INSERT INTO n SELECT i FROM c;";

// Each phase ends in one integer that both systems must agree on.
struct Phase {
  const char* name;
  const char* sql;    // the timed statement
  const char* check;  // its result
};
constexpr Phase kPhases[] = {
    {"insert text key/s",
     "INSERT INTO k SELECT printf('customer-%08d@example.org', (i * 7919) % 1000003), i,"
     " printf('note %d for the customer of row %d', i % 97, i) FROM n",
     "SELECT count(*) + sum(v) FROM k"},
    {"select text key/s",
     "CREATE TEMP TABLE hits AS SELECT sum(k.v) AS s FROM n JOIN k"
     " ON k.key = printf('customer-%08d@example.org', (n.i * 7919) % 1000003)",
     "SELECT s FROM hits"},
    {"sort text rows/s",
     "CREATE TEMP TABLE sorted AS SELECT sum(rn * (v % 1000)) AS s FROM"
     " (SELECT v, row_number() OVER (ORDER BY note, key) AS rn FROM k)",
     "SELECT s FROM sorted"},
    {"create index rows/s", "CREATE INDEX k_note ON k(note, v)",
     "SELECT count(*) FROM k INDEXED BY k_note WHERE note >= 'note 5'"},
};
constexpr int kPhaseRows = 20000;

int64_t OrvakOne(orvak::Conn& c, const char* sql) {
  auto p = c.Prepare(sql);
  if (!p || !p->stmt || !p->stmt->Step()) {
    std::fprintf(stderr, "orvak: %s failed\n", sql);
    std::exit(1);
  }
  return p->stmt->ColumnInt64(0);
}

int64_t NativeOne(sqlite3* db, const char* sql) {
  sqlite3_stmt* s = nullptr;
  int64_t v = -1;
  if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW)
    v = sqlite3_column_int64(s, 0);
  sqlite3_finalize(s);
  return v;
}

std::vector<double> OrvakRun(std::vector<int64_t>& results) {
  auto conn = orvak::Conn::Open(":memory:");
  orvak::Conn& c = **conn;
  if (orvak::Error e = c.Exec(kSchema)) {
    std::fprintf(stderr, "orvak: %s\n", e.Text().c_str());
    std::exit(1);
  }
  std::vector<double> rates;
  for (const Phase& p : kPhases) {
    const auto start = Clock::now();
    if (orvak::Error e = c.Exec(p.sql)) {
      std::fprintf(stderr, "orvak: %s\n", e.Text().c_str());
      std::exit(1);
    }
    rates.push_back(kPhaseRows / Seconds(start));
    results.push_back(OrvakOne(c, p.check));
  }
  (void)c.Close();
  return rates;
}

std::vector<double> NativeRun(std::vector<int64_t>& results) {
  sqlite3* db = nullptr;
  sqlite3_open(":memory:", &db);
  sqlite3_exec(db, kSchema, nullptr, nullptr, nullptr);
  std::vector<double> rates;
  for (const Phase& p : kPhases) {
    const auto start = Clock::now();
    if (sqlite3_exec(db, p.sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
      std::fprintf(stderr, "native: %s\n", sqlite3_errmsg(db));
      std::exit(1);
    }
    rates.push_back(kPhaseRows / Seconds(start));
    results.push_back(NativeOne(db, p.check));
  }
  sqlite3_close(db);
  return rates;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = orvak::bench::RoundsArgument(argc, argv, 31);
  orvak::bench::Series native{"native sqlite3 (:memory:)", {}}, orvak{"orvak (:memory:)", {}};
  for (int r = 0; r < rounds; ++r) {
    std::vector<int64_t> want, got;
    // Alternate which system runs first, so neither always meets a warm cache.
    if (r % 2 == 0) {
      native.Add(NativeRun(want));
      orvak.Add(OrvakRun(got));
    } else {
      orvak.Add(OrvakRun(got));
      native.Add(NativeRun(want));
    }
    if (got != want) {
      std::fprintf(stderr, "round %d: orvak's results differ from native's\n", r);
      return 1;
    }
  }
  std::printf("%d interleaved rounds, medians; results identical\n", rounds);
  orvak::bench::PrintNativeBuild();
  std::vector<std::string> headers;
  for (const Phase& p : kPhases) headers.emplace_back(p.name);
  orvak::bench::PrintTable(headers, {native, orvak});
  return 0;
}
