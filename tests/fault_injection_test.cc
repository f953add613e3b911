// I/O faults at every step of a transaction workload, and power loss at
// every step, on the operating-system VFS and on the block VFS, in rollback
// and WAL mode.
//
// For each n over every file operation of the workload, the nth operation
// fails (once, or from then on, or the power goes there). The driver must
// report an error value, and the database, reopened, must pass
// integrity_check and hold exactly the transactions that committed: every
// one whose COMMIT succeeded and at most the one in flight, whole.
//
// An injected failure that SQLite deliberately tolerates (it retries or
// ignores the operation, or it happens in the close after the last commit)
// may let the workload succeed; then every transaction must be there.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "orvak/conn.h"
#include "orvak/orvakvfs/orvakvfs.h"
#include "orvak/stmt.h"
#include "orvak/vfs/vfs.h"
#include "util/conn_testing.h"
#include "util/fault_vfs.h"
#include "util/temp_dir.h"

namespace orvak {
namespace {

using testing::FaultVFS;
using testing::TempDir;

constexpr int kTxns = 3;
constexpr int kRows = 6;

// Transaction i: kRows inserts with page-sized blobs, an update and a
// delete among them, and the counter in meta.
std::string TxnSQL(int i) {
  const std::string n = std::to_string(i);
  std::string sql = "BEGIN;";
  for (int k = 1; k <= kRows; ++k) {
    sql += "INSERT INTO t(txn, k, v, b) VALUES (" + n + "," + std::to_string(k) + ",'" + n + "-" +
           std::to_string(k) + "', zeroblob(900));";
  }
  sql += "UPDATE t SET v = v || 'u' WHERE txn = " + n + " AND k % 2 = 0;";
  sql += "DELETE FROM t WHERE txn = " + n + " AND k % 3 = 0;";
  sql += "UPDATE meta SET n = " + n + ";";
  sql += "COMMIT;";
  return sql;
}

constexpr std::string_view kStateSQL =
    "SELECT (SELECT n FROM meta), txn, count(*), group_concat(v, ',') FROM "
    "(SELECT * FROM t ORDER BY txn, k) GROUP BY txn ORDER BY txn";

// What kStateSQL reads after transactions 1..m.
std::string Expected(int m) {
  std::string out;
  for (int i = 1; i <= m; ++i) {
    std::string vs;
    for (int k = 1; k <= kRows; ++k) {
      if (k % 3 == 0) continue;
      if (!vs.empty()) vs += ',';
      vs += std::to_string(i) + "-" + std::to_string(k) + (k % 2 == 0 ? "u" : "");
    }
    out += std::to_string(m) + "|" + std::to_string(i) + "|" + std::to_string(kRows - kRows / 3) +
           "|" + vs + "\n";
  }
  return out;
}

// kOnce: the nth call fails; kSticky: every call from the nth fails;
// kDiskFull: every write from the nth fails with FULL; kPowerLoss: the
// power goes at the nth call.
enum class Mode { kOnce, kSticky, kDiskFull, kPowerLoss };

struct Config {
  const char* vfs;      // the VFS under the fault layer
  const char* journal;  // "delete" or "wal"
  Mode mode;
};

std::string ConfigName(const ::testing::TestParamInfo<Config>& info) {
  const char* mode[] = {"Once", "Sticky", "DiskFull", "PowerLoss"};
  return std::string(info.param.vfs) + "_" + info.param.journal + "_" +
         mode[static_cast<int>(info.param.mode)];
}

class FaultInjection : public ::testing::TestWithParam<Config> {
 protected:
  static void SetUpTestSuite() { orvakvfs::Register("raw", false); }

  bool OnBlockVFS() const { return std::string_view(GetParam().vfs) != "os"; }
  bool Wal() const { return std::string_view(GetParam().journal) == "wal"; }

  // A fresh fault layer and database name for one run.
  void Fresh(int run) {
    fault_name_ = std::string("fault-") + ConfigName({GetParam(), 0});
    fault_ = std::make_shared<FaultVFS>(vfs::Find(GetParam().vfs), OnBlockVFS());
    vfs::Register(fault_name_, fault_);
    const std::string path = OnBlockVFS() ? "/db" + std::to_string(run) : dir_.File("db" + std::to_string(run));
    uri_ = "file:" + path + "?vfs=" + fault_name_;
    // Without shared memory the block VFS keeps the WAL index in the
    // connection, which needs exclusive locking before the first read.
    if (OnBlockVFS() && Wal()) uri_ += "&_pragma=locking_mode(EXCLUSIVE)";
    uri_ += "&_pragma=cache_size(4)";
    // EXTRA also makes the removal of a committed rollback journal durable
    // (the switch to WAL commits through one, too).
    uri_ += "&_pragma=synchronous(EXTRA)";
  }

  void CreateDatabase() {
    auto c = OpenOrFail(uri_);
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(c->Exec(std::string("PRAGMA journal_mode=") + GetParam().journal).ok());
    ASSERT_TRUE(c->Exec("CREATE TABLE t(txn INTEGER, k INTEGER, v TEXT, b BLOB);"
                        "CREATE INDEX t_v ON t(v);"
                        "CREATE TABLE meta(n INTEGER); INSERT INTO meta VALUES (0)")
                    .ok());
    ASSERT_TRUE(c->Close().ok());
  }

  // Runs the workload until its first error: how many transactions
  // committed, and whether anything failed.
  struct Outcome {
    int committed = 0;
    Error err;
    int64_t calls_at_last_commit = 0;  // counted calls until the last COMMIT returned
  };
  Outcome Workload() {
    Outcome out;
    auto c = Conn::Open(uri_);
    if (!c) {
      out.err = c.error();
      return out;
    }
    for (int i = 1; i <= kTxns && out.err.ok(); ++i) {
      out.err = (*c)->Exec(TxnSQL(i));
      if (out.err.ok()) {
        out.calls_at_last_commit = fault_->Calls(counted_);
        std::string read = QueryText(**c, "SELECT count(*) FROM t");
        if (read.starts_with("error")) out.err = Error::String(read);
        ++out.committed;  // the read's failure does not undo the commit
      }
    }
    if (Error err = (*c)->Close(); out.err.ok()) out.err = err;
    return out;
  }

  // The state after reopening must be that of committed transactions, or of
  // one more when something failed.
  void CheckReopened(int n, const Outcome& out) {
    SCOPED_TRACE("fault at call " + std::to_string(n) + ": " + out.err.Text());
    auto c = OpenOrFail(uri_);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(QueryText(*c, "PRAGMA integrity_check"), "ok\n");
    const std::string state = QueryText(*c, kStateSQL);
    if (out.err.ok()) {
      EXPECT_EQ(state, Expected(kTxns));
    } else if (state != Expected(out.committed)) {
      EXPECT_EQ(state, Expected(out.committed + 1));
    }
    EXPECT_TRUE(c->Close().ok());
  }

  // On tmpfs where there is one: the workload syncs hundreds of times per
  // test, and the durability model is the fault layer's, not the disk's.
  TempDir dir_{std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : ""};
  std::string fault_name_;
  std::shared_ptr<FaultVFS> fault_;
  std::string uri_;
  uint32_t counted_ = testing::kAll;  // the kinds of call that n counts
};

TEST_P(FaultInjection, EveryCallOfTheWorkload) {
  // A clean run counts the calls.
  Fresh(0);
  CreateDatabase();
  fault_->Disarm();
  const Outcome clean = Workload();
  ASSERT_TRUE(clean.err.ok()) << clean.err.Text();
  ASSERT_EQ(clean.committed, kTxns);
  const uint32_t ops = GetParam().mode == Mode::kDiskFull ? testing::kWrite : testing::kAll;
  counted_ = ops;
  const int64_t calls = fault_->Calls(ops);
  ASSERT_GT(calls, 10);

  int tolerated = 0;
  for (int64_t n = 1; n <= calls + 1; ++n) {
    Fresh(static_cast<int>(n));
    CreateDatabase();
    if (GetParam().mode == Mode::kPowerLoss) {
      fault_->CutPowerAt(testing::kAll, n);
    } else if (GetParam().mode == Mode::kDiskFull) {
      fault_->FailAt(ops, n, vfs::ErrorCode::FULL, true);
    } else {
      fault_->FailAt(ops, n, vfs::ErrorCode::OK, GetParam().mode == Mode::kSticky);
    }
    const Outcome out = Workload();
    const bool hit = fault_->Failures() > 0;
    if (GetParam().mode == Mode::kPowerLoss) {
      fault_->PowerLoss();
    } else {
      fault_->Disarm();
    }
    if (n > calls) {
      EXPECT_FALSE(hit);
      EXPECT_TRUE(out.err.ok()) << out.err.Text();
    }
    // After the last commit SQLite reports no failure of an unlock or of the
    // checkpoint that close attempts: the transactions are safe by then.
    if (hit && out.err.ok() && n <= out.calls_at_last_commit) ++tolerated;
    CheckReopened(static_cast<int>(n), out);
    if (::testing::Test::HasFailure()) break;
  }
  // Only a once-failing call can be tolerated (SQLite retries some and
  // ignores others); a failure that lasts must reach the caller.
  if (GetParam().mode != Mode::kOnce) {
    EXPECT_EQ(tolerated, 0);
  }
  RecordProperty("calls", static_cast<int>(calls));
  RecordProperty("tolerated", tolerated);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, FaultInjection,
    ::testing::Values(Config{"os", "delete", Mode::kOnce}, Config{"os", "delete", Mode::kSticky},
                      Config{"os", "delete", Mode::kDiskFull}, Config{"os", "delete", Mode::kPowerLoss},
                      Config{"os", "wal", Mode::kOnce}, Config{"os", "wal", Mode::kSticky},
                      Config{"os", "wal", Mode::kDiskFull}, Config{"os", "wal", Mode::kPowerLoss},
                      Config{"raw", "delete", Mode::kOnce}, Config{"raw", "delete", Mode::kSticky},
                      Config{"raw", "delete", Mode::kDiskFull}, Config{"raw", "delete", Mode::kPowerLoss},
                      Config{"raw", "wal", Mode::kOnce}, Config{"raw", "wal", Mode::kSticky},
                      Config{"raw", "wal", Mode::kDiskFull}, Config{"raw", "wal", Mode::kPowerLoss}),
    ConfigName);

}  // namespace
}  // namespace orvak
