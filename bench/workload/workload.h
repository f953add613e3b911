// The benchmark procedure of orvakvfs-bench: the one statement of its
// workload, shared by the command (cmd/orvakvfs-bench), its test
// (tests/orvakvfs_bench_test.cc) and the comparisons in bench/, through the
// header-only CMake target orvakvfs_bench_workload. It is no part of the
// library: it drives orvak through the public API alone.
#ifndef ORVAK_BENCH_WORKLOAD_WORKLOAD_H_
#define ORVAK_BENCH_WORKLOAD_WORKLOAD_H_

#include <time.h>

#include <cstdio>
#include <expected>
#include <memory>
#include <string_view>
#include <utility>

#include "orvak/conn.h"
#include "orvak/stmt.h"

namespace orvak::bench_cmd {

constexpr int kRows = 20000;
constexpr int kSelects = 5000;
constexpr std::string_view kSetup = "PRAGMA journal_mode=MEMORY; PRAGMA synchronous=OFF;";
constexpr std::string_view kSchema =
    "CREATE TABLE t(id INTEGER PRIMARY KEY, email TEXT, body TEXT)";
constexpr std::string_view kInsert = "INSERT INTO t(email,body) VALUES(?,?)";
constexpr std::string_view kSelect = "SELECT body FROM t WHERE id=?";
constexpr std::string_view kBody =
    "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"
    "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx";
static_assert(kBody.size() == 104);
constexpr const char* kMailDomain = "orvak.io";  // 8 characters

inline timespec Now() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t;
}

inline double SecondsSince(const timespec& start) {
  const timespec end = Now();
  const double sec = static_cast<double>(end.tv_sec - start.tv_sec);
  return sec + static_cast<double>(end.tv_nsec - start.tv_nsec) / 1e9;
}

// The e-mail value of insert number i, formatted into buf.
inline std::string_view Email(char (&buf)[32], int i) {
  const int n = std::snprintf(buf, sizeof buf, "u%d@%s", i, kMailDomain);
  return std::string_view(buf, static_cast<size_t>(n));
}

// Key looked up by select number i: 1, 8, 15, ..., wrapping within the rows.
inline int Key(int i) { return (7 * i) % kRows + 1; }

// The rates of one run, in rows and queries per second.
struct Rates {
  double insert = 0;
  double select = 0;
};

// Where a run failed: the step's name for the error line, and its error.
struct Failure {
  const char* step;
  Error err;
};

// The workload on an open connection: the set-up, the schema, the timed
// inserts and the timed selects. The first failure ends it. Checking each
// outcome costs a test of an empty error, which the timed loops can afford.
inline std::expected<Rates, Failure> Workload(orvak::Conn& conn) {
  if (Error err = conn.Exec(kSetup)) return std::unexpected(Failure{"SETUP", err});
  if (Error err = conn.Exec(kSchema)) return std::unexpected(Failure{"SCHEMA", err});
  auto insert_failed = [](Error err) { return std::unexpected(Failure{"INSERT", std::move(err)}); };
  auto select_failed = [](Error err) { return std::unexpected(Failure{"SELECT", std::move(err)}); };

  const timespec insert_start = Now();
  if (Error err = conn.Exec("BEGIN")) return insert_failed(err);
  {
    auto ins = conn.Prepare(kInsert);
    if (!ins) return insert_failed(ins.error());
    if (!ins->stmt) return insert_failed(ErrorCode::MISUSE);  // the text holds a statement
    orvak::Stmt& s = *ins->stmt;
    char email[32];
    for (int i = 0; i < kRows; ++i) {
      Error err = s.BindText(1, Email(email, i));
      if (!err) err = s.BindText(2, kBody);
      if (!err && !s.Step()) err = s.Err();
      if (!err) err = s.Reset();
      if (err) return insert_failed(err);
    }
    if (Error err = s.Close()) return insert_failed(err);
  }
  if (Error err = conn.Exec("COMMIT")) return insert_failed(err);
  Rates rates;
  rates.insert = kRows / SecondsSince(insert_start);

  const timespec select_start = Now();
  {
    auto sel = conn.Prepare(kSelect);
    if (!sel) return select_failed(sel.error());
    if (!sel->stmt) return select_failed(ErrorCode::MISUSE);
    orvak::Stmt& s = *sel->stmt;
    for (int i = 0; i < kSelects; ++i) {
      Error err = s.BindInt(1, Key(i));
      if (!err) {
        (void)s.Step();  // a row or the end; the row is not read
        err = s.Err();
      }
      if (!err) err = s.Reset();
      if (err) return select_failed(err);
    }
    if (Error err = s.Close()) return select_failed(err);
  }
  rates.select = kSelects / SecondsSince(select_start);
  return rates;
}

// The benchmark procedure for one run: opens name, loads and queries it,
// and prints the run's line to out. A run that cannot open name prints the
// OPEN ERR line; one whose statements fail prints the failing step and the
// error in the same manner, "SCHEMA ERR <text>" for instance, and no rates.
inline void Run(std::FILE* out, const char* label, std::string_view name) {
  auto opened = orvak::Conn::Open(name);
  if (!opened) {
    std::fprintf(out, "%-26s OPEN ERR %s\n", label, opened.error().Text().c_str());
    return;
  }
  std::unique_ptr<orvak::Conn> conn = std::move(*opened);
  std::expected<Rates, Failure> rates = Workload(*conn);  // its statements are closed
  if (Error err = conn->Close(); err && rates) rates = std::unexpected(Failure{"CLOSE", err});
  if (!rates) {
    std::fprintf(out, "%-26s %s ERR %s\n", label, rates.error().step,
                 rates.error().err.Text().c_str());
    return;
  }
  std::fprintf(out, "%-26s insert=%9.0f rows/s   point_sel=%9.0f q/s\n", label, rates->insert,
               rates->select);
}

}  // namespace orvak::bench_cmd

#endif  // ORVAK_BENCH_WORKLOAD_WORKLOAD_H_
