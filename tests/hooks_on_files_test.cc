// Busy waits and the WAL hook on real files, through the operating-system
// VFS: two connections of one process contend for one database file.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "orvak/orvak.h"
#include "util/conn_testing.h"
#include "util/temp_dir.h"

namespace orvak {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

class HooksOnFilesTest : public ::testing::Test {
 protected:
  testing::TempDir dir_;  // before path_, which is made from it
  std::string path_ = dir_.File("hooks.db");
};

TEST_F(HooksOnFilesTest, BusyTimeoutWaitsForAnotherConnectionsLock) {
  auto a = OpenOrFail(path_);
  auto b = OpenOrFail(path_);
  ASSERT_TRUE(a && b);
  // a's commit needs b's shared lock gone, which b takes for a moment at each
  // attempt: a waits for those moments.
  ASSERT_FALSE(a->BusyTimeout(milliseconds(60000)));
  ASSERT_FALSE(a->Exec("CREATE TABLE t(x); BEGIN IMMEDIATE; INSERT INTO t VALUES (1)"));

  // Held for longer than b waits: BUSY once the timeout has passed.
  ASSERT_FALSE(b->BusyTimeout(milliseconds(40)));
  const Clock::time_point start = Clock::now();
  const Error busy = b->Exec("BEGIN IMMEDIATE");
  EXPECT_TRUE(busy.Is(ErrorCode::BUSY)) << busy.Text();
  EXPECT_GE(Clock::now() - start, milliseconds(40));

  // Released while b waits: b goes on.
  ASSERT_FALSE(b->BusyTimeout(milliseconds(60000)));
  std::thread releaser([&] {
    std::this_thread::sleep_for(milliseconds(30));
    EXPECT_FALSE(a->Exec("COMMIT"));
  });
  const Error err = b->Exec("BEGIN IMMEDIATE; INSERT INTO t VALUES (2); COMMIT");
  releaser.join();
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(QueryText(*a, "SELECT count(*) FROM t"), "2\n");
}

TEST_F(HooksOnFilesTest, WalHookSeesCommitsOfItsConnectionOnly) {
  auto a = OpenOrFail(path_);
  auto b = OpenOrFail(path_);
  ASSERT_TRUE(a && b);
  ASSERT_EQ(QueryText(*a, "PRAGMA journal_mode=WAL"), "wal\n");
  std::vector<int> pages_a, pages_b;
  ASSERT_FALSE(a->WalHook([&](Conn&, std::string_view schema, int pages) {
    EXPECT_EQ(schema, "main");
    pages_a.push_back(pages);
    return Error();
  }));
  ASSERT_FALSE(b->WalHook([&](Conn&, std::string_view, int pages) {
    pages_b.push_back(pages);
    return Error();
  }));
  ASSERT_FALSE(a->Exec("CREATE TABLE t(x)"));
  ASSERT_FALSE(b->Exec("INSERT INTO t VALUES (randomblob(20000))"));
  ASSERT_FALSE(a->Exec("INSERT INTO t VALUES (1)"));
  ASSERT_EQ(pages_a.size(), 2u);
  ASSERT_EQ(pages_b.size(), 1u);
  // The log is shared: each commit sees every frame written so far.
  EXPECT_GT(pages_b[0], pages_a[0]);
  EXPECT_GT(pages_a[1], pages_b[0]);
  EXPECT_EQ(QueryText(*b, "SELECT count(*) FROM t"), "2\n");
}

}  // namespace
}  // namespace orvak
