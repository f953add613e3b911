// Statement overhead of orvak against the same SQLite amalgamation compiled
// natively, interleaved over rounds in one run, on ":memory:":
//   (a) one statement prepared once, then bind (an integer and a text), step
//       and reset in a loop;
//   (b) every column (integer, double, text, blob) of every row of a
//       20000-row table, text and blobs read as views.
// Each round runs the two sides in a shuffled order. Prints the median rates
// and the ratio of orvak to native. "loop N" runs only orvak's loop (a) N
// times, for profilers.
//
//   stmt_bench [rounds]
//   stmt_bench loop N
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>

#include "bench_util.h"
#include "orvak/conn.h"
#include "sqlite3.h"

namespace {

using orvak::bench::Seconds;
using Clock = std::chrono::steady_clock;

constexpr int kLoops = 200000;
constexpr int kTableRows = 20000;
constexpr const char* kLoopSQL = "SELECT ?1 + 1, ?2";
constexpr const char* kLoopText = "abcdefghijklmnop";
constexpr const char* kTable = "CREATE TABLE r(i INTEGER, f REAL, t TEXT, b BLOB)";
constexpr const char* kFill =
    "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 20000) "
    "INSERT INTO r SELECT x, x * 0.5, printf('row %08d text', x), randomblob(16) FROM n";
constexpr const char* kScan = "SELECT i, f, t, b FROM r";

// Keeps the reads from being optimised away.
volatile uint64_t sink;

[[noreturn]] void Die(const char* what, const std::string& why) {
  std::fprintf(stderr, "%s: %s\n", what, why.c_str());
  std::exit(1);
}

double OrvakLoop(orvak::Conn& c, int n) {
  auto loop = c.Prepare(kLoopSQL);
  if (!loop) Die("prepare", loop.error().Text());
  orvak::Stmt& s = *loop->stmt;
  const auto start = Clock::now();
  for (int i = 0; i < n; ++i) {
    (void)s.BindInt64(1, i);
    (void)s.BindText(2, kLoopText);
    s.Step();
    (void)s.Reset();
  }
  const double loops = n / Seconds(start);
  (void)s.Close();
  return loops;
}

std::vector<double> OrvakRun() {
  auto conn = orvak::Conn::Open(":memory:");
  if (!conn) Die("open", conn.error().Text());
  orvak::Conn& c = **conn;
  if (orvak::Error err = c.Exec(kTable)) Die("create", err.Text());
  if (orvak::Error err = c.Exec(kFill)) Die("fill", err.Text());

  const double loops = OrvakLoop(c, kLoops);

  auto scan = c.Prepare(kScan);
  if (!scan) Die("prepare", scan.error().Text());
  orvak::Stmt& q = *scan->stmt;
  uint64_t acc = 0;
  int rows = 0;
  auto start = Clock::now();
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
  sqlite3* db = nullptr;
  if (sqlite3_open(":memory:", &db) != SQLITE_OK) Die("open", "native");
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
  if (rows != kTableRows) Die("scan", "wrong row count (native)");
  sink = acc;
  sqlite3_finalize(q);
  sqlite3_close(db);
  return {loops, scanned};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 && std::strcmp(argv[1], "loop") == 0) {
    auto conn = orvak::Conn::Open(":memory:");
    if (!conn) Die("open", conn.error().Text());
    std::printf("%.0f bind+step+reset/s\n", OrvakLoop(**conn, std::max(1, std::atoi(argv[2]))));
    (void)(*conn)->Close();
    return 0;
  }
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 31;
  orvak::bench::Series native{"native sqlite3 (same amalgamation)", {}};
  orvak::bench::Series orvak{"orvak (wasm2c engine)", {}};
  std::mt19937 rng(17);
  for (int r = 0; r < rounds; ++r) {
    if (rng() % 2 == 0) {
      native.Add(NativeRun());
      orvak.Add(OrvakRun());
    } else {
      orvak.Add(OrvakRun());
      native.Add(NativeRun());
    }
  }
  std::printf(
      "statement overhead, %d interleaved rounds in shuffled order, median rates per second\n",
      rounds);
  orvak::bench::PrintNativeBuild();
  orvak::bench::PrintTable({"bind+step+reset", "rows read"}, {native, orvak});
  return 0;
}
