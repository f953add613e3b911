// Power loss under transactions larger than a sealed database buffers
// (sealvfs over the fault layer over the operating-system VFS, both journal
// modes): such a transaction reaches the file in several flushes with no
// sync between them, and one that shrinks the file flushes at the
// truncation before the engine's sync. For each n the power goes at the
// nth sync, where every sector written since the sync before keeps its new
// bytes, its old ones or garbage (util/fault_vfs.h), as the seed decides.
// The database must open, pass integrity_check and hold the transactions
// that committed, and at most the one in flight. (Each flush wrote R, so a
// power loss could keep an R that named nodes it garbled, or garble both
// places of R: the database then failed to open for good, "a node of the
// database's tree fails authentication", "damaged header".)
#include <algorithm>
#include <array>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "orvak/conn.h"
#include "orvak/sealvfs/sealvfs.h"
#include "orvak/vfs/vfs.h"
#include "util/conn_testing.h"
#include "util/fault_vfs.h"
#include "util/temp_dir.h"

namespace orvak {
namespace {

using testing::FaultVFS;
using testing::TempDir;

constexpr int kRows = 400;  // one page each: more blocks than a flush holds
constexpr int kTxns = 3;
constexpr int kSeeds = 4;

// Transactions 1 and 2 rewrite every row; 3 deletes half of them, which
// shrinks the file (auto_vacuum).
std::string TxnSQL(int m) {
  if (m < 3) return "UPDATE t SET n = " + std::to_string(m) + ", b = randomblob(3000)";
  return "DELETE FROM t WHERE k > " + std::to_string(kRows / 2);
}

// The rows, and their least and greatest n, after transaction m (0: none).
std::string Expected(int m) {
  const int rows = m < 3 ? kRows : kRows / 2;
  const int n = std::min(m, 2);
  return std::to_string(rows) + "|" + std::to_string(n) + "|" + std::to_string(n) + "\n";
}

class SealedPowerLoss : public ::testing::TestWithParam<const char*> {
 protected:
  // A fresh fault layer with its seed, a sealed VFS over it and the name
  // of a new database.
  void Fresh(int run, uint64_t seed) {
    fault_ = std::make_shared<FaultVFS>(vfs::Find("os"), false, seed);
    vfs::Register("fault-power", fault_);
    sealvfs::Options options;
    options.inner_vfs = "fault-power";
    sealvfs::Register(
        "sealed-power",
        [](std::string_view) -> std::expected<sealvfs::Secret, Error> {
          std::array<uint8_t, sealvfs::Secret::kKeySize> key;
          key.fill(0x70);
          return sealvfs::Secret::Key(key);
        },
        options);
    uri_ = "file:" + dir_.File("db" + std::to_string(run) + "-" + std::to_string(seed)) +
           "?vfs=sealed-power&_pragma=synchronous(FULL)";
  }

  void Create() {
    auto c = OpenOrFail(uri_);
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(c->Exec(std::string("PRAGMA auto_vacuum=FULL; PRAGMA journal_mode=") + GetParam() +
                        "; CREATE TABLE t(k INTEGER PRIMARY KEY, n INTEGER, b BLOB);"
                        "WITH RECURSIVE r(k) AS (SELECT 1 UNION ALL SELECT k + 1 FROM r "
                        "WHERE k < " +
                        std::to_string(kRows) +
                        ") INSERT INTO t SELECT k, 0, randomblob(3000) FROM r")
                    .ok());
    ASSERT_TRUE(c->Close().ok());
  }

  // Runs the transactions until one fails: how many committed.
  int Workload() {
    auto c = Conn::Open(uri_);
    if (!c) return 0;
    int committed = 0;
    for (int m = 1; m <= kTxns; ++m) {
      if (!(*c)->Exec(TxnSQL(m)).ok()) break;
      ++committed;
    }
    (void)(*c)->Close();
    return committed;
  }

  // Empty when the database passes after committed transactions.
  std::string Verdict(int committed) {
    auto c = Conn::Open(uri_);
    if (!c) return "reopen: " + c.error().Text();
    const std::string check = QueryText(**c, "PRAGMA integrity_check");
    const std::string state = QueryText(**c, "SELECT count(*), min(n), max(n) FROM t");
    (void)(*c)->Close();
    if (check != "ok\n") return "integrity_check: " + check;
    if (state == Expected(committed) || state == Expected(committed + 1)) return "";
    return std::to_string(committed) + " committed, but: " + state;
  }

  TempDir dir_{std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : ""};
  std::shared_ptr<FaultVFS> fault_;
  std::string uri_;
};

TEST_P(SealedPowerLoss, AtEverySyncOfLargeTransactions) {
  Fresh(0, 0);
  Create();
  fault_->Disarm();
  ASSERT_EQ(Workload(), kTxns);
  const int64_t syncs = fault_->Calls(testing::kSync);
  ASSERT_GT(syncs, 4);
  for (int64_t n = 1; n <= syncs; ++n) {
    for (int seed = 1; seed <= kSeeds; ++seed) {
      Fresh(static_cast<int>(n), static_cast<uint64_t>(seed));
      Create();
      fault_->CutPowerAt(testing::kSync, n);
      const int committed = Workload();
      fault_->PowerLoss();
      ASSERT_EQ(Verdict(committed), "") << "power lost at sync " << n << ", seed " << seed;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(JournalModes, SealedPowerLoss, ::testing::Values("delete", "wal"),
                         [](const ::testing::TestParamInfo<const char*>& p) {
                           return std::string(p.param);
                         });

}  // namespace
}  // namespace orvak
