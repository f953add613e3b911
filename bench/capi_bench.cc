// SQLite's C API on orvak against orvak's C++ API and native SQLite, on
// stmt_bench's workload, on ":memory:":
//   (a) one statement prepared once, then bind (an integer and a text), step
//       and reset in a loop;
//   (b) every column (integer, double, text, blob) of every row of a
//       20000-row table.
// The C API side is the same source as the native side: this file, built a
// second time against the native amalgamation as capi_bench_native, which
// runs one round and prints its rates (its sqlite3_* names are the C API's,
// so it is a program of its own). Each round runs the sides in a shuffled
// order; the table shows median rates and ratios to native SQLite.
//
// "side NAME" runs one side once (cpp, capi, capi-nomutex), for callgrind,
// whose instruction counts are steadier than time on a busy machine.
//
//   capi_bench [rounds]
//   capi_bench side cpp|capi|capi-nomutex
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "sqlite3.h"
#include "stmt_workload.h"
#ifndef ORVAK_CAPI_BENCH_NATIVE
#include "bench_util.h"
#include "orvak/conn.h"
#include "stmt_workload_cpp.h"
#endif

namespace {

using orvak::bench::stmt::Die;

// The workload through the C API, opened with flags.
std::vector<double> CRun(int flags) { return orvak::bench::stmt::SqliteRun(flags, "C API"); }

#ifndef ORVAK_CAPI_BENCH_NATIVE

// The same workload through orvak's C++ API (as stmt_bench runs it).
std::vector<double> CppRun() { return orvak::bench::stmt::OrvakRun(); }

std::vector<double> NativeRun() {
  std::FILE* p = popen(ORVAK_CAPI_BENCH_NATIVE_RUNNER, "r");
  if (p == nullptr) Die("native", "cannot run " ORVAK_CAPI_BENCH_NATIVE_RUNNER);
  double loops = 0, scanned = 0;
  const bool read = std::fscanf(p, "%lf %lf", &loops, &scanned) == 2;
  if (pclose(p) != 0 || !read) Die("native", "runner failed");
  return {loops, scanned};
}

#endif

}  // namespace

int main(int argc, char** argv) {
#ifdef ORVAK_CAPI_BENCH_NATIVE
  (void)argc;
  (void)argv;
  const std::vector<double> r = CRun(SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  std::printf("%.0f %.0f\n", r[0], r[1]);
#else
  const int rw = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
  if (argc == 3 && std::strcmp(argv[1], "side") == 0) {
    const std::string side = argv[2];
    std::vector<double> r;
    if (side == "cpp") {
      r = CppRun();
    } else if (side == "capi") {
      r = CRun(rw);
    } else if (side == "capi-nomutex") {
      r = CRun(rw | SQLITE_OPEN_NOMUTEX);
    } else {
      Die("side", "cpp, capi or capi-nomutex");
    }
    std::printf("%.0f %.0f\n", r[0], r[1]);
    return 0;
  }
  const int rounds = orvak::bench::RoundsArgument(argc, argv, 31);
  orvak::bench::Series native{"native sqlite3 (same amalgamation)", {}};
  orvak::bench::Series cpp{"orvak C++ API", {}};
  orvak::bench::Series capi{"orvak C API (serialized)", {}};
  orvak::bench::Series capi_nomutex{"orvak C API (SQLITE_OPEN_NOMUTEX)", {}};
  std::mt19937 rng(17);
  for (int r = 0; r < rounds; ++r) {
    int order[] = {0, 1, 2, 3};
    std::shuffle(std::begin(order), std::end(order), rng);
    for (int side : order) {
      switch (side) {
        case 0:
          native.Add(NativeRun());
          break;
        case 1:
          cpp.Add(CppRun());
          break;
        case 2:
          capi.Add(CRun(rw));
          break;
        default:
          capi_nomutex.Add(CRun(rw | SQLITE_OPEN_NOMUTEX));
      }
    }
  }
  std::printf("C API overhead, %d interleaved rounds in shuffled order, median rates per second\n",
              rounds);
  orvak::bench::PrintTable({"bind+step+reset", "rows read"}, {native, cpp, capi, capi_nomutex});
  std::printf("C API / C++ API: serialized %.3f %.3f, NOMUTEX %.3f %.3f\n",
              capi.MedianOf(0) / cpp.MedianOf(0), capi.MedianOf(1) / cpp.MedianOf(1),
              capi_nomutex.MedianOf(0) / cpp.MedianOf(0),
              capi_nomutex.MedianOf(1) / cpp.MedianOf(1));
#endif
  return 0;
}
