// User functions through orvak and through the same SQLite amalgamation
// compiled natively, in one run: a scalar function called once per row and an
// aggregate stepped once per row over a table of 1000000 integers, a scalar
// function that reads a text argument, plus the same scan with a built-in
// function for scale. Rounds are interleaved, the two taking turns in a
// shuffled order; the table prints median rows per second and orvak's ratio
// to native.
//
//   func_bench [rounds]
#include <cstdlib>
#include <memory>
#include <random>

#include "bench_util.h"
#include "orvak/conn.h"
#include "sqlite3.h"

namespace {

using orvak::bench::Seconds;
using Clock = std::chrono::steady_clock;

constexpr int kRows = 1000000;
constexpr const char* kFill =
    "CREATE TABLE t(x INTEGER);"
    "INSERT INTO t WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < "
    "1000000) "
    "SELECT i FROM n;";
constexpr const char* kQueries[] = {
    "SELECT sum(abs(x)) FROM t",  // built-in, for scale
    "SELECT sum(plus1(x)) FROM t",
    "SELECT mysum(x) FROM t",
    "SELECT sum(textlen(CAST(x AS TEXT))) FROM t",
};

void Die(const std::string& what) {
  std::fprintf(stderr, "func_bench: %s\n", what.c_str());
  std::exit(1);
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

std::unique_ptr<orvak::Conn> OrvakOpen() {
  auto c = orvak::Conn::Open(":memory:");
  if (!c) Die(c.error().Text());
  if (orvak::Error err = (*c)->Exec(kFill)) Die(err.Text());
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

std::vector<double> OrvakRun(orvak::Conn& c) {
  std::vector<double> rates;
  for (const char* q : kQueries) {
    const auto start = Clock::now();
    auto p = c.Prepare(q);
    if (!p || !p->stmt->Step()) Die(std::string("query: ") + q);
    if (p->stmt->ColumnInt64(0) <= 0) Die("wrong result");
    rates.push_back(kRows / Seconds(start));
  }
  return rates;
}

void NativePlus1(sqlite3_context* ctx, int, sqlite3_value** args) {
  sqlite3_result_int64(ctx, sqlite3_value_int64(args[0]) + 1);
}
void NativeTextLen(sqlite3_context* ctx, int, sqlite3_value** args) {
  if (sqlite3_value_text(args[0]) == nullptr) return sqlite3_result_int64(ctx, 0);
  sqlite3_result_int64(ctx, sqlite3_value_bytes(args[0]));
}
void NativeStep(sqlite3_context* ctx, int, sqlite3_value** args) {
  auto* sum = static_cast<int64_t*>(sqlite3_aggregate_context(ctx, sizeof(int64_t)));
  if (sum != nullptr) *sum += sqlite3_value_int64(args[0]);
}
void NativeFinal(sqlite3_context* ctx) {
  auto* sum = static_cast<int64_t*>(sqlite3_aggregate_context(ctx, 0));
  sqlite3_result_int64(ctx, sum == nullptr ? 0 : *sum);
}

sqlite3* NativeOpen() {
  sqlite3* db = nullptr;
  if (sqlite3_open(":memory:", &db) != SQLITE_OK) Die("native open");
  if (sqlite3_exec(db, kFill, nullptr, nullptr, nullptr) != SQLITE_OK) Die(sqlite3_errmsg(db));
  sqlite3_create_function_v2(db, "plus1", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
                             NativePlus1, nullptr, nullptr, nullptr);
  sqlite3_create_function_v2(db, "textlen", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
                             NativeTextLen, nullptr, nullptr, nullptr);
  sqlite3_create_function_v2(db, "mysum", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, nullptr,
                             NativeStep, NativeFinal, nullptr);
  return db;
}

std::vector<double> NativeRun(sqlite3* db) {
  std::vector<double> rates;
  for (const char* q : kQueries) {
    const auto start = Clock::now();
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, q, -1, &st, nullptr) != SQLITE_OK || sqlite3_step(st) != SQLITE_ROW)
      Die(sqlite3_errmsg(db));
    if (sqlite3_column_int64(st, 0) <= 0) Die("wrong result");
    sqlite3_finalize(st);
    rates.push_back(kRows / Seconds(start));
  }
  return rates;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = orvak::bench::RoundsArgument(argc, argv, 31);
  sqlite3* db = NativeOpen();
  std::unique_ptr<orvak::Conn> c = OrvakOpen();
  orvak::bench::Series native{"native sqlite3", {}}, orvak{"orvak", {}};
  std::mt19937 rng(17);
  for (int r = 0; r < rounds; ++r) {
    if (rng() % 2 == 0) {
      native.Add(NativeRun(db));
      orvak.Add(OrvakRun(*c));
    } else {
      orvak.Add(OrvakRun(*c));
      native.Add(NativeRun(db));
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
