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
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "sqlite3.h"
#ifndef ORVAK_CAPI_BENCH_NATIVE
#include "bench_util.h"
#include "orvak/conn.h"
#endif

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

constexpr int kLoops = 200000;
constexpr int kTableRows = 20000;
constexpr const char* kLoopSQL = "SELECT ?1 + 1, ?2";
constexpr const char* kLoopText = "abcdefghijklmnop";
constexpr const char* kTable = "CREATE TABLE r(i INTEGER, f REAL, t TEXT, b BLOB)";
constexpr const char* kFill =
    "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 20000) "
    "INSERT INTO r SELECT x, x * 0.5, printf('row %08d text', x), randomblob(16) FROM n";
constexpr const char* kScan = "SELECT i, f, t, b FROM r";

volatile uint64_t sink;

[[noreturn]] void Die(const char* what, const std::string& why) {
  std::fprintf(stderr, "%s: %s\n", what, why.c_str());
  std::exit(1);
}

// The workload through the C API, opened with flags.
std::vector<double> CRun(int flags) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(":memory:", &db, flags, nullptr) != SQLITE_OK) Die("open", "C API");
  if (sqlite3_exec(db, kTable, nullptr, nullptr, nullptr) != SQLITE_OK ||
      sqlite3_exec(db, kFill, nullptr, nullptr, nullptr) != SQLITE_OK)
    Die("fill", sqlite3_errmsg(db));

  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v3(db, kLoopSQL, -1, 0, &s, nullptr);
  const int text_len = static_cast<int>(std::strlen(kLoopText));
  auto start = Clock::now();
  for (int i = 0; i < kLoops; ++i) {
    sqlite3_bind_int64(s, 1, i);
    sqlite3_bind_text(s, 2, kLoopText, text_len, SQLITE_TRANSIENT);
    sqlite3_step(s);
    sqlite3_reset(s);
  }
  const double loops = kLoops / Seconds(start);
  sqlite3_finalize(s);

  sqlite3_stmt* q = nullptr;
  sqlite3_prepare_v3(db, kScan, -1, 0, &q, nullptr);
  uint64_t acc = 0;
  int rows = 0;
  start = Clock::now();
  while (sqlite3_step(q) == SQLITE_ROW) {
    acc += static_cast<uint64_t>(sqlite3_column_int64(q, 0));
    acc += static_cast<uint64_t>(sqlite3_column_double(q, 1));
    const unsigned char* t = sqlite3_column_text(q, 2);
    acc += t != nullptr ? static_cast<uint64_t>(sqlite3_column_bytes(q, 2)) : 0;
    const void* b = sqlite3_column_blob(q, 3);
    acc += b != nullptr ? static_cast<uint64_t>(sqlite3_column_bytes(q, 3)) : 0;
    ++rows;
  }
  const double scanned = rows / Seconds(start);
  if (rows != kTableRows) Die("scan", "wrong row count");
  sink = acc;
  sqlite3_finalize(q);
  sqlite3_close(db);
  return {loops, scanned};
}

#ifndef ORVAK_CAPI_BENCH_NATIVE

// The same workload through orvak's C++ API (as stmt_bench runs it).
std::vector<double> CppRun() {
  auto conn = orvak::Conn::Open(":memory:");
  if (!conn) Die("open", conn.error().Text());
  orvak::Conn& c = **conn;
  if (orvak::Error err = c.Exec(kTable)) Die("create", err.Text());
  if (orvak::Error err = c.Exec(kFill)) Die("fill", err.Text());
  auto loop = c.Prepare(kLoopSQL);
  if (!loop) Die("prepare", loop.error().Text());
  orvak::Stmt& s = *loop->stmt;
  auto start = Clock::now();
  for (int i = 0; i < kLoops; ++i) {
    (void)s.BindInt64(1, i);
    (void)s.BindText(2, kLoopText);
    s.Step();
    (void)s.Reset();
  }
  const double loops = kLoops / Seconds(start);
  (void)s.Close();

  auto scan = c.Prepare(kScan);
  if (!scan) Die("prepare", scan.error().Text());
  orvak::Stmt& q = *scan->stmt;
  uint64_t acc = 0;
  int rows = 0;
  start = Clock::now();
  while (q.Step()) {
    acc += static_cast<uint64_t>(q.ColumnInt64(0));
    acc += static_cast<uint64_t>(q.ColumnDouble(1));
    acc += q.ColumnRawText(2).size();
    acc += q.ColumnRawBlob(3).size();
    ++rows;
  }
  const double scanned = rows / Seconds(start);
  if (rows != kTableRows) Die("scan", "wrong row count");
  sink = acc;
  (void)q.Close();
  (void)c.Close();
  return {loops, scanned};
}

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
