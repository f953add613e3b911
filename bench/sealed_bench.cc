// Sealed database files against their alternatives, in one run: the insert
// and point-select workload of orvakvfs-bench (20000 rows in one
// transaction, then 5000 selects by key; memory journal, no syncs) on real
// files, through
//   - the same SQLite compiled natively, on its own unix VFS (the baseline);
//   - orvak on plain files of the operating-system VFS;
//   - orvak on sealed files (orvak/sealvfs, a 32-byte key);
//   - SQLCipher from the distribution (sqlcipher_runner) and SQLite3
//     Multiple Ciphers 2.3.5 with ChaCha20-Poly1305 (sqlite3mc_runner), each
//     keyed with a passphrase whose key derivation runs before the timed
//     intervals, in child processes since their sqlite3 symbols clash.
// Each is measured on /dev/shm and on disk, warm (the selects follow the
// inserts on the same connection, pages cached), cold (the database is
// closed and opened again before the selects, so every page they read is
// read from the file and, when sealed, opened), and both again under
// PRAGMA locking_mode=EXCLUSIVE (no lock taken and no change counter read
// per select: what is left is the reading of the pages that the engine's
// page cache, at its default size smaller than the table, evicted). Rounds
// run the systems in a shuffled order; the tables show median rates and ratios to the baseline,
// then the ratios sealed files are meant to reach.
//
//   sealed_bench [--rounds=N] [--disk=DIR] [--shm=DIR] [--png=FILE]
//                [--sqlcipher=PATH] [--sqlite3mc=PATH] [--only=TEXT]
// (--only: only the tables whose title holds TEXT, e.g. "exclusive").
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "bench_util.h"
#include "native_workload.h"
#include "orvak/conn.h"
#include "orvak/sealvfs/sealvfs.h"
#include "orvak/stmt.h"
#include "sqlite3.h"

namespace orvak::bench {
namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  int rounds = 31;
  std::string disk = ".";
  std::string shm = "/dev/shm";
  std::string png;
  std::string sqlcipher;
  std::string sqlite3mc;
  std::string only;  // runs only the tables whose title holds it
};

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "sealed_bench: %s\n", what.c_str());
  std::exit(1);
}

// Clears the database and its side files, ignoring those that do not exist, so that each run
// starts from an empty file.
void Remove(const std::string& path) {
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
    std::error_code ec;
    std::filesystem::remove(path + suffix, ec);
  }
}

// The process id separates runs made at the same time, and the tag separates the systems that
// share a directory.
std::string DbPath(const std::string& dir, const char* tag) {
  return dir + "/orvak-sealed-bench-" + std::to_string(getpid()) + "-" + tag + ".db";
}

// How the selects run: after the inserts on the same connection, after
// opening the database again, or so under locking_mode=EXCLUSIVE.
enum class Variant { kWarm, kCold, kWarmExclusive, kColdExclusive };

bool Exclusive(Variant v) { return v == Variant::kWarmExclusive || v == Variant::kColdExclusive; }
bool Cold(Variant v) { return v == Variant::kCold || v == Variant::kColdExclusive; }

constexpr const char* kExclusive = "PRAGMA locking_mode=EXCLUSIVE";

std::unique_ptr<Conn> OpenOrvak(const std::string& uri, Variant v) {
  auto opened = Conn::Open(uri);
  if (!opened) Die(uri + ": " + opened.error().Text());
  std::unique_ptr<Conn> c = std::move(*opened);
  if (!c->Exec(kSetup).ok() || (Exclusive(v) && !c->Exec(kExclusive).ok())) {
    Die(uri + ": set-up failed");
  }
  return c;
}

Rates RunOrvak(const std::string& path, const std::string& uri, Variant v) {
  Remove(path);
  std::unique_ptr<Conn> c = OpenOrvak(uri, v);
  if (!c->Exec(kSchema).ok()) Die(uri + ": set-up failed");
  Rates r;
  const auto t0 = Clock::now();
  (void)c->Exec("BEGIN");
  {
    auto ins = c->Prepare(kInsert);
    Stmt& s = *ins->stmt;
    for (int i = 0; i < kRows; ++i) {
      (void)s.BindText(1, Email(i));
      (void)s.BindText(2, Body());
      (void)s.Step();
      (void)s.Reset();
    }
    (void)s.Close();
  }
  (void)c->Exec("COMMIT");
  r.insert = kRows / Seconds(t0);
  if (Cold(v)) {
    (void)c->Close();
    c = OpenOrvak(uri, v);
    if (!c->Exec("SELECT count(*) FROM sqlite_master").ok()) Die(uri + ": reopen failed");
  }
  const auto t1 = Clock::now();
  {
    auto sel = c->Prepare(kSelect);
    Stmt& s = *sel->stmt;
    for (int i = 0; i < kSelects; ++i) {
      (void)s.BindInt(1, Key(i));
      (void)s.Step();
      (void)s.Reset();
    }
    (void)s.Close();
  }
  r.select = kSelects / Seconds(t1);
  auto count = c->Prepare("SELECT count(*) FROM t");
  r.ok = count && count->stmt->Step() && count->stmt->ColumnInt64(0) == kRows;
  (void)count->stmt->Close();
  (void)c->Close();
  Remove(path);
  return r;
}

sqlite3* OpenNative(const std::string& path, Variant v) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
          SQLITE_OK ||
      sqlite3_exec(db, kSetup, nullptr, nullptr, nullptr) != SQLITE_OK ||
      (Exclusive(v) && sqlite3_exec(db, kExclusive, nullptr, nullptr, nullptr) != SQLITE_OK)) {
    Die(path + ": " + sqlite3_errmsg(db));
  }
  return db;
}

Rates RunNative(const std::string& path, Variant v) {
  Remove(path);
  sqlite3* db = OpenNative(path, v);
  if (sqlite3_exec(db, kSchema, nullptr, nullptr, nullptr) != SQLITE_OK) Die("native schema");
  Rates r;
  r.insert = InsertRows(db, kRows);
  if (Cold(v)) {
    sqlite3_close(db);
    db = OpenNative(path, v);
    sqlite3_exec(db, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr);
  }
  r.select = PointSelects(db, kRows, kSelects);
  r.ok = r.insert > 0 && r.select > 0 && HoldsRows(db, kRows);
  sqlite3_close(db);
  Remove(path);
  return r;
}

Rates RunPeer(const std::string& runner, const std::string& dir, Variant v) {
  return RunRunner(runner + " " + std::to_string(kRows) + " " + std::to_string(kSelects) + " " +
                   dir + (Exclusive(v) ? " exclusive" : " default") + (Cold(v) ? " cold" : ""));
}

// One competitor in one table: run makes a complete measurement from a new database, and series
// collects one pair of rates per round.
struct System {
  std::string name;
  std::function<Rates()> run;
  Series series;
};

// Keeps argv0 up to and including its last slash: "out/sealed_bench" with "sqlite3mc_runner" gives
// "out/sqlite3mc_runner". Without a slash the directory is empty and the result is relative to the
// working directory.
std::string Beside(const char* argv0, const std::string& rel) {
  std::string dir(argv0);
  dir.resize(dir.rfind('/') == std::string::npos ? 0 : dir.rfind('/') + 1);
  return dir + rel;
}

Options Parse(int argc, char** argv) {
  Options o;
  o.sqlcipher = Beside(argv[0], "../sqlcipher_runner");
  o.sqlite3mc = Beside(argv[0], "sqlite3mc_runner");
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const size_t eq = a.find('=');
    const std::string flag = a.substr(0, eq);
    const std::string v = eq == std::string::npos ? "" : a.substr(eq + 1);
    if (flag == "--rounds") {
      o.rounds = std::atoi(v.c_str());
    } else if (flag == "--disk") {
      o.disk = v;
    } else if (flag == "--shm") {
      o.shm = v;
    } else if (flag == "--png") {
      o.png = v;
    } else if (flag == "--sqlcipher") {
      o.sqlcipher = v;
    } else if (flag == "--sqlite3mc") {
      o.sqlite3mc = v;
    } else if (flag == "--only") {
      o.only = v;
    } else {
      Die("unknown argument " + a +
          " (options: --rounds=N --disk=DIR --shm=DIR --png=FILE --sqlcipher=PATH"
          " --sqlite3mc=PATH --only=TEXT)");
    }
  }
  if (o.rounds < 1) Die("--rounds must be positive");
  return o;
}

// Only reports: a missed aim does not change the exit status. A ratio of 0.90 against an aim of
// 0.85 prints "met".
void Aim(const char* what, double got, double want) {
  std::printf("  %-52s %6.2fx  (aim >= %.2fx) %s\n", what, got, want,
              got >= want ? "met" : "MISSED");
}

// One table: a place and a variant.
struct Table {
  // Main looks for the word "cold" in this title to decide which aims apply, so the wording
  // matters.
  std::string title;
  std::vector<System> systems;
};

void Chart(const Options& o, const std::vector<Table>& tables) {
  char script[] = "/tmp/sealed_bench_chartXXXXXX";
  const int fd = mkstemp(script);
  if (fd < 0) Die("cannot make a temporary file for the chart");
  std::FILE* f = fdopen(fd, "w");
  std::fprintf(f,
               "set terminal pngcairo size 2200,900 font 'DejaVu Sans,9'\n"
               "set output '%s'\n"
               "set multiplot layout 2,4 title 'Sealed files: %d rows, %d selects, median of %d "
               "rounds (rows/s, selects/s)'\n"
               "set style data histograms\nset style histogram clustered gap 1\n"
               "set style fill solid 0.85 border -1\nset format y '%%.1s%%c'\n"
               "set yrange [0:*]\nset grid ytics\nset key top right\n"
               "set xtics rotate by -25 scale 0 noenhanced\nset bmargin 6\n",
               o.png.c_str(), kRows, kSelects, o.rounds);
  for (size_t t = 0; t < tables.size(); ++t) {
    std::fprintf(f, "$d%zu << EOD\n", t);
    for (const System& s : tables[t].systems) {
      std::fprintf(f, "\"%s\" %.0f %.0f\n", s.name.c_str(), s.series.MedianOf(0),
                   s.series.MedianOf(1));
    }
    std::fprintf(f,
                 "EOD\nset title '%s' noenhanced\n"
                 "plot $d%zu using 2:xtic(1) title 'inserts/s', '' using 3 title 'selects/s'\n",
                 tables[t].title.c_str(), t);
  }
  std::fprintf(f, "unset multiplot\n");
  std::fclose(f);
  const int rc = std::system(("gnuplot " + std::string(script)).c_str());
  unlink(script);
  if (rc != 0) Die("gnuplot failed (scripts/bench-chart.sh installs it)");
  std::printf("chart written to %s\n", o.png.c_str());
}

int Main(int argc, char** argv) {
  const Options o = Parse(argc, argv);
  sealvfs::Register("sealed-bench", [](std::string_view) -> std::expected<sealvfs::Secret, Error> {
    std::array<uint8_t, sealvfs::Secret::kKeySize> key;
    key.fill(0x5a);
    return sealvfs::Secret::Key(key);
  });
  const bool sqlcipher = access(o.sqlcipher.c_str(), X_OK) == 0;
  const bool sqlite3mc = access(o.sqlite3mc.c_str(), X_OK) == 0;

  std::vector<Table> tables;
  for (const auto& [place, dir] : {std::pair{"/dev/shm", o.shm}, std::pair{"disk", o.disk}}) {
    for (const Variant v :
         {Variant::kWarm, Variant::kCold, Variant::kWarmExclusive, Variant::kColdExclusive}) {
      Table t;
      t.title = std::string(place) + (Cold(v) ? ", cold selects" : ", warm selects") +
                (Exclusive(v) ? ", exclusive locking" : "");
      auto add = [&](std::string name, std::function<Rates()> run) {
        t.systems.push_back({name, std::move(run), {name, {}}});
      };
      const std::string plain = DbPath(dir, "plain");
      const std::string sealed = DbPath(dir, "sealed");
      const std::string native = DbPath(dir, "native");
      add("native SQLite, unix VFS", [=] { return RunNative(native, v); });
      add("orvak, plain files", [=] { return RunOrvak(plain, plain, v); });
      add("orvak, sealed files",
          [=] { return RunOrvak(sealed, "file:" + sealed + "?vfs=sealed-bench", v); });
      if (sqlcipher) {
        add("SQLCipher 3.4.1", [=, &o] { return RunPeer(o.sqlcipher, dir, v); });
      }
      if (sqlite3mc) {
        add("SQLite3MC 2.3.5 ChaCha20", [=, &o] { return RunPeer(o.sqlite3mc, dir, v); });
      }
      if (t.title.find(o.only) != std::string::npos) tables.push_back(std::move(t));
    }
  }

  std::printf(
      "sealed_bench: %d rows in one transaction, %d point selects, %d rounds in shuffled "
      "order, median rates\n",
      kRows, kSelects, o.rounds);
  std::printf("native SQLite %s; disk %s; SQLCipher %s; SQLite3MC %s\n", sqlite3_libversion(),
              o.disk.c_str(), sqlcipher ? o.sqlcipher.c_str() : "not run",
              sqlite3mc ? o.sqlite3mc.c_str() : "not run");
  PrintNativeBuild();
  std::vector<std::pair<size_t, size_t>> order;
  for (size_t t = 0; t < tables.size(); ++t) {
    for (size_t s = 0; s < tables[t].systems.size(); ++s) order.emplace_back(t, s);
  }
  std::mt19937 rng(20261220);
  for (int round = 0; round < o.rounds; ++round) {
    std::shuffle(order.begin(), order.end(), rng);
    for (const auto& [t, s] : order) {
      System& sys = tables[t].systems[s];
      const Rates r = sys.run();
      if (!r.ok) Die(tables[t].title + ": " + sys.name + ": the run failed");
      sys.series.Add({r.insert, r.select});
    }
  }
  for (const Table& t : tables) {
    std::printf("\n%s\n", t.title.c_str());
    std::vector<Series> rows;
    for (const System& s : t.systems) rows.push_back(s.series);
    PrintTable({"insert rows/s", "selects/s"}, rows);
  }
  std::printf("\naims:\n");
  for (const Table& t : tables) {
    auto find = [&](const std::string& prefix) -> const System* {
      for (const System& s : t.systems) {
        if (s.name.rfind(prefix, 0) == 0) return &s;
      }
      return nullptr;
    };
    const System* sealed = find("orvak, sealed");
    const System* plain = find("orvak, plain");
    const bool cold = t.title.find("cold") != std::string::npos;
    const std::string at = " (" + t.title + ")";
    Aim(("sealed / plain, insert" + at).c_str(),
        sealed->series.MedianOf(0) / plain->series.MedianOf(0), 0.85);
    Aim(("sealed / plain, select" + at).c_str(),
        sealed->series.MedianOf(1) / plain->series.MedianOf(1), 0.85);
    for (const auto& [peer, insert_aim] :
         {std::pair{"SQLite3MC", 2.0}, std::pair{"SQLCipher", 2.5}}) {
      const System* p = find(peer);
      if (p == nullptr) continue;
      Aim(("sealed / " + std::string(peer) + ", insert" + at).c_str(),
          sealed->series.MedianOf(0) / p->series.MedianOf(0), insert_aim);
      if (cold) {
        Aim(("sealed / " + std::string(peer) + ", select" + at).c_str(),
            sealed->series.MedianOf(1) / p->series.MedianOf(1), 3.0);
      }
    }
  }
  if (!o.png.empty()) Chart(o, tables);
  return 0;
}

}  // namespace
}  // namespace orvak::bench

int main(int argc, char** argv) { return orvak::bench::Main(argc, argv); }
