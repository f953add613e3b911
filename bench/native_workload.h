// orvakvfs-bench's workload through SQLite's C API, for every native peer of
// the comparisons: the same amalgamation compiled natively (vfs_bench,
// sealed_bench), SQLCipher and SQLite3 Multiple Ciphers (their runner). Each
// is compiled against its own sqlite3.h (the one on its include path); only
// calls that SQLCipher's SQLite 3.15 already has are used.
#ifndef ORVAK_BENCH_NATIVE_WORKLOAD_H_
#define ORVAK_BENCH_NATIVE_WORKLOAD_H_

#include <chrono>
#include <string_view>

#include "bench_util.h"
#include "sqlite3.h"

namespace orvak::bench {

// Loads rows rows in one transaction: rows per second, or -1 when a
// statement failed (sqlite3_errmsg tells why).
inline double InsertRows(sqlite3* db, int rows) {
  const auto start = std::chrono::steady_clock::now();
  if (sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) return -1;
  sqlite3_stmt* ins = nullptr;
  if (sqlite3_prepare_v2(db, bench_cmd::kInsert.data(), -1, &ins, nullptr) != SQLITE_OK) return -1;
  char email[32];
  for (int i = 0; i < rows; ++i) {
    const std::string_view e = bench_cmd::Email(email, i);
    sqlite3_bind_text(ins, 1, e.data(), static_cast<int>(e.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(ins, 2, bench_cmd::kBody.data(), static_cast<int>(bench_cmd::kBody.size()),
                      SQLITE_STATIC);
    if (sqlite3_step(ins) != SQLITE_DONE) {
      sqlite3_finalize(ins);
      return -1;
    }
    sqlite3_reset(ins);
  }
  sqlite3_finalize(ins);
  if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) return -1;
  return rows / Seconds(start);
}

// selects point selects by primary key over a table of rows rows, with the
// command's keys: selects per second, or -1 when one failed.
inline double PointSelects(sqlite3* db, int rows, int selects) {
  const auto start = std::chrono::steady_clock::now();
  sqlite3_stmt* sel = nullptr;
  if (sqlite3_prepare_v2(db, bench_cmd::kSelect.data(), -1, &sel, nullptr) != SQLITE_OK) return -1;
  for (int i = 0; i < selects; ++i) {
    sqlite3_bind_int(sel, 1, Key(i, rows));
    if (sqlite3_step(sel) != SQLITE_ROW) {
      sqlite3_finalize(sel);
      return -1;
    }
    sqlite3_reset(sel);
  }
  sqlite3_finalize(sel);
  return selects / Seconds(start);
}

// Whether the table holds rows rows.
inline bool HoldsRows(sqlite3* db, int rows) {
  sqlite3_stmt* count = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT count(*) FROM t", -1, &count, nullptr) != SQLITE_OK)
    return false;
  const bool ok = sqlite3_step(count) == SQLITE_ROW && sqlite3_column_int64(count, 0) == rows;
  sqlite3_finalize(count);
  return ok;
}

}  // namespace orvak::bench

#endif  // ORVAK_BENCH_NATIVE_WORKLOAD_H_
