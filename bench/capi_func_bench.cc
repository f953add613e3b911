// User functions through SQLite's C API on orvak (sqlite3_create_function and
// its kin) against the same functions through orvak's C++ API, in one run: a
// scalar function called once per row and an aggregate stepped once per row
// over a table of integers, a scalar function that reads a text argument,
// and a built-in function for scale. func_bench compares the C++ API with
// native SQLite; this one tells what the C API adds. Rounds are interleaved,
// the two taking turns in a shuffled order; the table prints median rows per
// second and the C API's ratio to the C++ API.
//
//   capi_func_bench [rounds] [rows]
#include <cstdlib>
#include <memory>
#include <random>

#include "bench_util.h"
#include "func_workload.h"
#include "orvak/conn.h"
#include "orvak/sqlite3.h"

using orvak::bench::func::Die;
using orvak::bench::func::OrvakOpen;
using orvak::bench::func::OrvakRun;
using orvak::bench::func::SqliteOpen;
using orvak::bench::func::SqliteRun;

int main(int argc, char** argv) {
  const int rounds = orvak::bench::RoundsArgument(argc, argv, 31);
  const int rows = argc > 2 ? std::atoi(argv[2]) : 1000000;
  if (rows < 1) Die("rows must be a positive number");
  sqlite3* db = SqliteOpen(rows, "C API");
  std::unique_ptr<orvak::Conn> c = OrvakOpen(rows);
  orvak::bench::Series cpp{"orvak C++ API", {}}, capi{"orvak C API", {}};
  std::mt19937 rng(17);
  for (int r = 0; r < rounds; ++r) {
    if (rng() % 2 == 0) {
      cpp.Add(OrvakRun(*c, rows));
      capi.Add(SqliteRun(db, rows));
    } else {
      capi.Add(SqliteRun(db, rows));
      cpp.Add(OrvakRun(*c, rows));
    }
  }
  std::printf("rows per second over %d rows, median of %d rounds\n", rows, rounds);
  orvak::bench::PrintTable({"abs (built-in)", "scalar plus1", "aggregate", "text scalar"},
                           {cpp, capi});
  (void)c->Close();
  sqlite3_close(db);
  return 0;
}
