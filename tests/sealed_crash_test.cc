// A writer on sealed files killed with SIGKILL at random moments, over and
// over, at every page size and synchronous setting of both journal modes:
// each time the database opens, passes integrity_check and holds every
// transaction the writer reported as committed, and a WAL takes its
// checkpoints, as on plain files. (A kill stops a write between pages of
// the file; records that crossed pages once tore there: later opens failed
// with "disk I/O error", checkpoints failed for good, and commits of a WAL
// with synchronous=NORMAL were lost.)
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <ostream>
#include <random>
#include <string>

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

constexpr int kRowsPerTxn = 12;
constexpr int kLiveTxns = 5;

struct killCase {
  const char* journal_mode;
  int page_size;
  const char* synchronous;
};

void PrintTo(const killCase& c, std::ostream* os) {
  *os << c.journal_mode << " " << c.page_size << " " << c.synchronous;
}

int Kills() {
  const char* env = std::getenv("ORVAK_CRASH_KILLS");
  const int n = env != nullptr ? std::atoi(env) : 0;
  return n > 0 ? n : 40;
}

std::string Uri(const std::string& path) { return sealvfs::testing::FixedKeyUri(path); }

// Transaction k deletes transaction k - kLiveTxns, rewrites part of k - 1
// and inserts its own rows, then counts itself in meta; reported after the
// commit returns.
int Writer(const std::string& db, const killCase& c, int report_fd) {
  auto opened = Conn::Open(db);
  if (!opened) return 2;
  Conn& conn = **opened;
  if (conn.Exec(std::string("PRAGMA busy_timeout=5000; PRAGMA synchronous=") + c.synchronous +
                "; PRAGMA wal_autocheckpoint=25")) {
    return 3;
  }
  auto next = conn.Prepare("SELECT n FROM meta");
  if (!next || !next->stmt->Step()) return 4;
  int txn = next->stmt->ColumnInt(0);
  if (!next->stmt->Close().ok()) return 5;
  for (;; ++txn) {
    const std::string k = std::to_string(txn);
    const Error err =
        conn.Exec("BEGIN; DELETE FROM t WHERE txn = " + std::to_string(txn - kLiveTxns) +
                  "; UPDATE t SET payload = randomblob(300) WHERE id % 5 = 0 AND txn = " +
                  std::to_string(txn - 1) +
                  "; WITH RECURSIVE s(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM s WHERE i < " +
                  std::to_string(kRowsPerTxn - 1) + ") INSERT INTO t SELECT " + k + " * " +
                  std::to_string(kRowsPerTxn) + " + i, " + k +
                  ", randomblob(CASE WHEN i = 0 THEN 5000 ELSE 400 END) FROM s;"
                  "UPDATE meta SET n = n + 1; COMMIT");
    if (err) {
      std::fprintf(stderr, "sealed_crash_test writer: %s\n", err.Text().c_str());
      return 6;
    }
    if (write(report_fd, &txn, sizeof txn) != sizeof txn) return 7;
  }
}

class SealedCrashTest : public ::testing::TestWithParam<killCase> {
 protected:
  TempDir dir_;
};

TEST_P(SealedCrashTest, EveryReportedCommitSurvivesAKill) {
  const killCase& c = GetParam();
  const std::string db = Uri(dir_.File("kill.db"));
  {
    auto conn = OpenOrFail(db);
    ASSERT_NE(conn, nullptr);
    ASSERT_TRUE(conn->Exec("PRAGMA page_size=" + std::to_string(c.page_size) +
                           "; PRAGMA journal_mode=" + c.journal_mode)
                    .ok());
    ASSERT_TRUE(conn->Exec("CREATE TABLE t(id INTEGER PRIMARY KEY, txn INT, payload BLOB);"
                           "CREATE INDEX t_txn ON t(txn);"
                           "CREATE TABLE meta(n INT); INSERT INTO meta VALUES (0)")
                    .ok());
  }
  std::mt19937 rng(c.page_size * 7 + c.synchronous[0]);
  int reported = -1;
  for (int kill = 0; kill < Kills(); ++kill) {
    SCOPED_TRACE("kill " + std::to_string(kill));
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    Child child = Child::Fork([&] {
      close(fds[0]);
      return Writer(db, c, fds[1]);
    });
    close(fds[1]);
    int txn = 0;
    pollfd first = {fds[0], POLLIN, 0};
    ASSERT_EQ(poll(&first, 1, 60000), 1) << "no commit within a minute";
    ASSERT_EQ(read(fds[0], &txn, sizeof txn), static_cast<ssize_t>(sizeof txn));
    reported = txn;
    usleep(std::uniform_int_distribution<int>(0, 15000)(rng));
    child.Kill(SIGKILL);
    EXPECT_EQ(child.Wait(), 128 + SIGKILL);
    while (read(fds[0], &txn, sizeof txn) == static_cast<ssize_t>(sizeof txn)) reported = txn;
    close(fds[0]);

    auto conn = Conn::Open(db);
    ASSERT_TRUE(conn.has_value()) << conn.error().Text();
    ASSERT_EQ(QueryText(**conn, "PRAGMA integrity_check"), "ok\n");
    const int committed = std::atoi(QueryText(**conn, "SELECT n FROM meta").c_str());
    ASSERT_TRUE(committed == reported + 1 || committed == reported + 2)
        << committed << " committed, last reported " << reported;
    const int live = std::min(committed, kLiveTxns);
    EXPECT_EQ(QueryText(**conn, "SELECT count(*), min(txn), max(txn) FROM t"),
              std::to_string(live * kRowsPerTxn) + "|" + std::to_string(committed - live) + "|" +
                  std::to_string(committed - 1) + "\n");
    // A WAL takes its checkpoints after any kill.
    if (std::string(c.journal_mode) == "wal" && kill % 8 == 7) {
      EXPECT_EQ(QueryText(**conn, "PRAGMA wal_checkpoint(TRUNCATE)").substr(0, 2), "0|");
    }
    ASSERT_TRUE((*conn)->Close().ok());
    reported = committed - 1;
    if (HasFailure()) break;
  }
}

INSTANTIATE_TEST_SUITE_P(
    PageSizesAndSyncs, SealedCrashTest,
    ::testing::Values(killCase{"delete", 512, "full"}, killCase{"delete", 1024, "full"},
                      killCase{"delete", 2048, "normal"}, killCase{"delete", 4096, "full"},
                      killCase{"delete", 1024, "off"}, killCase{"persist", 1024, "normal"},
                      killCase{"truncate", 2048, "full"}, killCase{"wal", 512, "normal"},
                      killCase{"wal", 1024, "full"}, killCase{"wal", 1024, "normal"},
                      killCase{"wal", 4096, "normal"}, killCase{"wal", 8192, "off"}),
    [](const ::testing::TestParamInfo<killCase>& p) {
      return std::string(p.param.journal_mode) + "_" + std::to_string(p.param.page_size) + "_" +
             p.param.synchronous;
    });

}  // namespace
}  // namespace orvak
