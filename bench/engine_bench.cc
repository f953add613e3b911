// The fixed workload (20000 inserts in one transaction, then 5000 point
// selects by key) on ":memory:" through orvak and through the same SQLite
// amalgamation compiled natively, interleaved over rounds in one run; also
// connections opened and closed per second. Prints median rates and the
// ratio of orvak to native. Each round runs the two in a shuffled order.
//
//   engine_bench [rounds]
//   engine_bench opens N   only N orvak opens and closes, for profilers
#include <cstdlib>
#include <cstring>
#include <random>

#include "bench_util.h"
#include "orvak/conn.h"
#include "sqlite3.h"

namespace {

using orvak::bench::Seconds;
using Clock = std::chrono::steady_clock;

// Opens a fresh in-memory database on every call, so no rows carry over between rounds. Opening,
// kSetup and kSchema run before the clock starts. The result holds inserts per second, then
// selects per second, the order main's column headers rely on.
std::vector<double> OrvakRun() {
  auto conn = orvak::Conn::Open(":memory:");
  if (!conn) {
    std::fprintf(stderr, "open: %s\n", conn.error().Text().c_str());
    std::exit(1);
  }
  orvak::Conn& c = **conn;
  (void)c.Exec(orvak::bench::kSetup);
  (void)c.Exec(orvak::bench::kSchema);
  auto start = Clock::now();
  (void)c.Exec("BEGIN");
  {
    auto ins = c.Prepare(orvak::bench::kInsert);
    orvak::Stmt& s = *ins->stmt;
    for (int i = 0; i < orvak::bench::kRows; ++i) {
      (void)s.BindText(1, orvak::bench::Email(i));
      (void)s.BindText(2, orvak::bench::Body());
      s.Step();
      (void)s.Reset();
    }
    (void)s.Close();
  }
  (void)c.Exec("COMMIT");
  // The insert span covers BEGIN, preparing, closing the statement and COMMIT as well as the row
  // loop, so the rate is that of the whole transaction.
  const double insert = orvak::bench::kRows / Seconds(start);
  start = Clock::now();
  {
    auto sel = c.Prepare(orvak::bench::kSelect);
    orvak::Stmt& s = *sel->stmt;
    for (int i = 0; i < orvak::bench::kSelects; ++i) {
      (void)s.BindInt(1, orvak::bench::Key(i));
      s.Step();
      (void)s.Reset();
    }
    (void)s.Close();
  }
  const double select = orvak::bench::kSelects / Seconds(start);
  (void)c.Close();
  return {insert, select};
}

// Mirrors OrvakRun step for step, with the same clock boundaries; a change to what one side times
// has to be made in the other too, or the ratio stops comparing like with like.
std::vector<double> NativeRun() {
  sqlite3* db = nullptr;
  sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI,
                  nullptr);
  sqlite3_exec(db, orvak::bench::kSetup, nullptr, nullptr, nullptr);
  sqlite3_exec(db, orvak::bench::kSchema, nullptr, nullptr, nullptr);
  auto start = Clock::now();
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v3(db, orvak::bench::kInsert, -1, 0, &s, nullptr);
  for (int i = 0; i < orvak::bench::kRows; ++i) {
    // The same copies the driver makes: text handed over for the engine to own.
    const std::string email = orvak::bench::Email(i);
    sqlite3_bind_text(s, 1, email.data(), static_cast<int>(email.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(s, 2, orvak::bench::Body().data(),
                      static_cast<int>(orvak::bench::Body().size()), SQLITE_TRANSIENT);
    sqlite3_step(s);
    // SQLite refuses new bindings on a statement that has been stepped and not reset, so this has
    // to come before the next iteration's binds.
    sqlite3_reset(s);
  }
  sqlite3_finalize(s);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  const double insert = orvak::bench::kRows / Seconds(start);
  start = Clock::now();
  // The handle s is reused here, which is possible because the insert statement was finalized
  // above.
  sqlite3_prepare_v3(db, orvak::bench::kSelect, -1, 0, &s, nullptr);
  for (int i = 0; i < orvak::bench::kSelects; ++i) {
    sqlite3_bind_int(s, 1, orvak::bench::Key(i));
    sqlite3_step(s);
    sqlite3_reset(s);
  }
  sqlite3_finalize(s);
  const double select = orvak::bench::kSelects / Seconds(start);
  sqlite3_close(db);
  return {insert, select};
}

// Each connection is closed before the next opens, so at most one is open at a time.
double OrvakOpens(int n) {
  const auto start = Clock::now();
  for (int i = 0; i < n; ++i) {
    auto conn = orvak::Conn::Open(":memory:");
    (void)(*conn)->Close();
  }
  return n / Seconds(start);
}

double NativeOpens(int n) {
  const auto start = Clock::now();
  for (int i = 0; i < n; ++i) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI,
                    nullptr);
    sqlite3_close(db);
  }
  return n / Seconds(start);
}

}  // namespace

int main(int argc, char** argv) {
  // Tested before RoundsArgument, which would reject the word "opens" and exit. Without a count,
  // the program does end there with its usage.
  if (argc > 2 && std::strcmp(argv[1], "opens") == 0) {
    std::printf("%.0f open+close/s\n", OrvakOpens(std::atoi(argv[2])));
    return 0;
  }
  const int rounds = orvak::bench::RoundsArgument(argc, argv, 31);
  orvak::bench::Series native{"native sqlite3 (:memory:)", {}}, orvak{"orvak (:memory:)", {}};
  // The constant seed gives the same sequence of orders on every run.
  std::mt19937 rng(17);
  for (int r = 0; r < rounds; ++r) {
    std::vector<double> n, o;
    const bool native_first = rng() % 2 == 0;
    for (int side = 0; side < 2; ++side) {
      // If native_first is false, side 0 compares true with false and runs orvak, then side 1
      // compares false with false and runs native; either way both run once per round.
      if ((side == 0) == native_first) {
        n = NativeRun();
        // Appended last to become the third column, matching the third header.
        n.push_back(NativeOpens(200));
      } else {
        o = OrvakRun();
        o.push_back(OrvakOpens(200));
      }
    }
    native.Add(n);
    orvak.Add(o);
  }
  std::printf("%d interleaved rounds, medians\n", rounds);
  orvak::bench::PrintNativeBuild();
  // Native goes first because PrintTable divides by the first series; as these are rates, an orvak
  // ratio above 1 means orvak was faster.
  orvak::bench::PrintTable({"insert rows/s", "point_sel q/s", "open+close/s"}, {native, orvak});
  return 0;
}
