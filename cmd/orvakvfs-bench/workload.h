// The benchmark procedure of orvakvfs-bench: the one statement of its
// workload, shared by the command, its test (tests/orvakvfs_bench_test.cc)
// and the comparisons in bench/, through the header-only CMake target
// orvakvfs_bench_workload.
#ifndef ORVAK_CMD_ORVAKVFS_BENCH_WORKLOAD_H_
#define ORVAK_CMD_ORVAKVFS_BENCH_WORKLOAD_H_

#include <time.h>

#include <cstdio>
#include <memory>
#include <string_view>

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

// The benchmark procedure for one run: opens name, loads and queries it,
// and prints the run's line to out (the OPEN ERR line when name cannot be
// opened).
inline void Run(std::FILE* out, const char* label, std::string_view name) {
  auto opened = orvak::Conn::Open(name);
  if (!opened) {
    std::fprintf(out, "%-26s OPEN ERR %s\n", label, opened.error().Text().c_str());
    return;
  }
  std::unique_ptr<orvak::Conn> conn = std::move(*opened);
  // Closes the connection on every way out; the outcome is not examined.
  struct Closer {
    orvak::Conn& c;
    ~Closer() { (void)c.Close(); }
  } closer{*conn};

  (void)conn->Exec(kSetup);
  (void)conn->Exec(kSchema);

  const timespec insert_start = Now();
  (void)conn->Exec("BEGIN");
  auto ins = conn->Prepare(kInsert);
  if (ins && ins->stmt) {
    orvak::Stmt& s = *ins->stmt;
    char email[32];
    for (int i = 0; i < kRows; ++i) {
      (void)s.BindText(1, Email(email, i));
      (void)s.BindText(2, kBody);
      (void)s.Step();
      (void)s.Reset();
    }
    (void)s.Close();
  }
  (void)conn->Exec("COMMIT");
  const double insert_rate = kRows / SecondsSince(insert_start);

  const timespec select_start = Now();
  auto sel = conn->Prepare(kSelect);
  if (sel && sel->stmt) {
    orvak::Stmt& s = *sel->stmt;
    for (int i = 0; i < kSelects; ++i) {
      (void)s.BindInt(1, Key(i));
      (void)s.Step();
      (void)s.Reset();
    }
    (void)s.Close();
  }
  const double select_rate = kSelects / SecondsSince(select_start);

  std::fprintf(out, "%-26s insert=%9.0f rows/s   point_sel=%9.0f q/s\n", label, insert_rate,
               select_rate);
}

}  // namespace orvak::bench_cmd

#endif  // ORVAK_CMD_ORVAKVFS_BENCH_WORKLOAD_H_
