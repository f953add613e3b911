// The block VFS against its alternatives, in one run: the insert and
// point-select workload of orvakvfs-bench on
//   - orvak's block VFS, plain ("raw") and sealed ("enc");
//   - the same SQLite compiled natively, on the same block design written
//     as a native sqlite3_vfs (block_vfs_native.h), plain and sealed with the
//     same OpenSSL cipher, and on SQLite's own in-memory VFS (memdb);
//   - SQLCipher from the distribution, on a file under /dev/shm with the key
//     derived before the timed intervals, in its default and in exclusive
//     locking mode. It runs in a child process (sqlcipher_runner), since its
//     sqlite3 symbols clash with the native SQLite linked here.
// The systems take turns within each round, in a shuffled order, so that
// drifts of the machine spread over all of them; the table shows median
// rates over the rounds and each rate's ratio to the native block VFS,
// followed by the ratios the block VFS is meant to reach.
//
//   vfs_bench [--rows=N] [--rounds=N] [--png=FILE] [--runner=PATH] [--dir=DIR]
//             [--only=TEXT]
//
// --png also draws the table as a bar chart with gnuplot (pngcairo). --only
// runs just the systems whose names contain TEXT, for profiling one of them
// (the table then has no aims).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "bench_util.h"
#include "block_vfs_native.h"
#include "native_workload.h"
#include "orvak/conn.h"
#include "orvak/orvakvfs/orvakvfs.h"
#include "orvak/stmt.h"
#include "sqlite3.h"

namespace orvak::bench {
namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  int rows = kRows;
  int rounds = 7;
  std::string png;
  std::string runner;
  std::string dir = "/dev/shm";
  std::string only;
};

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "vfs_bench: %s\n", what.c_str());
  std::exit(1);
}

// The insert phase of RunOrvak: rows in one transaction and its commit. Kept
// out of line so that a profiler can collect it alone
// (callgrind --toggle-collect='*InsertPhase*').
[[gnu::noinline]] double InsertPhase(Conn& c, int rows) {
  const auto t0 = Clock::now();
  (void)c.Exec("BEGIN");
  {
    auto ins = c.Prepare(kInsert);
    Stmt& s = *ins->stmt;
    for (int i = 0; i < rows; ++i) {
      (void)s.BindText(1, Email(i));
      (void)s.BindText(2, Body());
      (void)s.Step();
      (void)s.Reset();
    }
    (void)s.Close();
  }
  (void)c.Exec("COMMIT");
  return rows / Seconds(t0);
}

// The point-select phase of RunOrvak.
[[gnu::noinline]] double SelectPhase(Conn& c, int rows) {
  const auto t1 = Clock::now();
  {
    auto sel = c.Prepare(kSelect);
    Stmt& s = *sel->stmt;
    for (int i = 0; i < kSelects; ++i) {
      (void)s.BindInt(1, Key(i, rows));
      (void)s.Step();
      (void)s.Reset();
    }
    (void)s.Close();
  }
  return kSelects / Seconds(t1);
}

// The workload through orvak's driver, as orvakvfs-bench runs it.
Rates RunOrvak(const std::string& uri, int rows) {
  auto opened = Conn::Open(uri);
  if (!opened) Die(uri + ": " + opened.error().Text());
  Conn& c = **opened;
  if (!c.Exec(kSetup).ok() || !c.Exec(kSchema).ok()) Die(uri + ": set-up failed");
  Rates r;
  r.insert = InsertPhase(c, rows);
  r.select = SelectPhase(c, rows);
  // Outside the intervals: the run must have done its work.
  auto count = c.Prepare("SELECT count(*) FROM t");
  r.ok = count && count->stmt->Step() && count->stmt->ColumnInt64(0) == rows;
  (void)count->stmt->Close();
  (void)c.Close();
  return r;
}

// InsertRows out of line, for the same reason as InsertPhase
// (--toggle-collect='*NativeInsertPhase*').
[[gnu::noinline]] double NativeInsertPhase(sqlite3* db, int rows) { return InsertRows(db, rows); }

// The same workload through the native SQLite.
Rates RunNative(const std::string& uri, int rows) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(uri.c_str(), &db,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI,
                      nullptr) != SQLITE_OK) {
    Die(uri + ": " + sqlite3_errmsg(db));
  }
  if (sqlite3_exec(db, kSetup, nullptr, nullptr, nullptr) != SQLITE_OK ||
      sqlite3_exec(db, kSchema, nullptr, nullptr, nullptr) != SQLITE_OK) {
    Die(uri + ": set-up failed: " + sqlite3_errmsg(db));
  }
  Rates r;
  r.insert = NativeInsertPhase(db, rows);
  r.select = PointSelects(db, rows, kSelects);
  r.ok = r.insert > 0 && r.select > 0 && HoldsRows(db, rows);
  sqlite3_close(db);
  return r;
}

// One SQLCipher run in the child program.
Rates RunSQLCipher(const Options& o, const char* mode) {
  const std::string cmd = o.runner + " " + std::to_string(o.rows) + " " + std::to_string(kSelects) +
                          " " + o.dir + " " + mode;
  return RunRunner(cmd);
}

struct System {
  std::string name;
  std::function<Rates(int round)> run;
  Series series;
};

std::string DefaultRunner(const char* argv0) {
#ifdef ORVAK_SQLCIPHER_RUNNER
  (void)argv0;
  return ORVAK_SQLCIPHER_RUNNER;
#else
  std::string dir(argv0);
  dir.resize(dir.rfind('/') == std::string::npos ? 0 : dir.rfind('/') + 1);
  return dir + "../sqlcipher_runner";
#endif
}

Options Parse(int argc, char** argv) {
  Options o;
  o.runner = DefaultRunner(argv[0]);
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&](const char* flag) -> const char* {
      const std::string f = std::string(flag) + "=";
      return a.rfind(f, 0) == 0 ? argv[i] + f.size() : nullptr;
    };
    if (const char* v = value("--rows")) {
      o.rows = std::atoi(v);
    } else if (const char* v2 = value("--rounds")) {
      o.rounds = std::atoi(v2);
    } else if (const char* v3 = value("--png")) {
      o.png = v3;
    } else if (const char* v4 = value("--runner")) {
      o.runner = v4;
    } else if (const char* v5 = value("--dir")) {
      o.dir = v5;
    } else if (const char* v6 = value("--only")) {
      o.only = v6;
    } else {
      Die("unknown argument " + a +
          " (options: --rows=N --rounds=N --png=FILE --runner=PATH --dir=DIR --only=TEXT)");
    }
  }
  if (o.rows < 1 || o.rounds < 1) Die("--rows and --rounds must be positive");
  return o;
}

// Draws the medians as clustered bars, through gnuplot's pngcairo terminal.
void Chart(const Options& o, const std::vector<System>& systems) {
  char script[] = "/tmp/vfs_bench_chartXXXXXX";
  const int fd = mkstemp(script);
  if (fd < 0) Die("cannot make a temporary file for the chart");
  std::FILE* f = fdopen(fd, "w");
  std::fprintf(f,
               "set terminal pngcairo size 1200,650 font 'DejaVu Sans,10'\n"
               "set output '%s'\n"
               "set title 'Insert and point-select rates, %d rows, %d selects "
               "(median of %d rounds)'\n"
               "set style data histograms\n"
               "set style histogram clustered gap 1\n"
               "set style fill solid 0.85 border -1\n"
               "set ylabel 'per second'\n"
               "set format y '%%.1s%%c'\n"
               "set yrange [0:*]\n"
               "set grid ytics\n"
               "set key top right\n"
               "set xtics rotate by -20 scale 0 noenhanced\n"
               "set bmargin 8\n"
               "$data << EOD\n",
               o.png.c_str(), o.rows, kSelects, o.rounds);
  for (const System& s : systems) {
    std::fprintf(f, "\"%s\" %.0f %.0f\n", s.name.c_str(), s.series.MedianOf(0),
                 s.series.MedianOf(1));
  }
  std::fprintf(f,
               "EOD\n"
               "plot $data using 2:xtic(1) title 'inserted rows/s', "
               "'' using 3 title 'point selects/s'\n");
  std::fclose(f);
  const int rc = std::system(("gnuplot " + std::string(script)).c_str());
  unlink(script);
  if (rc != 0) Die("gnuplot failed (scripts/bench-chart.sh installs it)");
  std::printf("chart written to %s\n", o.png.c_str());
}

void Aim(const char* what, double got, double want) {
  std::printf("  %-44s %6.2fx  (aim >= %.2fx) %s\n", what, got, want,
              got >= want ? "met" : "MISSED");
}

int Main(int argc, char** argv) {
  const Options o = Parse(argc, argv);
  orvakvfs::Register("raw", false);
  orvakvfs::Register("enc", true);
  if (native::Register("nblock", false) != SQLITE_OK ||
      native::Register("nblock-aead", true) != SQLITE_OK) {
    Die("cannot register the native block VFS");
  }
  const bool cipher = access(o.runner.c_str(), X_OK) == 0;
  const int rows = o.rows;

  std::vector<System> systems;
  auto add = [&](std::string name, std::function<Rates(int)> run) {
    if (!o.only.empty() && name.find(o.only) == std::string::npos) return;
    systems.push_back({name, std::move(run), {name, {}}});
  };
  add("native: block VFS", [rows](int) { return RunNative("file:/n.db?vfs=nblock", rows); });
  add("native: block VFS +AEAD",
      [rows](int) { return RunNative("file:/n.db?vfs=nblock-aead", rows); });
  add("native: memdb VFS", [rows](int round) {
    return RunNative("file:/m" + std::to_string(round) + ".db?vfs=memdb", rows);
  });
  add("orvak: block VFS raw", [rows](int) { return RunOrvak("file:/r.db?vfs=raw", rows); });
  add("orvak: block VFS enc", [rows](int) { return RunOrvak("file:/e.db?vfs=enc", rows); });
  if (cipher) {
    add("SQLCipher 3.4.1/SQLite 3.15.2", [&o](int) { return RunSQLCipher(o, "default"); });
    add("SQLCipher 3.4.1, exclusive lock", [&o](int) { return RunSQLCipher(o, "exclusive"); });
  }

  std::printf(
      "vfs_bench: %d rows in one transaction, %d point selects, %d rounds in shuffled order, "
      "median rates\n",
      rows, kSelects, o.rounds);
  std::printf("native SQLite %s; SQLCipher %s\n", sqlite3_libversion(),
              cipher ? ("3.4.1 (SQLite 3.15.2) via " + o.runner + ", files in " + o.dir).c_str()
                     : "not run (no sqlcipher_runner)");
  PrintNativeBuild();
  // A fresh order in every round, so that no system always runs after the
  // same other one (whose heap and caches it would inherit).
  std::vector<size_t> order(systems.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::mt19937 rng(20261220);
  for (int round = 0; round < o.rounds; ++round) {
    std::shuffle(order.begin(), order.end(), rng);
    for (size_t i : order) {
      System& s = systems[i];
      const Rates r = s.run(round);
      if (!r.ok) Die(s.name + ": the run failed");
      s.series.Add({r.insert, r.select});
    }
  }
  std::vector<Series> table;
  for (const System& s : systems) table.push_back(s.series);
  if (!o.only.empty()) {
    PrintTable({"insert rows/s", "selects/s"}, table);
    return 0;
  }
  PrintTable({"insert rows/s", "selects/s"}, table);

  auto med = [&](size_t i, size_t col) { return systems[i].series.MedianOf(col); };
  std::printf("aims (insert, select):\n");
  Aim("orvak raw / native block VFS, insert", med(3, 0) / med(0, 0), 0.85);
  Aim("orvak raw / native block VFS, select", med(3, 1) / med(0, 1), 0.85);
  Aim("orvak enc / orvak raw, insert", med(4, 0) / med(3, 0), 0.93);
  Aim("orvak enc / orvak raw, select", med(4, 1) / med(3, 1), 0.93);
  if (cipher) {
    Aim("orvak enc / SQLCipher default, insert", med(4, 0) / med(5, 0), 2.5);
    Aim("orvak enc / SQLCipher default, select", med(4, 1) / med(5, 1), 2.5);
    Aim("orvak enc / SQLCipher exclusive, insert", med(4, 0) / med(6, 0), 2.5);
    Aim("orvak enc / SQLCipher exclusive, select", med(4, 1) / med(6, 1), 2.5);
  }
  if (!o.png.empty()) Chart(o, systems);
  return 0;
}

}  // namespace
}  // namespace orvak::bench

int main(int argc, char** argv) { return orvak::bench::Main(argc, argv); }
