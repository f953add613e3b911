// The cost of a connection that stays open: opening ":memory:" with every
// connection kept, in rounds until each system holds 10000, and the trend of
// the open's time as they accumulate; opening with a table created and three
// rows inserted; the memory each idle connection holds. orvak against the
// same amalgamation compiled natively and, where the system has it, the
// system's own libsqlite3 (loaded at run time, so that its symbols stay apart
// from the native build's). Each round opens a batch for every system, in a
// shuffled order; the tables print medians over the rounds and the ratio to
// the native build.
//
// Memory is read around each batch: resident (Rss), proportional (Pss, which
// counts a page shared by n mappings once in all), and page tables (VmPTE,
// which Rss leaves out), each per connection.
//
//   conn_bench [rounds]     kept-open opens in rounds (default 40, 10000 in all)
//   conn_bench open N       only N orvak opens, all kept open, for profilers
//   conn_bench table N      only N orvak opens with a table and three rows
#include <dlfcn.h>
#include <malloc.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <string>

#include "bench_util.h"
#include "orvak/conn.h"
#include "sqlite3.h"

namespace {

using orvak::bench::Median;
using orvak::bench::Seconds;
using Clock = std::chrono::steady_clock;

constexpr int kTotal = 10000;     // connections of each system in the first part
constexpr int kTableRounds = 31;  // rounds of the second part
constexpr int kTableBatch = 100;  // connections per round and system there
constexpr const char* kTable[] = {
    "CREATE TABLE t(id INTEGER PRIMARY KEY, email TEXT, body TEXT)",
    "INSERT INTO t(email, body) VALUES('u1@orvak.io', 'first row of three')",
    "INSERT INTO t(email, body) VALUES('u2@orvak.io', 'second row of three')",
    "INSERT INTO t(email, body) VALUES('u3@orvak.io', 'third row of three')",
};
constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "conn_bench: %s\n", what.c_str());
  std::exit(1);
}

// The process's memory now, in KiB.
struct MemoryNow {
  double rss = 0, pss = 0, pte = 0;
};

double FieldKiB(const std::string& text, const std::string& name) {
  const size_t at = text.find("\n" + name + ":");
  if (at == std::string::npos) return 0;
  return std::strtod(text.c_str() + at + name.size() + 2, nullptr);
}

std::string ReadFile(const char* path) {
  std::ifstream in(path);
  std::stringstream s;
  s << '\n' << in.rdbuf();
  return s.str();
}

MemoryNow ReadMemory() {
  const std::string rollup = ReadFile("/proc/self/smaps_rollup");
  const std::string status = ReadFile("/proc/self/status");
  return {FieldKiB(rollup, "Rss"), FieldKiB(rollup, "Pss"), FieldKiB(status, "VmPTE")};
}

// One system under test: how it opens a connection that stays open, runs a
// statement on it, and closes it.
struct System {
  std::string name;
  std::function<void*()> open;
  std::function<void(void*, const char*)> exec;
  std::function<void(void*)> close;
};

System Orvak() {
  return {"orvak",
          [] {
            auto c = orvak::Conn::Open(":memory:");
            if (!c) Die("open: " + c.error().Text());
            return static_cast<void*>(c->release());
          },
          [](void* c, const char* sql) {
            if (orvak::Error err = static_cast<orvak::Conn*>(c)->Exec(sql)) Die(err.Text());
          },
          [](void* c) { delete static_cast<orvak::Conn*>(c); }};
}

System Native() {
  return {
      "native sqlite3",
      [] {
        sqlite3* db = nullptr;
        if (sqlite3_open_v2(":memory:", &db, kOpenFlags, nullptr) != SQLITE_OK) Die("native open");
        return static_cast<void*>(db);
      },
      [](void* db, const char* sql) {
        if (sqlite3_exec(static_cast<sqlite3*>(db), sql, nullptr, nullptr, nullptr) != SQLITE_OK)
          Die("native exec");
      },
      [](void* db) { sqlite3_close(static_cast<sqlite3*>(db)); }};
}

// The system's libsqlite3, or nothing where it cannot be loaded. Its own
// symbols bind first (RTLD_DEEPBIND), never the native build's.
std::optional<System> SystemLibrary() {
  void* lib = dlopen("libsqlite3.so.0", RTLD_NOW | RTLD_LOCAL | RTLD_DEEPBIND);
  if (lib == nullptr) return std::nullopt;
  using OpenFn = int (*)(const char*, sqlite3**, int, const char*);
  using ExecFn = int (*)(sqlite3*, const char*, void*, void*, char**);
  using CloseFn = int (*)(sqlite3*);
  using VersionFn = const char* (*)();
  auto open = reinterpret_cast<OpenFn>(dlsym(lib, "sqlite3_open_v2"));
  auto exec = reinterpret_cast<ExecFn>(dlsym(lib, "sqlite3_exec"));
  auto close = reinterpret_cast<CloseFn>(dlsym(lib, "sqlite3_close"));
  auto version = reinterpret_cast<VersionFn>(dlsym(lib, "sqlite3_libversion"));
  if (!open || !exec || !close || !version) return std::nullopt;
  return System{std::string("system libsqlite3 ") + version(),
                [open] {
                  sqlite3* db = nullptr;
                  if (open(":memory:", &db, kOpenFlags, nullptr) != SQLITE_OK) Die("system open");
                  return static_cast<void*>(db);
                },
                [exec](void* db, const char* sql) {
                  if (exec(static_cast<sqlite3*>(db), sql, nullptr, nullptr, nullptr) != SQLITE_OK)
                    Die("system exec");
                },
                [close](void* db) { close(static_cast<sqlite3*>(db)); }};
}

// What one batch of one system cost: time per connection (µs) and memory
// per connection (KiB).
struct Batch {
  double us = 0, rss = 0, pss = 0, pte = 0;
};

Batch OpenBatch(const System& s, int n, bool table, std::vector<void*>& kept) {
  const MemoryNow before = ReadMemory();
  const auto start = Clock::now();
  for (int i = 0; i < n; ++i) {
    void* c = s.open();
    if (table)
      for (const char* sql : kTable) s.exec(c, sql);
    kept.push_back(c);
  }
  const double seconds = Seconds(start);
  const MemoryNow after = ReadMemory();
  return {seconds * 1e6 / n, (after.rss - before.rss) / n, (after.pss - before.pss) / n,
          (after.pte - before.pte) / n};
}

// Batches of every system over rounds, in a shuffled order each round.
struct Results {
  std::vector<std::vector<Batch>> by_system;  // [system][round]
};

Results RunRounds(const std::vector<System>& systems, int rounds, int batch, bool table,
                  std::mt19937& rng) {
  Results r;
  r.by_system.resize(systems.size());
  std::vector<std::vector<void*>> kept(systems.size());
  std::vector<size_t> order(systems.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  for (int round = 0; round < rounds; ++round) {
    std::shuffle(order.begin(), order.end(), rng);
    for (size_t i : order) r.by_system[i].push_back(OpenBatch(systems[i], batch, table, kept[i]));
  }
  for (size_t i = 0; i < systems.size(); ++i)
    for (void* c : kept[i]) systems[i].close(c);
  // The next part's connections get fresh memory, as these did, rather than
  // the heap pages these leave behind.
  malloc_trim(0);
  return r;
}

double MedianOf(const std::vector<Batch>& batches, size_t from, size_t to, double Batch::*field) {
  std::vector<double> v;
  for (size_t i = from; i < to; ++i) v.push_back(batches[i].*field);
  return Median(v);
}

void PrintTimes(const std::vector<System>& systems, const Results& r, int batch) {
  const size_t rounds = r.by_system[0].size();
  std::printf("%-30s %9s %7s", "µs per open, median", "all", "ratio");
  for (int q = 0; q < 4; ++q) std::printf("  %s%-5d", "q", q + 1);
  std::printf(" %8s\n", "q4/q1");
  const double base = MedianOf(r.by_system[0], 0, rounds, &Batch::us);
  for (size_t i = 0; i < systems.size(); ++i) {
    const auto& b = r.by_system[i];
    const double all = MedianOf(b, 0, rounds, &Batch::us);
    std::printf("%-30s %9.2f %6.2fx", systems[i].name.c_str(), all, all / base);
    double first = 0, last = 0;
    for (size_t q = 0; q < 4; ++q) {
      const double m = MedianOf(b, q * rounds / 4, (q + 1) * rounds / 4, &Batch::us);
      if (q == 0) first = m;
      last = m;
      std::printf("  %6.2f", m);
    }
    std::printf(" %7.2fx\n", last / first);
  }
  std::printf("(quarters: rounds %zu each, up to %zu connections per system)\n", rounds / 4,
              rounds * static_cast<size_t>(batch));
}

void PrintMemory(const std::vector<System>& systems, const Results& r) {
  const size_t rounds = r.by_system[0].size();
  std::printf("%-30s %9s %7s %9s %7s %9s %9s %7s\n", "KiB per idle connection", "Rss", "ratio",
              "Pss", "ratio", "PTE", "Pss+PTE", "ratio");
  auto cost = [&](size_t i) {
    return MedianOf(r.by_system[i], 0, rounds, &Batch::pss) +
           MedianOf(r.by_system[i], 0, rounds, &Batch::pte);
  };
  const double rss0 = MedianOf(r.by_system[0], 0, rounds, &Batch::rss);
  const double pss0 = MedianOf(r.by_system[0], 0, rounds, &Batch::pss);
  for (size_t i = 0; i < systems.size(); ++i) {
    const double rss = MedianOf(r.by_system[i], 0, rounds, &Batch::rss);
    const double pss = MedianOf(r.by_system[i], 0, rounds, &Batch::pss);
    const double pte = MedianOf(r.by_system[i], 0, rounds, &Batch::pte);
    std::printf("%-30s %9.1f %6.2fx %9.1f %6.2fx %9.1f %9.1f %6.2fx\n", systems[i].name.c_str(),
                rss, rss / rss0, pss, pss / pss0, pte, cost(i), cost(i) / cost(0));
  }
}

// For profilers: n orvak opens, all kept until the end.
int ProfileOpens(int n, bool table) {
  const System s = Orvak();
  std::vector<void*> kept;
  const Batch b = OpenBatch(s, n, table, kept);
  std::printf("%.2f µs per open, %.1f KiB Rss, %.1f KiB Pss, %.1f KiB PTE per connection\n", b.us,
              b.rss, b.pss, b.pte);
  for (void* c : kept) s.close(c);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 && std::strcmp(argv[1], "open") == 0) return ProfileOpens(std::atoi(argv[2]), false);
  if (argc > 2 && std::strcmp(argv[1], "table") == 0) return ProfileOpens(std::atoi(argv[2]), true);
  const int rounds = orvak::bench::RoundsArgument(argc, argv, 40);
  const int batch = std::max(1, kTotal / rounds);
  std::vector<System> systems{Native(), Orvak()};
  if (auto lib = SystemLibrary()) systems.push_back(*lib);
  std::mt19937 rng(17);

  const Results kept = RunRounds(systems, rounds, batch, false, rng);
  std::printf("Open \":memory:\", kept open: %d interleaved rounds of %d per system\n", rounds,
              batch);
  PrintTimes(systems, kept, batch);
  PrintMemory(systems, kept);

  const Results table = RunRounds(systems, kTableRounds, kTableBatch, true, rng);
  std::printf("\nOpen, create a table, insert 3 rows, kept open: %d rounds of %d per system\n",
              kTableRounds, kTableBatch);
  PrintTimes(systems, table, kTableBatch);
  PrintMemory(systems, table);
  return 0;
}
