// Shared pieces of the comparison benchmarks: the fixed insert/select
// workload, timing, and the median-of-rounds table.
#ifndef ORVAK_BENCH_BENCH_UTIL_H_
#define ORVAK_BENCH_BENCH_UTIL_H_

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "workload.h"  // bench/workload

namespace orvak::bench {

// The workload is orvakvfs-bench's own, so that every comparison measures
// exactly what the command does.
inline constexpr int kRows = bench_cmd::kRows;
inline constexpr int kSelects = bench_cmd::kSelects;
inline constexpr const char* kSchema = bench_cmd::kSchema.data();
inline constexpr const char* kSetup = bench_cmd::kSetup.data();
inline constexpr const char* kInsert = bench_cmd::kInsert.data();
inline constexpr const char* kSelect = bench_cmd::kSelect.data();

inline const std::string& Body() {
  static const std::string body(bench_cmd::kBody);
  return body;
}
inline std::string Email(int i) {
  char buf[32];
  return std::string(bench_cmd::Email(buf, i));
}
// The command's key of select number i, for a table of rows rows.
inline int Key(int i, int rows = kRows) { return (7 * i) % rows + 1; }

// One run's rates, and whether its result checked out.
struct Rates {
  double insert = 0;
  double select = 0;
  bool ok = false;
};

// Runs a peer's runner program (sqlcipher_runner, sqlite3mc_runner: command
// is its whole command line), which prints "INSERT_RATE SELECT_RATE".
inline Rates RunRunner(const std::string& command) {
  Rates r;
  std::FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return r;
  r.ok = std::fscanf(p, "%lf %lf", &r.insert, &r.select) == 2;
  if (pclose(p) != 0) r.ok = false;
  return r;
}

// The rounds asked for on the command line ("program [rounds]"), or
// `fallback` without an argument; anything but a whole number from 1 to
// 100000 ends the program with its usage, since a table of no rounds has no
// medians to show.
inline int RoundsArgument(int argc, char** argv, int fallback) {
  if (argc < 2) return fallback;
  char* end = nullptr;
  const long n = std::strtol(argv[1], &end, 10);
  if (end == argv[1] || *end != '\0' || n < 1 || n > 100000) {
    std::fprintf(stderr, "usage: %s [rounds]   (rounds: 1 to 100000)\n", argv[0]);
    std::exit(2);
  }
  return static_cast<int>(n);
}

inline double Seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

inline double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n == 0 ? 0 : (n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2);
}

// Rates of one system over the rounds, by column.
struct Series {
  std::string name;
  std::vector<std::vector<double>> columns;
  void Add(const std::vector<double>& rates) {
    columns.resize(rates.size());
    for (size_t i = 0; i < rates.size(); ++i) columns[i].push_back(rates[i]);
  }
  double MedianOf(size_t column) const { return Median(columns.at(column)); }
};

#ifdef ORVAK_NATIVE_SQLITE_BUILD  // programs that link sqlite3_native (CMakeLists.txt)
// How the native side, which every ratio divides by, was built: where its
// SQLite options differ from the engine's.
inline void PrintNativeBuild() { std::printf("native SQLite: %s\n", ORVAK_NATIVE_SQLITE_BUILD); }
#endif

// Prints median rates per column and each system's ratio to the baseline
// (the first series).
inline void PrintTable(const std::vector<std::string>& headers, const std::vector<Series>& rows) {
  std::printf("%-34s", "system");
  for (const auto& h : headers) std::printf(" %14s %7s", h.c_str(), "ratio");
  std::printf("\n");
  for (const auto& s : rows) {
    std::printf("%-34s", s.name.c_str());
    for (size_t c = 0; c < headers.size(); ++c)
      std::printf(" %14.0f %6.2fx", s.MedianOf(c), s.MedianOf(c) / rows.front().MedianOf(c));
    std::printf("\n");
  }
}

}  // namespace orvak::bench

#endif  // ORVAK_BENCH_BENCH_UTIL_H_
