// Writers killed with SIGKILL at random moments while another process keeps
// the database open and reads it all along, as shared files are used: on
// plain and on sealed files (orvak/sealvfs), in rollback and WAL mode, at
// page sizes 512 to 65536, with synchronous NORMAL and FULL.
//
// A writer process commits numbered transactions and reports each on a
// pipe once its COMMIT has stepped to the end; after a random number of
// reports and a random pause the test kills it and starts the next, which
// carries on from what the database holds. The test process itself is the
// reader: one connection, open from the first writer to the last, reads a
// snapshot again and again while the writers run, and after every kill reads
// one more and runs integrity_check. Every snapshot must be exactly what
// transactions 1..n leave, each row intact, with n at least every commit
// reported before the read, at most one past those reported after it (a
// writer killed between its commit and its report), and never less than an
// earlier snapshot showed: nothing committed is lost, nothing half done is
// seen.
//
// Transaction k deletes transaction k - kWindow (so pages are freed and
// reused and the file stays small), marks one row of transaction k - 1
// (an update in place of a page an earlier commit wrote), inserts 1 to 4
// rows, some with overflow chains, whose payload and checksum derive from
// their id, and records k and the sum of the checksums in meta.
//
// ORVAK_SHARED_KILLS sets the kills per configuration (default 40);
// scripts/crash-test.sh runs many more.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "orvak/conn.h"
#include "orvak/sealvfs/sealvfs.h"
#include "orvak/stmt.h"
#include "util/child.h"
#include "util/conn_testing.h"
#include "util/sealed_testing.h"
#include "util/temp_dir.h"

namespace orvak {
namespace {

using testing::Child;
using testing::TempDir;

constexpr int64_t kWindow = 8;  // transactions kept

int Kills() {
  const char* env = std::getenv("ORVAK_SHARED_KILLS");
  const int n = env != nullptr ? std::atoi(env) : 0;
  return n > 0 ? n : 40;
}

struct killCase {
  bool sealed;
  const char* journal;  // "delete" or "wal"
  int page_size;
  const char* sync;  // "normal" or "full"
};

std::string CaseName(const killCase& c) {
  return std::string(c.sealed ? "sealed" : "os") + "_" + c.journal + "_" +
         std::to_string(c.page_size) + "_" + c.sync;
}

void PrintTo(const killCase& c, std::ostream* os) { *os << CaseName(c); }

std::vector<killCase> AllCases() {
  std::vector<killCase> out;
  for (bool sealed : {false, true}) {
    for (const char* journal : {"delete", "wal"}) {
      for (int page_size : {512, 1024, 4096, 65536}) {
        for (const char* sync : {"normal", "full"})
          out.push_back({sealed, journal, page_size, sync});
      }
    }
  }
  return out;
}

std::string DatabaseName(const std::string& path, bool sealed) {
  return sealed ? sealvfs::testing::FixedKeyUri(path) : path;
}

// Transaction k (from 1) inserts RowsIn(k) rows, numbered on from the last
// row of transaction k - 1.
int64_t RowsIn(int64_t k) { return 1 + k % 4; }
int64_t FirstId(int64_t k) {
  const int64_t m = k - 1;  // the rows of transactions 1..m: m + the sum of j % 4
  return 1 + m + 6 * (m / 4) + (m % 4) * (m % 4 + 1) / 2;
}
// The row of transaction k - 1 that transaction k marks.
int64_t Marked(int64_t k) { return FirstId(k - 1) + k % RowsIn(k - 1); }

// The payload and checksum of row x, as SQL over the expression x: every
// fifth row is 2 to 12 KB (an overflow chain at every page size but the
// largest), the others 16 to 715 bytes; x repeats through it.
std::string PayloadSQL(const std::string& x) {
  const std::string len = "(CASE WHEN " + x + " % 5 = 0 THEN 2000 + " + x +
                          " * 7919 % 10000 ELSE 16 + " + x + " * 37 % 700 END)";
  return "substr(replace(hex(zeroblob(" + len + " / 4 + 1)), '00', printf('%07d|', " + x +
         ")), 1, " + len + ")";
}
std::string ChecksumSQL(const std::string& x) { return "(" + x + " * 2654435761 % 4294967291)"; }

// One snapshot, in one statement (so one read transaction): the last
// transaction, whether meta's checksum sum matches the rows, the rows as
// counted through the table and through the index, their ids, the sums of
// their transactions and marks, and how many rows do not hold what their id
// says.
const std::string& SnapshotSQL() {
  static const std::string sql =
      "SELECT (SELECT n FROM meta), (SELECT total FROM meta) IS coalesce(sum(c), 0),"
      " count(*), (SELECT count(*) FROM t INDEXED BY t_k WHERE k > 0),"
      " coalesce(min(id), 0), coalesce(max(id), 0), coalesce(sum(k), 0),"
      " coalesce(sum(hits), 0), coalesce(sum(id * hits), 0),"
      " coalesce(sum(v IS NOT " +
      PayloadSQL("id") + " OR c IS NOT " + ChecksumSQL("id") + "), 0) FROM t";
  return sql;
}

// What SnapshotSQL reads after transactions 1..n.
std::string Expected(int64_t n) {
  const int64_t first_txn = std::max<int64_t>(1, n - kWindow + 1);
  int64_t rows = 0, sum_k = 0, hits = 0, sum_marked = 0;
  for (int64_t k = first_txn; k <= n; ++k) {
    rows += RowsIn(k);
    sum_k += k * RowsIn(k);
    if (k < n) {
      ++hits;
      sum_marked += Marked(k + 1);
    }
  }
  const int64_t min_id = n > 0 ? FirstId(first_txn) : 0;
  const int64_t max_id = n > 0 ? FirstId(n + 1) - 1 : 0;
  return std::to_string(n) + "|1|" + std::to_string(rows) + "|" + std::to_string(rows) + "|" +
         std::to_string(min_id) + "|" + std::to_string(max_id) + "|" + std::to_string(sum_k) + "|" +
         std::to_string(hits) + "|" + std::to_string(sum_marked) + "|0\n";
}

// The writer's pipe carries each committed transaction's number; a failing
// writer sends -1 and its error's text instead.
void Send(int fd, int64_t v) {
  if (write(fd, &v, sizeof v) != sizeof v) _exit(90);
}

int Fail(int fd, const std::string& what, const Error& err) {
  Send(fd, -1);
  const std::string text = what + ": " + err.Text();
  (void)!write(fd, text.data(), text.size());
  return 3;
}

// Commits transactions, from the one after the database's last, until killed.
int Writer(const std::string& db, const char* sync, int fd) {
  auto c = Conn::Open(db);
  if (!c) return Fail(fd, "open", c.error());
  Conn& conn = **c;
  if (Error err = conn.Exec(std::string("PRAGMA busy_timeout=20000; PRAGMA synchronous=") + sync);
      !err.ok()) {
    return Fail(fd, "pragmas", err);
  }
  auto last = conn.Prepare("SELECT n FROM meta");
  if (!last) return Fail(fd, "prepare", last.error());
  if (!last->stmt->Step()) return Fail(fd, "read meta", last->stmt->Err());
  int64_t k = last->stmt->ColumnInt64(0) + 1;
  if (Error err = last->stmt->Close(); !err.ok()) return Fail(fd, "read meta", err);
  auto ins = conn.Prepare("INSERT INTO t(id, k, hits, v, c) VALUES (?1, ?2, 0, " +
                          PayloadSQL("?1") + ", " + ChecksumSQL("?1") + ")");
  auto commit = conn.Prepare("COMMIT");
  if (!ins || !commit) return Fail(fd, "prepare", !ins ? ins.error() : commit.error());
  for (;; ++k) {
    Error err = conn.Exec("BEGIN");
    if (err.ok()) err = conn.Exec("DELETE FROM t WHERE k = ?", k - kWindow);
    if (err.ok() && k > 1) err = conn.Exec("UPDATE t SET hits = hits + 1 WHERE id = ?", Marked(k));
    for (int64_t id = FirstId(k); err.ok() && id < FirstId(k + 1); ++id) {
      err = ins->stmt->BindInt64(1, id);
      if (err.ok()) err = ins->stmt->BindInt64(2, k);
      if (err.ok() && ins->stmt->Step()) err = Error::String("INSERT returned a row");
      if (err.ok()) err = ins->stmt->Err();
      if (err.ok()) err = ins->stmt->Reset();
    }
    if (err.ok()) err = conn.Exec("UPDATE meta SET n = ?, total = (SELECT sum(c) FROM t)", k);
    if (!err.ok()) return Fail(fd, "transaction " + std::to_string(k), err);
    if (commit->stmt->Step()) return Fail(fd, "COMMIT", Error::String("returned a row"));
    if (!commit->stmt->Err().ok())
      return Fail(fd, "COMMIT " + std::to_string(k), commit->stmt->Err());
    // Done: the transaction is committed, and only now reported.
    Send(fd, k);
    if (Error reset = commit->stmt->Reset(); !reset.ok()) return Fail(fd, "reset", reset);
  }
}

// The reading end of a writer's pipe.
class reports {
 public:
  explicit reports(int fd) : fd_(fd) { fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK); }
  ~reports() { close(fd_); }

  // Reads what has arrived: the last reported transaction, or -1 for none.
  int64_t Drain() {
    char buf[4096];
    for (;;) {
      const ssize_t got = read(fd_, buf, sizeof buf);
      if (got <= 0) {
        if (got == 0) closed_ = true;
        break;
      }
      pending_.append(buf, static_cast<size_t>(got));
    }
    size_t at = 0;
    while (!failed_ && pending_.size() - at >= sizeof(int64_t)) {
      int64_t v;
      std::memcpy(&v, pending_.data() + at, sizeof v);
      at += sizeof v;
      if (v < 0) {
        failed_ = true;
      } else {
        last_ = v;
      }
    }
    pending_.erase(0, at);
    return last_;
  }
  // Whether the writer has closed its end (exited or was killed).
  bool closed() const { return closed_; }
  // The error the writer sent, if any (complete once closed).
  std::string failure() const { return failed_ ? pending_ : ""; }

 private:
  const int fd_;
  std::string pending_;
  int64_t last_ = -1;
  bool closed_ = false;
  bool failed_ = false;
};

class SharedKill : public ::testing::TestWithParam<killCase> {
 protected:
  // Reads a snapshot on reader_ and checks it against the reports.
  ::testing::AssertionResult Snapshot(reports& r) {
    const int64_t before = std::max(r.Drain(), floor_);
    const std::string state = QueryText(*reader_, SnapshotSQL());
    const int64_t after = r.Drain();
    if (state.find("error") != std::string::npos) {
      return ::testing::AssertionFailure() << "read " << state;
    }
    const int64_t n = std::atoll(state.c_str());
    if (state != Expected(n)) {
      return ::testing::AssertionFailure() << "read " << state << "expected " << Expected(n);
    }
    if (n < before || n > std::max(after, floor_) + 1) {
      return ::testing::AssertionFailure()
             << "read transaction " << n << ", reported " << before << " before the read and "
             << after << " after it, " << floor_ << " seen earlier";
    }
    floor_ = n;
    ++reads_;
    return ::testing::AssertionSuccess();
  }

  // On tmpfs where there is one: a kill keeps what reached the kernel, so
  // the disk adds nothing but time.
  TempDir dir_{std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : ""};
  std::unique_ptr<Conn> reader_;
  int64_t floor_ = 0;  // the last transaction a snapshot held
  int64_t reads_ = 0;
};

TEST_P(SharedKill, ReaderSeesEveryReportedCommitAndNothingTorn) {
  const killCase& p = GetParam();
  const std::string name = CaseName(p);
  const std::string db = DatabaseName(dir_.File("shared.db"), p.sealed);
  {
    auto c = OpenOrFail(db);
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(c->Exec("PRAGMA page_size=" + std::to_string(p.page_size) +
                        "; PRAGMA journal_mode=" + p.journal)
                    .ok());
    ASSERT_TRUE(c->Exec("CREATE TABLE t(id INTEGER PRIMARY KEY, k INT, hits INT, v TEXT, c INT);"
                        "CREATE INDEX t_k ON t(k);"
                        "CREATE TABLE meta(n INT, total INT); INSERT INTO meta VALUES (0, 0)")
                    .ok());
    ASSERT_EQ(QueryText(*c, "PRAGMA page_size"), std::to_string(p.page_size) + "\n");
    ASSERT_TRUE(c->Close().ok());
  }
  reader_ = OpenOrFail(db);
  ASSERT_NE(reader_, nullptr);
  ASSERT_TRUE(reader_->Exec("PRAGMA busy_timeout=20000").ok());

  std::mt19937 rng(static_cast<uint32_t>(std::hash<std::string>()(name)));
  const int kills = Kills();
  int early_kills = 0;
  for (int kill = 0; kill < kills; ++kill) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    Child writer = Child::Fork([&] {
      close(fds[0]);
      return Writer(db, p.sync, fds[1]);
    });
    close(fds[1]);
    reports r(fds[0]);
    // Now and then the writer dies as it starts (opening, recovering what
    // the last one left); otherwise after a few commits, reading all along.
    if (std::uniform_int_distribution<int>(0, 7)(rng) == 0) {
      ++early_kills;
    } else {
      const int64_t target =
          std::max(r.Drain(), floor_) + 1 + std::uniform_int_distribution<int>(0, 6)(rng);
      auto progress = std::chrono::steady_clock::now();
      int64_t seen = -1;
      while (r.Drain() < target && !r.closed()) {
        ASSERT_TRUE(Snapshot(r)) << "writer " << kill + 1 << ", before its kill";
        if (r.Drain() != seen) {
          seen = r.Drain();
          progress = std::chrono::steady_clock::now();
        }
        // A bound, not a measure: a writer that commits nothing for a
        // minute is stuck.
        ASSERT_LT(std::chrono::steady_clock::now() - progress, std::chrono::minutes(1))
            << "writer " << kill + 1 << " stopped committing";
      }
    }
    usleep(std::uniform_int_distribution<int>(0, 1500)(rng));
    writer.Kill(SIGKILL);
    const int status = writer.Wait();
    while (!r.closed()) r.Drain();
    ASSERT_EQ(r.failure(), "") << "writer " << kill + 1 << " failed";
    ASSERT_EQ(status, 128 + SIGKILL) << "after kill " << kill + 1;
    ASSERT_TRUE(Snapshot(r)) << "after kill " << kill + 1;
    ASSERT_EQ(QueryText(*reader_, "PRAGMA integrity_check"), "ok\n") << "after kill " << kill + 1;
  }
  ASSERT_TRUE(reader_->Close().ok());
  // Every kill but the early ones came after at least one commit.
  EXPECT_GE(floor_, kills - early_kills);
  RecordProperty("transactions", static_cast<int>(floor_));
  RecordProperty("reads", static_cast<int>(reads_));
  RecordProperty("early_kills", early_kills);
}

INSTANTIATE_TEST_SUITE_P(Configurations, SharedKill, ::testing::ValuesIn(AllCases()),
                         [](const ::testing::TestParamInfo<killCase>& p) {
                           return CaseName(p.param);
                         });

}  // namespace
}  // namespace orvak
