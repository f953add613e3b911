// Busy waits and the WAL hook on real files, through the operating-system
// VFS: two connections of one process contend for one database file.
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "orvak/orvak.h"
#include "orvak/vfs/vfs.h"
#include "util/conn_testing.h"
#include "util/probe.h"
#include "util/temp_dir.h"

namespace orvak {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// A file of the operating-system VFS whose lock requests that end BUSY are
// counted: a count past the first shows that the engine waited and tried
// again.
class busyCountingFile final : public vfs::File {
 public:
  busyCountingFile(std::unique_ptr<vfs::File> inner, std::shared_ptr<std::atomic<int>> busy)
      : inner_(std::move(inner)), busy_(std::move(busy)) {}
  Error Close() override { return inner_->Close(); }
  vfs::Result<size_t> ReadAt(std::span<uint8_t> buf, int64_t offset) override {
    return inner_->ReadAt(buf, offset);
  }
  Error WriteAt(std::span<const uint8_t> buf, int64_t offset) override {
    return inner_->WriteAt(buf, offset);
  }
  Error Truncate(int64_t size) override { return inner_->Truncate(size); }
  Error Sync(vfs::SyncFlag flags) override { return inner_->Sync(flags); }
  vfs::Result<int64_t> Size() override { return inner_->Size(); }
  Error Lock(vfs::LockLevel level) override {
    Error err = inner_->Lock(level);
    if (err.Is(vfs::ErrorCode::BUSY)) ++*busy_;
    return err;
  }
  Error Unlock(vfs::LockLevel level) override { return inner_->Unlock(level); }
  vfs::Result<bool> CheckReservedLock() override { return inner_->CheckReservedLock(); }
  int SectorSize() override { return inner_->SectorSize(); }
  vfs::DeviceCharacteristic DeviceCharacteristics() override {
    return inner_->DeviceCharacteristics();
  }

 private:
  std::unique_ptr<vfs::File> inner_;
  std::shared_ptr<std::atomic<int>> busy_;
};

// The operating-system VFS with its files' BUSY answers counted (rollback
// mode only: the files offer no shared memory).
class busyCountingVFS final : public vfs::VFS, public vfs::VFSFilename {
 public:
  std::expected<vfs::Opened, Error> Open(std::string_view name, vfs::OpenFlag flags) override {
    return Wrap(os_->Open(name, flags));
  }
  std::expected<vfs::Opened, Error> OpenFilename(const vfs::Filename& name,
                                                 vfs::OpenFlag flags) override {
    return Wrap(dynamic_cast<vfs::VFSFilename&>(*os_).OpenFilename(name, flags));
  }
  Error Delete(std::string_view name, bool sync_dir) override {
    return os_->Delete(name, sync_dir);
  }
  vfs::Result<bool> Access(std::string_view name, vfs::AccessFlag flag) override {
    return os_->Access(name, flag);
  }
  vfs::Result<std::string> FullPathname(std::string_view name) override {
    return os_->FullPathname(name);
  }

  int busy() const { return *busy_; }

 private:
  std::expected<vfs::Opened, Error> Wrap(std::expected<vfs::Opened, Error> opened) {
    if (opened) opened->file = std::make_unique<busyCountingFile>(std::move(opened->file), busy_);
    return opened;
  }

  const std::shared_ptr<vfs::VFS> os_ = vfs::Find("os");
  const std::shared_ptr<std::atomic<int>> busy_ = std::make_shared<std::atomic<int>>(0);
};

class HooksOnFilesTest : public ::testing::Test {
 protected:
  testing::TempDir dir_;  // before path_, which is made from it
  std::string path_ = dir_.File("hooks.db");
};

TEST_F(HooksOnFilesTest, BusyTimeoutWaitsForAnotherConnectionsLock) {
  auto counting = std::make_shared<busyCountingVFS>();
  vfs::Register("busy-counting", counting);
  auto a = OpenOrFail(path_);
  auto b = OpenOrFail("file:" + path_ + "?vfs=busy-counting");
  ASSERT_TRUE(a && b);
  ASSERT_FALSE(a->BusyTimeout(milliseconds(60000)));
  ASSERT_FALSE(a->Exec("CREATE TABLE t(x); BEGIN IMMEDIATE; INSERT INTO t VALUES (1)"));

  // Held for longer than b waits: BUSY once the timeout has passed, after
  // more than one attempt.
  ASSERT_FALSE(b->BusyTimeout(milliseconds(40)));
  const Clock::time_point start = Clock::now();
  const Error busy = b->Exec("BEGIN IMMEDIATE");
  EXPECT_TRUE(busy.Is(ErrorCode::BUSY)) << busy.Text();
  EXPECT_GE(Clock::now() - start, milliseconds(40));
  EXPECT_GT(counting->busy(), 1);

  // Released while b waits, which the releaser knows from b's lock
  // attempts that a's lock turned away since b began: b goes on.
  ASSERT_FALSE(b->BusyTimeout(milliseconds(60000)));
  const int before = counting->busy();
  bool waited = false;
  std::thread releaser([&] {
    waited = testing::WaitUntil([&] { return counting->busy() >= before + 2; });
    EXPECT_FALSE(a->Exec("COMMIT"));
  });
  const Error err = b->Exec("BEGIN IMMEDIATE; INSERT INTO t VALUES (2); COMMIT");
  releaser.join();
  EXPECT_TRUE(waited) << "b never waited for the lock";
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
