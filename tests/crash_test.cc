// A writer process killed with SIGKILL in the middle of its transactions,
// over and over, must leave a database that opens, passes integrity_check
// and holds every transaction that committed before the kill, in rollback
// and WAL mode, on plain files and on sealed ones (orvak/sealvfs).
//
// Each transaction deletes the oldest transaction still kept (its rows,
// their overflow chains and index entries), rewrites some rows of the
// previous one and inserts its own rows, which take the pages just freed; so
// deletion, the freelist and the reuse of free pages all run under the kill.
// The writer reports each commit on a pipe before it starts the next
// transaction; the test kills it after a random delay and then checks that
// the transactions are complete and contiguous: every reported one is there,
// at most one more (committed but not yet reported), none half done, exactly
// the last kLiveTxns of them kept, every row as its transaction left it, and
// the file no larger than the kept rows need (free pages were reused).
//
// ORVAK_CRASH_KILLS sets the number of kills per journal mode and file kind
// (default 50 on plain files, 100 on sealed ones); scripts/crash-test.sh
// runs many more.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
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
#include "util/temp_dir.h"

namespace orvak {
namespace {

using testing::Child;
using testing::TempDir;

constexpr int kRowsPerTxn = 20;
constexpr int kLiveTxns = 4;       // transactions kept; older ones are deleted
constexpr int kPayload = 700;      // bytes of most rows: several to a page
constexpr int kBigPayload = 9000;  // the first row of each: an overflow chain
// The kept rows, their index and the schema fill 28 pages of 4096 bytes,
// with at most a few more waiting on the freelist; without reuse every
// transaction would add about 8.
constexpr int kMaxPages = 40;

int Kills(bool sealed) {
  const char* env = std::getenv("ORVAK_CRASH_KILLS");
  const int n = env != nullptr ? std::atoi(env) : 0;
  return n > 0 ? n : sealed ? 100 : 50;
}

struct crashCase {
  const char* journal_mode;
  bool sealed;
};

void PrintTo(const crashCase& c, std::ostream* os) {
  *os << c.journal_mode << (c.sealed ? " sealed" : "");
}

// The name a connection opens: the path itself, or a URI through a sealed
// VFS whose key every process of the test knows.
std::string DatabaseName(const std::string& path, bool sealed) {
  if (!sealed) return path;
  static const bool registered = [] {
    sealvfs::Register("sealed-crash",
                      [](std::string_view) -> std::expected<sealvfs::Secret, Error> {
                        std::array<uint8_t, sealvfs::Secret::kKeySize> key;
                        key.fill(0x42);
                        return sealvfs::Secret::Key(key);
                      });
    return true;
  }();
  (void)registered;
  return "file:" + path + "?vfs=sealed-crash";
}

// A writer's failure at step, told on standard error (the exit status alone
// says too little after a kill).
int Failed(int step, const Error& err) {
  std::fprintf(stderr, "crash_test writer: step %d: %s\n", step, err.Text().c_str());
  return step;
}

// Writes transactions until killed. Transaction k deletes transaction
// k - kLiveTxns, sets the payload of every seventh row of transaction k - 1
// to NULL, inserts rows k * kRowsPerTxn + 1 ... + kRowsPerTxn tagged k and
// bumps the counter in meta.
int Writer(const std::string& db, int report_fd) {
  auto c = Conn::Open(db);
  if (!c) return Failed(2, c.error());
  Conn& conn = **c;
  if (Error err = conn.Exec("PRAGMA busy_timeout=5000"); !err.ok()) return Failed(3, err);
  auto next = conn.Prepare("SELECT n FROM meta");
  if (!next) return Failed(4, next.error());
  if (!next->stmt->Step()) return Failed(4, next->stmt->Err());
  int txn = next->stmt->ColumnInt(0);
  if (!next->stmt->Close().ok()) return 5;
  auto ins = conn.Prepare("INSERT INTO t(id, txn, payload) VALUES (?, ?, randomblob(?))");
  if (!ins) return 6;
  Stmt& s = *ins->stmt;
  for (;; ++txn) {
    if (Error err = conn.Exec("BEGIN"); !err.ok()) return Failed(7, err);
    if (Error err = conn.Exec(
            "DELETE FROM t WHERE txn = " + std::to_string(txn - kLiveTxns) +
            "; UPDATE t SET payload = NULL WHERE id % 7 = 0 AND txn = " + std::to_string(txn - 1));
        !err.ok()) {
      return Failed(8, err);
    }
    for (int i = 0; i < kRowsPerTxn; ++i) {
      if (!s.BindInt64(1, int64_t{txn} * kRowsPerTxn + i + 1).ok() || !s.BindInt(2, txn).ok() ||
          !s.BindInt(3, i == 0 ? kBigPayload : kPayload).ok()) {
        return 9;
      }
      s.Step();
      if (!s.Err().ok()) return Failed(10, s.Err());
      if (!s.Reset().ok()) return 10;
    }
    if (Error err = conn.Exec("UPDATE meta SET n = n + 1; COMMIT"); !err.ok())
      return Failed(11, err);
    if (write(report_fd, &txn, sizeof txn) != sizeof txn) return 12;
  }
}

class CrashTest : public ::testing::TestWithParam<crashCase> {
 protected:
  TempDir dir_;
};

TEST_P(CrashTest, KilledWriterLosesNoCommittedTransaction) {
  const std::string db = DatabaseName(dir_.File("crash.db"), GetParam().sealed);
  {
    auto c = Conn::Open(db);
    ASSERT_TRUE(c.has_value()) << c.error().Text();
    ASSERT_TRUE((*c)->Exec(std::string("PRAGMA journal_mode=") + GetParam().journal_mode).ok());
    ASSERT_TRUE((*c)->Exec("CREATE TABLE t(id INTEGER PRIMARY KEY, txn INT, payload BLOB);"
                           "CREATE INDEX t_txn ON t(txn);"
                           "CREATE TABLE meta(n INT); INSERT INTO meta VALUES (0);")
                    .ok());
    ASSERT_TRUE((*c)->Close().ok());
  }
  std::mt19937 rng(12345);
  int reported = -1;  // the last transaction a writer reported
  const int kills = Kills(GetParam().sealed);
  for (int kill = 0; kill < kills; ++kill) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    Child child = Child::Fork([&] {
      close(fds[0]);
      return Writer(db, fds[1]);
    });
    close(fds[1]);
    // Wait for one commit, so the writer is in its loop, then let it run on
    // for a random while and kill it wherever it is.
    int txn = 0;
    pollfd first = {fds[0], POLLIN, 0};
    ASSERT_EQ(poll(&first, 1, 60000), 1) << "kill " << kill << ": no commit within a minute";
    ASSERT_EQ(read(fds[0], &txn, sizeof txn), static_cast<ssize_t>(sizeof txn)) << "kill " << kill;
    reported = txn;
    usleep(std::uniform_int_distribution<int>(0, 20000)(rng));
    child.Kill(SIGKILL);
    EXPECT_EQ(child.Wait(), 128 + SIGKILL);
    while (read(fds[0], &txn, sizeof txn) == static_cast<ssize_t>(sizeof txn)) reported = txn;
    close(fds[0]);

    auto c = Conn::Open(db);
    ASSERT_TRUE(c.has_value()) << c.error().Text();
    ASSERT_EQ(QueryText(**c, "PRAGMA integrity_check"), "ok\n") << "kill " << kill;
    // n transactions committed: the reported count or one more (committed,
    // killed before it could report).
    const std::string n = QueryText(**c, "SELECT n FROM meta");
    const int committed = std::atoi(n.c_str());
    EXPECT_TRUE(committed == reported + 1 || committed == reported + 2)
        << "kill " << kill << ": " << committed << " committed, last reported " << reported;
    // Exactly the last kLiveTxns transactions, each with all its rows.
    const int live = std::min(committed, kLiveTxns);
    EXPECT_EQ(QueryText(**c, "SELECT count(*), count(DISTINCT txn), min(txn), max(txn) FROM t"),
              std::to_string(live * kRowsPerTxn) + "|" + std::to_string(live) + "|" +
                  std::to_string(committed - live) + "|" + std::to_string(committed - 1) + "\n")
        << "kill " << kill;
    // Every row as its transactions left it: in its own transaction, with
    // its payload, or NULL where the next transaction cleared it.
    const std::string k = std::to_string(kRowsPerTxn);
    EXPECT_EQ(QueryText(**c, "SELECT count(*) FROM t WHERE (id - 1) / " + k +
                                 " != txn OR CASE"
                                 " WHEN id % 7 = 0 AND txn < " +
                                 std::to_string(committed - 1) +
                                 " THEN payload IS NOT NULL ELSE length(payload) IS NOT"
                                 " (CASE WHEN (id - 1) % " +
                                 k + " = 0 THEN " + std::to_string(kBigPayload) + " ELSE " +
                                 std::to_string(kPayload) + " END) END"),
              "0\n")
        << "kill " << kill;
    // Deleted pages were reused: the file stays at the size the kept rows
    // need however many transactions ran.
    const int pages = std::atoi(QueryText(**c, "PRAGMA page_count").c_str());
    EXPECT_LE(pages, kMaxPages) << "kill " << kill << ": " << committed << " committed";
    ASSERT_TRUE((*c)->Close().ok());
    reported = committed - 1;
    if (HasFailure()) break;
  }
}

INSTANTIATE_TEST_SUITE_P(JournalModes, CrashTest,
                         ::testing::Values(crashCase{"delete", false}, crashCase{"wal", false},
                                           crashCase{"delete", true}, crashCase{"wal", true}),
                         [](const ::testing::TestParamInfo<crashCase>& p) {
                           return std::string(p.param.journal_mode) +
                                  (p.param.sealed ? "_sealed" : "");
                         });

}  // namespace
}  // namespace orvak
