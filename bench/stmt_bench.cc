// Statement overhead of orvak against the same SQLite amalgamation compiled
// natively, interleaved over rounds in one run, on ":memory:":
//   (a) one statement prepared once, then bind (an integer and a text), step
//       and reset in a loop;
//   (b) every column (integer, double, text, blob) of every row of a
//       20000-row table, text and blobs read as views.
// Each round runs the two sides in a shuffled order. Prints the median rates
// and the ratio of orvak to native. "loop N" runs only orvak's loop (a) N
// times, for profilers.
//
//   stmt_bench [rounds]
//   stmt_bench loop N
#include <cstdlib>
#include <cstring>
#include <random>

#include "bench_util.h"
#include "orvak/conn.h"
#include "sqlite3.h"
#include "stmt_workload_cpp.h"

namespace {

using orvak::bench::stmt::Die;
using orvak::bench::stmt::OrvakLoop;
using orvak::bench::stmt::OrvakRun;

std::vector<double> NativeRun() {
  return orvak::bench::stmt::SqliteRun(SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, "native");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 && std::strcmp(argv[1], "loop") == 0) {
    auto conn = orvak::Conn::Open(":memory:");
    if (!conn) Die("open", conn.error().Text());
    std::printf("%.0f bind+step+reset/s\n", OrvakLoop(**conn, std::max(1, std::atoi(argv[2]))));
    (void)(*conn)->Close();
    return 0;
  }
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 31;
  orvak::bench::Series native{"native sqlite3 (same amalgamation)", {}};
  orvak::bench::Series orvak{"orvak (wasm2c engine)", {}};
  std::mt19937 rng(17);
  for (int r = 0; r < rounds; ++r) {
    if (rng() % 2 == 0) {
      native.Add(NativeRun());
      orvak.Add(OrvakRun());
    } else {
      orvak.Add(OrvakRun());
      native.Add(NativeRun());
    }
  }
  std::printf(
      "statement overhead, %d interleaved rounds in shuffled order, median rates per second\n",
      rounds);
  orvak::bench::PrintNativeBuild();
  orvak::bench::PrintTable({"bind+step+reset", "rows read"}, {native, orvak});
  return 0;
}
