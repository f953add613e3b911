// stmt_bench's workload (stmt_workload.h) through orvak's C++ API, text and
// blobs read as views.
#ifndef ORVAK_BENCH_STMT_WORKLOAD_CPP_H_
#define ORVAK_BENCH_STMT_WORKLOAD_CPP_H_

#include <cstdint>
#include <vector>

#include "orvak/conn.h"
#include "stmt_workload.h"

namespace orvak::bench::stmt {

// Loop (a), n times on c: bind+step+reset per second.
inline double OrvakLoop(orvak::Conn& c, int n) {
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
  const double loops = Rate(n, start);
  (void)s.Close();
  return loops;
}

// The workload on a connection of its own: the rates of (a) and (b).
inline std::vector<double> OrvakRun() {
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
  const auto start = Clock::now();
  while (q.Step()) {
    acc += static_cast<uint64_t>(q.ColumnInt64(0));
    acc += static_cast<uint64_t>(q.ColumnDouble(1));
    acc += q.ColumnRawText(2).size();
    acc += q.ColumnRawBlob(3).size();
    ++rows;
  }
  const double scanned = Rate(rows, start);
  if (rows != kTableRows) Die("scan", "wrong row count");
  sink = acc;
  (void)q.Close();
  (void)c.Close();
  return {loops, scanned};
}

}  // namespace orvak::bench::stmt

#endif  // ORVAK_BENCH_STMT_WORKLOAD_CPP_H_
