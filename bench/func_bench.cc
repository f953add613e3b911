// User functions through orvak and through the same SQLite amalgamation
// compiled natively, in one run: a scalar function called once per row and an
// aggregate stepped once per row over a table of 1000000 integers, a scalar
// function that reads a text argument, plus the same scan with a built-in
// function for scale. Rounds are interleaved, the two taking turns in a
// shuffled order; the table prints median rows per second and orvak's ratio
// to native.
//
//   func_bench [rounds]
#include <memory>
#include <random>

#include "bench_util.h"
#include "func_workload.h"
#include "orvak/conn.h"
#include "sqlite3.h"

using orvak::bench::func::OrvakOpen;
using orvak::bench::func::OrvakRun;
using orvak::bench::func::SqliteOpen;
using orvak::bench::func::SqliteRun;

constexpr int kRows = 1000000;

int main(int argc, char** argv) {
  const int rounds = orvak::bench::RoundsArgument(argc, argv, 31);
  sqlite3* db = SqliteOpen(kRows, "native");
  std::unique_ptr<orvak::Conn> c = OrvakOpen(kRows);
  orvak::bench::Series native{"native sqlite3", {}}, orvak{"orvak", {}};
  std::mt19937 rng(17);
  for (int r = 0; r < rounds; ++r) {
    if (rng() % 2 == 0) {
      native.Add(SqliteRun(db, kRows));
      orvak.Add(OrvakRun(*c, kRows));
    } else {
      orvak.Add(OrvakRun(*c, kRows));
      native.Add(SqliteRun(db, kRows));
    }
  }
  std::printf("rows per second over %d rows, median of %d rounds\n", kRows, rounds);
  orvak::bench::PrintNativeBuild();
  orvak::bench::PrintTable({"abs (built-in)", "scalar plus1", "aggregate", "text scalar"},
                           {native, orvak});
  (void)c->Close();
  sqlite3_close(db);
  return 0;
}
