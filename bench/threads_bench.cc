// Connections on threads of their own: N threads (1, 2, 4, 8, 12), each
// running the fixed workload (the set-up, the schema, 20000 inserts in one
// transaction, 5000 point selects) kWorkloads times, each time on a
// ":memory:" connection of its own, through orvak and through the same
// amalgamation compiled natively with SQLITE_THREADSAFE=1
// (sqlite3_native_mt), its connections opened with SQLITE_OPEN_NOMUTEX as a
// program that shares no connection between threads would open them. Each round runs every thread
// count for both systems, in a shuffled order. Throughput is whole workloads per second, from the
// moment all threads are released until the last finishes; scaling is throughput at N threads over
// N times that at one, 1.00 being perfect. Connections are opened before the threads are released
// and closed after they finish, so that only the workload is timed.
//
//   threads_bench [rounds]        (default 31)
//   threads_bench nomemstatus [rounds]
//                                 the same, native SQLite's memory statistics
//                                 off (SQLITE_CONFIG_MEMSTATUS), which
//                                 otherwise take one mutex of the process on
//                                 every allocation; orvak's engines keep theirs
//   threads_bench orvak N [runs]  only orvak on N threads, for profilers
#include <unistd.h>

#include <barrier>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <thread>

#include <sys/resource.h>

#include "bench_util.h"
#include "native_workload.h"
#include "orvak/conn.h"
#include "sqlite3.h"

namespace {

using orvak::bench::Median;
using orvak::bench::Seconds;
using Clock = std::chrono::steady_clock;

constexpr int kThreadCounts[] = {1, 2, 4, 8, 12};
constexpr int kWorkloads = 4;  // per thread and run, so that a run outlasts starting threads

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "threads_bench: %s\n", what.c_str());
  std::exit(1);
}

// One thread's connection: opened before the start, its workload run after.
class Worker {
 public:
  virtual ~Worker() = default;
  virtual void Run() = 0;
};

class OrvakWorker final : public Worker {
 public:
  OrvakWorker() {
    auto c = orvak::Conn::Open(":memory:");
    if (!c) Die("open: " + c.error().Text());
    conn_ = std::move(*c);
  }
  void Run() override {
    auto rates = orvak::bench_cmd::Workload(*conn_);
    if (!rates) Die(std::string("orvak ") + rates.error().step + ": " + rates.error().err.Text());
  }

 private:
  std::unique_ptr<orvak::Conn> conn_;
};

class NativeWorker final : public Worker {
 public:
  NativeWorker() {
    if (sqlite3_open_v2(":memory:", &db_,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK)
      Die("native open");
  }
  ~NativeWorker() override { sqlite3_close(db_); }
  void Run() override {
    if (sqlite3_exec(db_, orvak::bench::kSetup, nullptr, nullptr, nullptr) != SQLITE_OK ||
        sqlite3_exec(db_, orvak::bench::kSchema, nullptr, nullptr, nullptr) != SQLITE_OK ||
        orvak::bench::InsertRows(db_, orvak::bench::kRows) < 0 ||
        orvak::bench::PointSelects(db_, orvak::bench::kRows, orvak::bench::kSelects) < 0)
      Die(std::string("native workload: ") + sqlite3_errmsg(db_));
  }

 private:
  sqlite3* db_ = nullptr;
};

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// One run: workloads per second over all threads, and processor time per
// workload in milliseconds, which stays flat as threads are added unless they
// get in one another's way (or share a core's caches with another thread).
struct Run {
  double rate = 0, cpu_ms = 0;
};

// A run of n threads, each running kWorkloads workers of its own.
template <typename W>
Run Throughput(int n) {
  std::vector<std::unique_ptr<Worker>> workers;
  for (int i = 0; i < n * kWorkloads; ++i) workers.push_back(std::make_unique<W>());
  std::barrier start(n + 1);
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i)
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      for (int k = 0; k < kWorkloads; ++k) workers[i * kWorkloads + k]->Run();
    });
  start.arrive_and_wait();
  const auto t0 = Clock::now();
  const double cpu0 = CpuSeconds();
  for (auto& t : threads) t.join();
  const double seconds = Seconds(t0);
  const double cpu = CpuSeconds() - cpu0;
  workers.clear();
  return {n * kWorkloads / seconds, cpu * 1e3 / (n * kWorkloads)};
}

double LoadAverage() {
  double load = 0;
  if (std::FILE* f = std::fopen("/proc/loadavg", "re")) {
    if (std::fscanf(f, "%lf", &load) != 1) load = 0;
    std::fclose(f);
  }
  return load;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 && std::strcmp(argv[1], "orvak") == 0) {
    const int n = std::atoi(argv[2]);
    const int runs = argc > 3 ? std::atoi(argv[3]) : 1;
    for (int r = 0; r < runs; ++r) {
      const Run run = Throughput<OrvakWorker>(n);
      std::printf("%.2f workloads/s, %.2f ms processor time each\n", run.rate, run.cpu_ms);
    }
    return 0;
  }
  const bool memstatus = argc < 2 || std::strcmp(argv[1], "nomemstatus") != 0;
  if (!memstatus) {
    if (sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) != SQLITE_OK) Die("native memstatus");
    argv[1] = argv[0];  // the rounds, if any, come next
    --argc;
    ++argv;
  }
  const int rounds = orvak::bench::RoundsArgument(argc, argv, 31);
  constexpr size_t kCounts = std::size(kThreadCounts);
  // [system][thread count][round]; system 0 is native, 1 orvak.
  std::vector<std::vector<std::vector<double>>> rates(2, std::vector<std::vector<double>>(kCounts));
  auto cpu = rates;
  std::vector<std::pair<int, size_t>> runs;
  for (int system = 0; system < 2; ++system)
    for (size_t k = 0; k < kCounts; ++k) runs.emplace_back(system, k);
  std::mt19937 rng(17);
  const double load_before = LoadAverage();
  for (int r = 0; r < rounds; ++r) {
    std::shuffle(runs.begin(), runs.end(), rng);
    for (const auto& [system, k] : runs) {
      const int n = kThreadCounts[k];
      const Run run = system == 0 ? Throughput<NativeWorker>(n) : Throughput<OrvakWorker>(n);
      rates[system][k].push_back(run.rate);
      cpu[system][k].push_back(run.cpu_ms);
    }
  }
  std::printf(
      "%d interleaved rounds, medians; %u processors; load average %.1f before, %.1f after;\n"
      "native memory statistics %s\n",
      rounds, std::thread::hardware_concurrency(), load_before, LoadAverage(),
      memstatus ? "on (the default)" : "off");
  std::printf("%-8s %12s %8s %8s %12s %8s %8s %8s\n", "threads", "native wl/s", "scaling", "cpu ms",
              "orvak wl/s", "scaling", "cpu ms", "ratio");
  const double native1 = Median(rates[0][0]), orvak1 = Median(rates[1][0]);
  for (size_t k = 0; k < kCounts; ++k) {
    const int n = kThreadCounts[k];
    const double nat = Median(rates[0][k]), orv = Median(rates[1][k]);
    std::printf("%-8d %12.1f %7.2fx %8.2f %12.1f %7.2fx %8.2f %7.2fx\n", n, nat,
                nat / (n * native1), Median(cpu[0][k]), orv, orv / (n * orvak1), Median(cpu[1][k]),
                orv / nat);
  }
  std::printf(
      "(wl/s: whole workloads per second over all threads; scaling: over N x 1 thread;\n"
      " cpu ms: processor time per workload; ratio: orvak over native)\n");
  return 0;
}
