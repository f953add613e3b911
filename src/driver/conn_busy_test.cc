#include "driver/conn_busy.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "driver/conn_state.h"
#include "orvak/conn.h"
#include "orvak/vfs/vfs.h"

namespace orvak {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using vfs::LockLevel;

// A file system in memory whose files of the same name share their bytes
// and their lock, so two connections on one name contend as they would on
// disk. Locks follow SQLite's levels: many SHARED, one RESERVED beside them,
// PENDING keeps new readers out while EXCLUSIVE waits for the rest to leave.
struct MemData {
  std::vector<uint8_t> bytes;
  int shared = 0;  // holders of SHARED or more
  bool reserved = false, pending = false, exclusive = false;
};

class MemVFS final : public vfs::VFS {
 public:
  std::expected<vfs::Opened, Error> Open(std::string_view name, vfs::OpenFlag flags) override;
  Error Delete(std::string_view name, bool) override {
    std::lock_guard lock(mu_);
    files_.erase(std::string(name));
    return {};
  }
  vfs::Result<bool> Access(std::string_view name, vfs::AccessFlag) override {
    std::lock_guard lock(mu_);
    return {files_.contains(std::string(name)), {}};
  }
  vfs::Result<std::string> FullPathname(std::string_view name) override {
    return {std::string(name), {}};
  }

  // Waits until more than `seen` lock requests have been refused, for at
  // most 10 s; whether they have.
  bool WaitForRefusals(int seen) {
    std::unique_lock lock(mu_);
    return refused_changed_.wait_for(lock, std::chrono::seconds(10),
                                     [&] { return refused_ > seen; });
  }
  int Refusals() {
    std::lock_guard lock(mu_);
    return refused_;
  }

  std::mutex mu_;  // guards files_, refused_ and every MemData
  std::map<std::string, std::shared_ptr<MemData>> files_;
  int refused_ = 0;  // lock requests answered BUSY, on every file
  std::condition_variable refused_changed_;
};

class MemFile final : public vfs::File {
 public:
  MemFile(MemVFS* fs, std::shared_ptr<MemData> d) : fs_(fs), d_(std::move(d)) {}
  Error Close() override {
    (void)Unlock(LockLevel::NONE);
    return {};
  }
  vfs::Result<size_t> ReadAt(std::span<uint8_t> buf, int64_t off) override {
    std::lock_guard lock(fs_->mu_);
    const size_t size = d_->bytes.size();
    const size_t n = static_cast<size_t>(off) >= size
                         ? 0
                         : std::min(buf.size(), size - static_cast<size_t>(off));
    if (n != 0) std::memcpy(buf.data(), d_->bytes.data() + off, n);
    if (n < buf.size()) return {n, vfs::EndOfFile()};
    return {n, {}};
  }
  Error WriteAt(std::span<const uint8_t> buf, int64_t off) override {
    std::lock_guard lock(fs_->mu_);
    if (d_->bytes.size() < off + buf.size()) d_->bytes.resize(off + buf.size());
    std::memcpy(d_->bytes.data() + off, buf.data(), buf.size());
    return {};
  }
  Error Truncate(int64_t size) override {
    std::lock_guard lock(fs_->mu_);
    d_->bytes.resize(static_cast<size_t>(size));
    return {};
  }
  Error Sync(vfs::SyncFlag) override { return {}; }
  vfs::Result<int64_t> Size() override {
    std::lock_guard lock(fs_->mu_);
    return {static_cast<int64_t>(d_->bytes.size()), {}};
  }
  Error Lock(LockLevel level) override {
    std::lock_guard lock(fs_->mu_);
    Error err = TakeLock(level);
    if (err) {
      fs_->refused_++;
      fs_->refused_changed_.notify_all();
    }
    return err;
  }
  Error TakeLock(LockLevel level) {
    const Error busy = vfs::AsError(vfs::ErrorCode::BUSY);
    if (level <= level_) return {};
    if (level == LockLevel::SHARED) {
      if (d_->pending || d_->exclusive) return busy;
      d_->shared++;
    } else if (level == LockLevel::RESERVED) {
      if (d_->reserved) return busy;
      d_->reserved = true;
    } else {  // EXCLUSIVE, through PENDING
      d_->pending = true;
      if (d_->shared > 1) {
        level_ = LockLevel::PENDING;
        return busy;
      }
      d_->exclusive = true;
    }
    level_ = level;
    return {};
  }
  Error Unlock(LockLevel level) override {
    std::lock_guard lock(fs_->mu_);
    if (level >= level_) return {};
    if (level_ >= LockLevel::RESERVED) d_->reserved = false;
    if (level_ >= LockLevel::PENDING) d_->pending = false;
    if (level_ == LockLevel::EXCLUSIVE) d_->exclusive = false;
    if (level == LockLevel::NONE) d_->shared--;
    level_ = level;
    return {};
  }
  vfs::Result<bool> CheckReservedLock() override {
    std::lock_guard lock(fs_->mu_);
    return {d_->reserved || d_->pending || d_->exclusive, {}};
  }
  int SectorSize() override { return 4096; }
  vfs::DeviceCharacteristic DeviceCharacteristics() override { return {}; }

 private:
  MemVFS* fs_;
  std::shared_ptr<MemData> d_;
  LockLevel level_ = LockLevel::NONE;
};

std::expected<vfs::Opened, Error> MemVFS::Open(std::string_view name, vfs::OpenFlag flags) {
  std::lock_guard lock(mu_);
  static int anonymous = 0;
  std::string key = name.empty() ? "temp:" + std::to_string(++anonymous) : std::string(name);
  auto it = files_.find(key);
  if (it == files_.end()) {
    if (!vfs::Has(flags, vfs::OpenFlag::CREATE))
      return std::unexpected(vfs::AsError(vfs::ErrorCode::CANTOPEN));
    it = files_.emplace(key, std::make_shared<MemData>()).first;
  }
  return vfs::Opened{std::make_unique<MemFile>(this, it->second), flags};
}

MemVFS& Mem() {
  static const std::shared_ptr<MemVFS> fs = [] {
    auto made = std::make_shared<MemVFS>();
    vfs::Register("busymem", made);
    return made;
  }();
  return *fs;
}

std::unique_ptr<Conn> OpenMem(std::string_view name) {
  Mem();
  auto c = Conn::Open("file:" + std::string(name) + "?vfs=busymem");
  if (!c) ADD_FAILURE() << c.error().Text();
  return c ? std::move(*c) : nullptr;
}

// a holds the write lock of the shared database until Commit. Its COMMIT
// waits for a reader that b may hold for a moment between its own tries.
struct Holder {
  std::unique_ptr<Conn> a, b;
  explicit Holder(std::string_view name) : a(OpenMem(name)), b(OpenMem(name)) {
    EXPECT_FALSE(a->Exec("PRAGMA busy_timeout = 10000"));
    EXPECT_FALSE(a->Exec("CREATE TABLE IF NOT EXISTS t(x)"));
    EXPECT_FALSE(a->Exec("BEGIN IMMEDIATE; INSERT INTO t VALUES (1)"));
  }
};

// b's Exec of sql, on a thread of its own. A wait that should have ended
// lasts 60 s or for ever, so one still running after 10 s fails the test, and
// a's COMMIT then frees the lock to let it finish.
Error ExecOfB(Holder& h, std::string sql) {
  std::future<Error> done = std::async(std::launch::async, [&h, sql] { return h.b->Exec(sql); });
  if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << sql << ": still waiting after 10 s";
    EXPECT_FALSE(h.a->Exec("COMMIT"));
  }
  return done.get();
}

TEST(BusyTimeout, GivesUpAfterTheTimeout) {
  Holder h("/timeout.db");
  ASSERT_FALSE(h.b->Exec("PRAGMA busy_timeout = 40"));
  const Clock::time_point start = Clock::now();
  Error err = h.b->Exec("BEGIN IMMEDIATE");
  EXPECT_TRUE(err.Is(ErrorCode::BUSY)) << err.Text();
  EXPECT_GE(Clock::now() - start, milliseconds(40));
  ASSERT_FALSE(h.a->Exec("COMMIT"));
  EXPECT_FALSE(h.b->Exec("BEGIN IMMEDIATE; COMMIT"));
}

TEST(BusyTimeout, RetriesUntilTheLockIsFree) {
  Holder h("/retry.db");
  ASSERT_FALSE(h.b->Exec("PRAGMA busy_timeout = 60000"));
  // The lock goes once b has been refused it, so b gets it by a retry.
  const int refused = Mem().Refusals();
  std::thread releaser([&] {
    EXPECT_TRUE(Mem().WaitForRefusals(refused));
    EXPECT_FALSE(h.a->Exec("COMMIT"));
  });
  Error err = h.b->Exec("BEGIN IMMEDIATE; INSERT INTO t VALUES (2); COMMIT");
  releaser.join();
  EXPECT_FALSE(err) << err.Text();
  auto p = h.b->Prepare("SELECT count(*) FROM t");
  ASSERT_TRUE(p && p->stmt->Step());
  EXPECT_EQ(p->stmt->ColumnInt64(0), 2);
}

TEST(BusyTimeout, EndedInterruptStopsTheWait) {
  Holder h("/interrupt.db");
  ASSERT_FALSE(h.b->Exec("PRAGMA busy_timeout = 60000"));
  h.b->SetInterrupt(Interrupt::WithDeadline(Clock::now() + milliseconds(30)));
  Error err = ExecOfB(h, "BEGIN IMMEDIATE");
  EXPECT_TRUE(err.Is(ErrorCode::BUSY)) << err.Text();
  h.b->SetInterrupt(Interrupt());
  ASSERT_FALSE(h.a->Exec("COMMIT"));
}

TEST(BusyHandler, CalledWithCountsUntilItGivesUp) {
  Holder h("/handler.db");
  std::vector<int> counts;
  ASSERT_FALSE(h.b->BusyHandler([&counts](const Interrupt&, int count) {
    counts.push_back(count);
    return count < 3;
  }));
  EXPECT_TRUE(h.b->Exec("BEGIN IMMEDIATE").Is(ErrorCode::BUSY));
  EXPECT_EQ(counts, (std::vector<int>{0, 1, 2, 3}));

  // One that always retries still ends with the interrupt context.
  counts.clear();
  ASSERT_FALSE(h.b->BusyHandler([&counts](const Interrupt&, int count) {
    counts.push_back(count);
    return true;
  }));
  h.b->SetInterrupt(Interrupt::WithDeadline(Clock::now() + milliseconds(20)));
  EXPECT_TRUE(ExecOfB(h, "BEGIN IMMEDIATE").Is(ErrorCode::BUSY));
  EXPECT_FALSE(counts.empty());
  h.b->SetInterrupt(Interrupt());

  // The context it is handed is the connection's: ending it ends the wait,
  // before the next call.
  counts.clear();
  ASSERT_FALSE(h.b->BusyHandler([&counts](const Interrupt& ctx, int count) {
    counts.push_back(count);
    if (count == 2) ctx.Cancel();
    return true;
  }));
  const Interrupt ctx = Interrupt::Cancellable();
  h.b->SetInterrupt(ctx);
  EXPECT_TRUE(ExecOfB(h, "BEGIN IMMEDIATE").Is(ErrorCode::BUSY));
  EXPECT_EQ(counts, (std::vector<int>{0, 1, 2}));
  EXPECT_TRUE(ctx.Ended());
  h.b->SetInterrupt(Interrupt());

  // A busy timeout replaces the handler.
  counts.clear();
  ASSERT_FALSE(h.b->Exec("PRAGMA busy_timeout = 5"));
  EXPECT_TRUE(h.b->Exec("BEGIN IMMEDIATE").Is(ErrorCode::BUSY));
  EXPECT_TRUE(counts.empty());
  // An empty slot means no retries, and no busy timeout either.
  ASSERT_FALSE(h.b->Exec("PRAGMA busy_timeout = 60000"));
  ASSERT_FALSE(h.b->BusyHandler(nullptr));
  auto timeout = h.b->Prepare("PRAGMA busy_timeout");
  ASSERT_TRUE(timeout && timeout->stmt->Step());
  EXPECT_EQ(timeout->stmt->ColumnInt64(0), 0);
  ASSERT_FALSE(timeout->stmt->Close());
  EXPECT_TRUE(ExecOfB(h, "BEGIN IMMEDIATE").Is(ErrorCode::BUSY));
  ASSERT_FALSE(h.a->Exec("COMMIT"));
}

// The timeout's decisions, one call at a time.
TEST(BusyTimeout, Algorithm) {
  auto c = OpenMem("/algorithm.db");
  internal::ConnState& s = internal::ConnAccess::State(*c);
  ASSERT_EQ(s.busylst, Clock::time_point());

  // First call of a wait: retry, no pause after a long quiet time.
  const Clock::time_point before = Clock::now();
  EXPECT_TRUE(internal::busyTimeout(s, 0, 1));
  EXPECT_GE(s.busy1st, before);
  EXPECT_GE(s.busylst, s.busy1st);

  // A call right after the previous one pauses before answering, and the
  // end of the pause is the new last call. The pauses are random, up to
  // about 2.1 ms: eight of them add up to less than 1 ms about once in ten
  // million runs, while eight calls without a pause take microseconds.
  const Clock::time_point last = s.busylst;
  for (int count = 1; count <= 8; count++) EXPECT_TRUE(internal::busyTimeout(s, count, 60000));
  EXPECT_GE(s.busylst - last, milliseconds(1));

  // 1 ms after the first call of the wait, a 1 ms timeout gives up.
  std::this_thread::sleep_for(milliseconds(2));
  const Clock::time_point kept = s.busylst;
  EXPECT_FALSE(internal::busyTimeout(s, 2, 1));
  EXPECT_EQ(s.busylst, kept);
  // A new wait starts its clock again.
  EXPECT_TRUE(internal::busyTimeout(s, 0, 1));

  Interrupt stop = Interrupt::Cancellable();
  stop.Cancel();
  s.interrupt = stop;
  EXPECT_FALSE(internal::busyTimeout(s, 0, 1000));
  s.interrupt = Interrupt();
}

TEST(Random, NonNegativeAndVaried) {
  std::vector<uint64_t> seen;
  for (int i = 0; i < 64; i++) {
    const uint64_t r = internal::randomUint63();
    EXPECT_LT(r, uint64_t{1} << 63);
    seen.push_back(r);
  }
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(std::unique(seen.begin(), seen.end()), seen.end());
}

// The WAL hook, on a database whose log lives in the memory VFS (exclusive
// locking: the VFS has no shared memory).
TEST(WalHook, SeesEachCommitAndCanFailIt) {
  auto c = OpenMem("/wal.db");
  ASSERT_FALSE(c->Exec("PRAGMA locking_mode = EXCLUSIVE"));
  auto mode = c->Prepare("PRAGMA journal_mode = WAL");
  ASSERT_TRUE(mode && mode->stmt->Step());
  ASSERT_EQ(mode->stmt->ColumnRawText(0), "wal");
  ASSERT_FALSE(mode->stmt->Close());

  std::vector<std::pair<std::string, int>> calls;
  Error answer;
  Conn* conn = c.get();
  ASSERT_FALSE(c->WalHook([&](Conn& cn, std::string_view schema, int pages) {
    EXPECT_EQ(&cn, conn);
    calls.emplace_back(schema, pages);
    return answer;
  }));
  ASSERT_FALSE(c->Exec("CREATE TABLE t(x)"));
  ASSERT_FALSE(c->Exec("INSERT INTO t VALUES (randomblob(10000))"));
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].first, "main");
  EXPECT_GT(calls[1].second, calls[0].second);  // no checkpoints while the hook is set

  answer = Error::String("log too long");
  Error err = c->Exec("INSERT INTO t VALUES (1)");
  EXPECT_EQ(err.Text(), "sqlite3: SQL logic error");
  EXPECT_TRUE(err.Is(ErrorCode::ERROR));
  answer = ErrorCode::FULL;
  EXPECT_TRUE(c->Exec("INSERT INTO t VALUES (2)").Is(ErrorCode::FULL));
  // The commits themselves stand.
  auto p = c->Prepare("SELECT count(*) FROM t");
  ASSERT_TRUE(p && p->stmt->Step());
  EXPECT_EQ(p->stmt->ColumnInt64(0), 3);
  ASSERT_FALSE(p->stmt->Close());

  // Emptied: no more calls, and automatic checkpoints are back.
  ASSERT_FALSE(c->WalHook(nullptr));
  calls.clear();
  ASSERT_FALSE(c->Exec("INSERT INTO t VALUES (3)"));
  EXPECT_TRUE(calls.empty());
  auto ck = c->Prepare("PRAGMA wal_autocheckpoint");
  ASSERT_TRUE(ck && ck->stmt->Step());
  EXPECT_EQ(ck->stmt->ColumnInt64(0), 1000);
}

}  // namespace
}  // namespace orvak
