// User functions through SQLite's C API on orvak (sqlite3_create_function and
// its kin) against the same functions through orvak's C++ API, in one run: a
// scalar function called once per row and an aggregate stepped once per row
// over a table of integers, a scalar function that reads a text argument,
// and a built-in function for scale. func_bench compares the C++ API with
// native SQLite; this one tells what the C API adds. Rounds are interleaved,
// the two taking turns in a shuffled order; the table prints median rows per
// second and the C API's ratio to the C++ API.
//
//   capi_bench [rounds] [rows]
#include <cstdlib>
#include <memory>
#include <random>
#include <string>

#include "bench_util.h"
#include "orvak/conn.h"
#include "orvak/sqlite3.h"

namespace {

using orvak::bench::Seconds;
using Clock = std::chrono::steady_clock;

constexpr const char* kQueries[] = {
    "SELECT sum(abs(x)) FROM t",  // built-in, for scale
    "SELECT sum(plus1(x)) FROM t",
    "SELECT mysum(x) FROM t",
    "SELECT sum(textlen(CAST(x AS TEXT))) FROM t",
};

void Die(const std::string& what) {
  std::fprintf(stderr, "capi_bench: %s\n", what.c_str());
  std::exit(1);
}

std::string Fill(int rows) {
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

std::unique_ptr<orvak::Conn> CppOpen(int rows) {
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

std::vector<double> CppRun(orvak::Conn& c, int rows) {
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

void CPlus1(sqlite3_context* ctx, int, sqlite3_value** args) {
  sqlite3_result_int64(ctx, sqlite3_value_int64(args[0]) + 1);
}
void CTextLen(sqlite3_context* ctx, int, sqlite3_value** args) {
  if (sqlite3_value_text(args[0]) == nullptr) return sqlite3_result_int64(ctx, 0);
  sqlite3_result_int64(ctx, sqlite3_value_bytes(args[0]));
}
void CStep(sqlite3_context* ctx, int, sqlite3_value** args) {
  auto* sum = static_cast<int64_t*>(sqlite3_aggregate_context(ctx, sizeof(int64_t)));
  if (sum != nullptr) *sum += sqlite3_value_int64(args[0]);
}
void CFinal(sqlite3_context* ctx) {
  auto* sum = static_cast<int64_t*>(sqlite3_aggregate_context(ctx, 0));
  sqlite3_result_int64(ctx, sum == nullptr ? 0 : *sum);
}

sqlite3* COpen(int rows) {
  sqlite3* db = nullptr;
  if (sqlite3_open(":memory:", &db) != SQLITE_OK) Die("C API open");
  if (sqlite3_exec(db, Fill(rows).c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
    Die(sqlite3_errmsg(db));
  if (sqlite3_create_function_v2(db, "plus1", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
                                 CPlus1, nullptr, nullptr, nullptr) != SQLITE_OK ||
      sqlite3_create_function_v2(db, "textlen", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
                                 CTextLen, nullptr, nullptr, nullptr) != SQLITE_OK ||
      sqlite3_create_function_v2(db, "mysum", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
                                 nullptr, CStep, CFinal, nullptr) != SQLITE_OK)
    Die(sqlite3_errmsg(db));
  return db;
}

std::vector<double> CRun(sqlite3* db, int rows) {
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

}  // namespace

int main(int argc, char** argv) {
  const int rounds = orvak::bench::RoundsArgument(argc, argv, 31);
  const int rows = argc > 2 ? std::atoi(argv[2]) : 1000000;
  if (rows < 1) Die("rows must be a positive number");
  sqlite3* db = COpen(rows);
  std::unique_ptr<orvak::Conn> c = CppOpen(rows);
  orvak::bench::Series cpp{"orvak C++ API", {}}, capi{"orvak C API", {}};
  std::mt19937 rng(17);
  for (int r = 0; r < rounds; ++r) {
    if (rng() % 2 == 0) {
      cpp.Add(CppRun(*c, rows));
      capi.Add(CRun(db, rows));
    } else {
      capi.Add(CRun(db, rows));
      cpp.Add(CppRun(*c, rows));
    }
  }
  std::printf("rows per second over %d rows, median of %d rounds\n", rows, rounds);
  orvak::bench::PrintTable({"abs (built-in)", "scalar plus1", "aggregate", "text scalar"},
                           {cpp, capi});
  (void)c->Close();
  sqlite3_close(db);
  return 0;
}
