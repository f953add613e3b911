// func_bench's workload: user functions over a table of rows integers on
// ":memory:", a scalar function called once per row and an aggregate stepped
// once per row, a scalar function that reads a text argument, plus the same
// scan with a built-in function for scale. The same functions through
// orvak's C++ API and through SQLite's C API (that of the native library or
// orvak's, whichever sqlite3.h the program is built on): func_bench runs the
// first against native SQLite, capi_func_bench against orvak's C API.
#ifndef ORVAK_BENCH_FUNC_WORKLOAD_H_
#define ORVAK_BENCH_FUNC_WORKLOAD_H_

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "bench_util.h"
#include "orvak/conn.h"
#include "sqlite3.h"

namespace orvak::bench::func {

using Clock = std::chrono::steady_clock;

// One rate per query, in this order.
inline constexpr const char* kQueries[] = {
    "SELECT sum(abs(x)) FROM t",  // built-in, for scale
    "SELECT sum(plus1(x)) FROM t",
    "SELECT mysum(x) FROM t",
    "SELECT sum(textlen(CAST(x AS TEXT))) FROM t",
};

[[noreturn]] inline void Die(const std::string& what) {
  std::fprintf(stderr, "function workload: %s\n", what.c_str());
  std::exit(1);
}

inline std::string Fill(int rows) {
  return "CREATE TABLE t(x INTEGER);"
         "INSERT INTO t WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
         std::to_string(rows) + ") SELECT i FROM n;";
}

class Sum final : public orvak::AggregateFunction {
 public:
  void Step(orvak::Context&, std::span<const orvak::Value> args) override {
    sum_ += args[0].Int64();
  }
  void Value(orvak::Context& ctx) override { ctx.ResultInt64(sum_); }

 private:
  int64_t sum_ = 0;
};

// A connection with the table and the functions, through the C++ API.
inline std::unique_ptr<orvak::Conn> OrvakOpen(int rows) {
  auto c = orvak::Conn::Open(":memory:");
  if (!c) Die(c.error().Text());
  if (orvak::Error err = (*c)->Exec(Fill(rows))) Die(err.Text());
  if (orvak::Error err =
          (*c)->CreateFunction("plus1", 1, orvak::DETERMINISTIC,
                               [](orvak::Context& ctx, std::span<const orvak::Value> args) {
                                 ctx.ResultInt64(args[0].Int64() + 1);
                               }))
    Die(err.Text());
  if (orvak::Error err =
          (*c)->CreateFunction("textlen", 1, orvak::DETERMINISTIC,
                               [](orvak::Context& ctx, std::span<const orvak::Value> args) {
                                 ctx.ResultInt64(static_cast<int64_t>(args[0].RawText().size()));
                               }))
    Die(err.Text());
  if (orvak::Error err = (*c)->CreateAggregateFunction("mysum", 1, orvak::DETERMINISTIC,
                                                       [] { return std::make_unique<Sum>(); }))
    Die(err.Text());
  return std::move(*c);
}

// Rows per second of each query on c, whose table has rows rows.
inline std::vector<double> OrvakRun(orvak::Conn& c, int rows) {
  std::vector<double> rates;
  for (const char* q : kQueries) {
    const auto start = Clock::now();
    auto p = c.Prepare(q);
    if (!p || !p->stmt->Step()) Die(std::string("query: ") + q);
    if (p->stmt->ColumnInt64(0) <= 0) Die("wrong result");
    rates.push_back(rows / Seconds(start));
  }
  return rates;
}

inline void SqlitePlus1(sqlite3_context* ctx, int, sqlite3_value** args) {
  sqlite3_result_int64(ctx, sqlite3_value_int64(args[0]) + 1);
}
inline void SqliteTextLen(sqlite3_context* ctx, int, sqlite3_value** args) {
  if (sqlite3_value_text(args[0]) == nullptr) return sqlite3_result_int64(ctx, 0);
  sqlite3_result_int64(ctx, sqlite3_value_bytes(args[0]));
}
inline void SqliteStep(sqlite3_context* ctx, int, sqlite3_value** args) {
  auto* sum = static_cast<int64_t*>(sqlite3_aggregate_context(ctx, sizeof(int64_t)));
  if (sum != nullptr) *sum += sqlite3_value_int64(args[0]);
}
inline void SqliteFinal(sqlite3_context* ctx) {
  auto* sum = static_cast<int64_t*>(sqlite3_aggregate_context(ctx, 0));
  sqlite3_result_int64(ctx, sum == nullptr ? 0 : *sum);
}

// A database with the table and the functions, through the C API; side
// names the library in messages.
inline sqlite3* SqliteOpen(int rows, const char* side) {
  sqlite3* db = nullptr;
  if (sqlite3_open(":memory:", &db) != SQLITE_OK) Die(std::string(side) + " open");
  if (sqlite3_exec(db, Fill(rows).c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
    Die(sqlite3_errmsg(db));
  if (sqlite3_create_function_v2(db, "plus1", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
                                 SqlitePlus1, nullptr, nullptr, nullptr) != SQLITE_OK ||
      sqlite3_create_function_v2(db, "textlen", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
                                 SqliteTextLen, nullptr, nullptr, nullptr) != SQLITE_OK ||
      sqlite3_create_function_v2(db, "mysum", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
                                 nullptr, SqliteStep, SqliteFinal, nullptr) != SQLITE_OK)
    Die(sqlite3_errmsg(db));
  return db;
}

// Rows per second of each query on db, whose table has rows rows.
inline std::vector<double> SqliteRun(sqlite3* db, int rows) {
  std::vector<double> rates;
  for (const char* q : kQueries) {
    const auto start = Clock::now();
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, q, -1, &st, nullptr) != SQLITE_OK || sqlite3_step(st) != SQLITE_ROW)
      Die(sqlite3_errmsg(db));
    if (sqlite3_column_int64(st, 0) <= 0) Die("wrong result");
    sqlite3_finalize(st);
    rates.push_back(rows / Seconds(start));
  }
  return rates;
}

}  // namespace orvak::bench::func

#endif  // ORVAK_BENCH_FUNC_WORKLOAD_H_
