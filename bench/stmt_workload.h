// stmt_bench's workload, on ":memory:", through SQLite's C API: that of the
// native library or orvak's, whichever sqlite3.h the program is built on
// (capi_bench builds it both ways). Needs nothing but sqlite3.h, as
// capi_bench_native sees nothing else; the C++ API's run is in
// stmt_workload_cpp.h.
//   (a) one statement prepared once, then bind (an integer and a text), step
//       and reset in a loop;
//   (b) every column (integer, double, text, blob) of every row of a
//       20000-row table.
#ifndef ORVAK_BENCH_STMT_WORKLOAD_H_
#define ORVAK_BENCH_STMT_WORKLOAD_H_

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "sqlite3.h"

namespace orvak::bench::stmt {

using Clock = std::chrono::steady_clock;

inline constexpr int kLoops = 200000;
inline constexpr int kTableRows = 20000;
inline constexpr const char* kLoopSQL = "SELECT ?1 + 1, ?2";
inline constexpr const char* kLoopText = "abcdefghijklmnop";
inline constexpr const char* kTable = "CREATE TABLE r(i INTEGER, f REAL, t TEXT, b BLOB)";
inline constexpr const char* kFill =
    "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 20000) "
    "INSERT INTO r SELECT x, x * 0.5, printf('row %08d text', x), randomblob(16) FROM n";
inline constexpr const char* kScan = "SELECT i, f, t, b FROM r";

// Keeps the reads from being optimised away.
inline volatile uint64_t sink;

[[noreturn]] inline void Die(const char* what, const std::string& why) {
  std::fprintf(stderr, "%s: %s\n", what, why.c_str());
  std::exit(1);
}

// n per second since start.
inline double Rate(int n, Clock::time_point start) {
  return n / std::chrono::duration<double>(Clock::now() - start).count();
}

// The workload on a database opened with flags: the rates of (a) and (b).
// side names the library in messages.
inline std::vector<double> SqliteRun(int flags, const char* side) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(":memory:", &db, flags, nullptr) != SQLITE_OK) Die("open", side);
  if (sqlite3_exec(db, kTable, nullptr, nullptr, nullptr) != SQLITE_OK ||
      sqlite3_exec(db, kFill, nullptr, nullptr, nullptr) != SQLITE_OK)
    Die("fill", sqlite3_errmsg(db));

  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v3(db, kLoopSQL, -1, 0, &s, nullptr);
  const int text_len = static_cast<int>(std::strlen(kLoopText));
  auto start = Clock::now();
  for (int i = 0; i < kLoops; ++i) {
    sqlite3_bind_int64(s, 1, i);
    // A copy, as orvak makes one into engine memory.
    sqlite3_bind_text(s, 2, kLoopText, text_len, SQLITE_TRANSIENT);
    sqlite3_step(s);
    sqlite3_reset(s);
  }
  const double loops = Rate(kLoops, start);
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
  const double scanned = Rate(rows, start);
  if (rows != kTableRows) Die("scan", std::string("wrong row count (") + side + ")");
  sink = acc;
  sqlite3_finalize(q);
  sqlite3_close(db);
  return {loops, scanned};
}

}  // namespace orvak::bench::stmt

#endif  // ORVAK_BENCH_STMT_WORKLOAD_H_
