// Database files attached to one connection: one transaction spans them,
// commits in all or none (through a super-journal in rollback mode) at any
// power loss, and SQLite's own shell reads what it left in each file.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "orvak/conn.h"
#include "orvak/stmt.h"
#include "orvak/vfs/vfs.h"
#include "util/child.h"
#include "util/conn_testing.h"
#include "util/fault_vfs.h"
#include "util/temp_dir.h"

namespace orvak {
namespace {

using testing::FaultVFS;
using testing::TempDir;

// Names of the files in dir that are left over from a commit: journals,
// super-journals, logs.
std::vector<std::string> Leftovers(const TempDir& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    const std::string name = e.path().filename().string();
    if (!name.ends_with(".db")) out.push_back(name);
  }
  return out;
}

TEST(AttachTest, OneTransactionAcrossFiles) {
  TempDir dir;
  auto c = OpenOrFail(dir.File("main.db"));
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(c->Exec("ATTACH '" + dir.File("one.db") +
                      "' AS one;"
                      "ATTACH 'file:" +
                      dir.File("two.db") +
                      "' AS two;"
                      "CREATE TABLE main.t(x); CREATE TABLE one.u(x UNIQUE);"
                      "CREATE TABLE two.v(x)")
                  .ok());
  EXPECT_EQ(QueryText(*c, "SELECT name, file != '' FROM pragma_database_list ORDER BY seq"),
            "main|1\none|1\ntwo|1\n");

  // Rolled back, in every file.
  ASSERT_TRUE(c->Exec("BEGIN; INSERT INTO t VALUES (1); INSERT INTO u VALUES (1);"
                      "INSERT INTO v VALUES (1); ROLLBACK")
                  .ok());
  EXPECT_EQ(QueryText(*c,
                      "SELECT (SELECT count(*) FROM t) + (SELECT count(*) FROM u) +"
                      " (SELECT count(*) FROM v)"),
            "0\n");
  // A failed statement inside the transaction takes back only itself.
  ASSERT_TRUE(c->Exec("BEGIN; INSERT INTO t VALUES (2); INSERT INTO u VALUES (2)").ok());
  EXPECT_TRUE(
      c->Exec("INSERT INTO v VALUES (2); INSERT INTO u VALUES (2)").Is(ErrorCode::CONSTRAINT));
  ASSERT_TRUE(c->Exec("COMMIT").ok());
  EXPECT_EQ(QueryText(*c, "SELECT t.x, u.x, v.x FROM t, one.u, two.v"), "2|2|2\n");
  EXPECT_EQ(Leftovers(dir), std::vector<std::string>{});

  // A connection that attaches the files later sees the same, and so does
  // SQLite's shell.
  ASSERT_TRUE(c->Exec("DETACH one; DETACH two").ok());
  ASSERT_TRUE(c->Close().ok());
  auto again = OpenOrFail(dir.File("one.db"));
  ASSERT_NE(again, nullptr);
  ASSERT_TRUE(again->Exec("ATTACH '" + dir.File("two.db") + "' AS two").ok());
  EXPECT_EQ(QueryText(*again, "SELECT u.x, v.x FROM u, v"), "2|2\n");
  ASSERT_TRUE(again->Close().ok());
  ASSERT_TRUE(testing::HaveProgram("sqlite3"))
      << "the sqlite3 shell is not installed (scripts/setup-debian.sh)";
  testing::RunResult shell = testing::RunProgram(
      {"sqlite3", "-batch", dir.File("main.db")},
      "ATTACH '" + dir.File("one.db") + "' AS one; ATTACH '" + dir.File("two.db") +
          "' AS two;\nPRAGMA one.integrity_check;\nSELECT t.x, u.x, v.x FROM t, u, v;\n");
  EXPECT_EQ(shell.status, 0);
  EXPECT_EQ(shell.output, "ok\n2|2|2\n");
}

// Transactions k = 1..kTxns, each a row in every file; a power loss at any
// call must leave each file with the same transactions, a prefix of them.
constexpr int kTxns = 3;

class AttachPowerLoss : public ::testing::Test {
 protected:
  void Fresh(int64_t run, uint64_t seed) {
    fault_ = std::make_shared<FaultVFS>(vfs::Find("os"), false, seed);
    vfs::Register("fault-attach", fault_);
    const std::string tag = std::to_string(run) + "-" + std::to_string(seed);
    main_ = dir_.File("main-" + tag + ".db");
    aux_ = dir_.File("aux-" + tag + ".db");
  }

  // A connection to main_ with aux_ attached, both through the fault layer,
  // every removal of a journal durable; null with the error when any of it
  // fails.
  std::unique_ptr<Conn> Connect(Error& err) {
    auto c = Conn::Open("file:" + main_ + "?vfs=fault-attach&_pragma=synchronous(EXTRA)");
    if (!c) {
      err = c.error();
      return nullptr;
    }
    err = (*c)->Exec("ATTACH 'file:" + aux_ +
                     "?vfs=fault-attach' AS aux;"
                     "PRAGMA aux.synchronous=EXTRA; PRAGMA cache_size=4; PRAGMA aux.cache_size=4");
    return err.ok() ? std::move(*c) : nullptr;
  }

  void Create() {
    Error err;
    auto c = Connect(err);
    ASSERT_NE(c, nullptr) << err.Text();
    ASSERT_TRUE(c->Exec("CREATE TABLE main.t(k, pad); CREATE TABLE aux.u(k, pad)").ok());
    ASSERT_TRUE(c->Close().ok());
  }

  // Commits transactions until the first error: how many committed.
  int Workload(Error& err) {
    auto c = Connect(err);
    if (c == nullptr) return 0;
    int committed = 0;
    for (int k = 1; k <= kTxns; ++k) {
      const std::string n = std::to_string(k);
      err = c->Exec("BEGIN; INSERT INTO t VALUES (" + n +
                    ", zeroblob(3000)); INSERT INTO u VALUES (" + n + ", zeroblob(3000)); COMMIT");
      if (!err.ok()) break;
      ++committed;
    }
    if (Error closed = c->Close(); err.ok()) err = closed;
    return committed;
  }

  // Empty when both files pass integrity_check and hold the same
  // transactions 1..m, m being committed or, after an error, one more.
  std::string Verdict(int committed, const Error& err) {
    Error open_err;
    auto c = Connect(open_err);
    if (c == nullptr) return "reopen: " + open_err.Text();
    const std::string checks =
        QueryText(*c, "PRAGMA main.integrity_check") + QueryText(*c, "PRAGMA aux.integrity_check");
    const std::string main_rows =
        QueryText(*c, "SELECT group_concat(k) FROM (SELECT k FROM t ORDER BY k)");
    const std::string aux_rows =
        QueryText(*c, "SELECT group_concat(k) FROM (SELECT k FROM u ORDER BY k)");
    (void)c->Close();
    if (checks != "ok\nok\n") return "integrity_check: " + checks;
    if (main_rows != aux_rows) return "main has " + main_rows + " but aux has " + aux_rows;
    auto upto = [](int m) {
      std::string s;
      for (int k = 1; k <= m; ++k) {
        if (k > 1) s.push_back(',');
        s.append(std::to_string(k));
      }
      s.push_back('\n');
      return s;
    };
    if (main_rows == upto(committed) || (!err.ok() && main_rows == upto(committed + 1))) return "";
    return std::to_string(committed) + " committed (" + err.Text() + "), but both hold " +
           main_rows;
  }

  // On tmpfs where there is one, as the syncs are the fault layer's.
  TempDir dir_{std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : ""};
  std::shared_ptr<FaultVFS> fault_;
  std::string main_, aux_;
};

TEST_F(AttachPowerLoss, ACommitAcrossFilesIsAllOrNothing) {
  Fresh(0, 0);
  Create();
  fault_->Disarm();
  Error err;
  ASSERT_EQ(Workload(err), kTxns) << err.Text();
  const int64_t calls = fault_->Calls(testing::kAll);
  ASSERT_GT(calls, 20);
  // The commits went through a super-journal.
  int super_journals = 0;
  for (const std::string& name : fault_->Names()) {
    super_journals += name.find("-mj") != std::string::npos;
  }
  EXPECT_EQ(super_journals, kTxns);
  for (int64_t n = 1; n <= calls; ++n) {
    for (uint64_t seed = 1; seed <= 3; ++seed) {
      Fresh(n, seed);
      Create();
      fault_->CutPowerAt(testing::kAll, n);
      Error failed;
      const int committed = Workload(failed);
      fault_->PowerLoss();
      EXPECT_EQ(Verdict(committed, failed), "") << "power lost at call " << n << ", seed " << seed;
      if (HasFailure()) return;
    }
  }
  RecordProperty("calls", static_cast<int>(calls));
}

}  // namespace
}  // namespace orvak
