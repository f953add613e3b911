// The lock levels of vfsFile between separate open files of one database,
// and against classic POSIX locks of another process.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "orvak/conn.h"
#include "orvak/interrupt.h"
#include "osvfs/os_testing.h"
#include "util/child.h"
#include "util/temp_dir.h"

namespace orvak::vfs::internal {
namespace {

using orvak::testing::TempDir;

// Every program sharing a database must lock exactly SQLite's bytes
// (PENDING_BYTE, RESERVED_BYTE, SHARED_FIRST and SHARED_SIZE of its
// os_unix.c), so a byte moved in the VFS contract has to show here.
static_assert(kPendingByte == 0x40000000 && kReservedByte == 0x40000001 &&
              kSharedFirst == 0x40000002 && kSharedSize == 510);

bool Busy(const Error& e) { return e.code() == 5; }

class LockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.File("l.db");
    a_ = Open(kMainRW);
    b_ = Open(kMainRW);
    probe_ = open(path_.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(probe_, 0);
  }
  void TearDown() override { close(probe_); }

  std::unique_ptr<vfsFile> Open(OpenFlag flags) {
    auto f = OpenOS(names_, path_, flags);
    EXPECT_TRUE(f.has_value());
    return f ? std::move(*f) : nullptr;
  }

  // The lock another description holds on [start, start + len): 'R', 'W' or
  // '-', as an outsider sees it.
  char Held(int64_t start, int64_t len) {
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = start;
    fl.l_len = len;
    EXPECT_EQ(fcntl(probe_, F_OFD_GETLK, &fl), 0);
    return fl.l_type == F_UNLCK ? '-' : fl.l_type == F_RDLCK ? 'R' : 'W';
  }
  // PENDING, RESERVED and the shared range as Held sees them. The range is
  // one letter when its first and last bytes agree and the bytes around the
  // three are free; anything else adds the odd bytes' letters after a '!'.
  std::string Bytes() {
    std::string out{Held(kPendingByte, 1), Held(kReservedByte, 1), Held(kSharedFirst, 1)};
    const std::string odd{Held(kSharedFirst + kSharedSize - 1, 1) == out[2] ? '.' : '?',
                          Held(kPendingByte - 1, 1), Held(kSharedFirst + kSharedSize, 1)};
    if (odd != ".--") out += "!" + odd;
    return out;
  }

  TempDir dir_;
  NameMaker names_;
  std::string path_;
  std::unique_ptr<vfsFile> a_, b_;
  int probe_ = -1;
};

TEST_F(LockTest, EachLevelHoldsItsBytes) {
  EXPECT_EQ(Bytes(), "---");
  ASSERT_TRUE(a_->Lock(LockLevel::SHARED).ok());
  EXPECT_EQ(Bytes(), "--R");
  ASSERT_TRUE(a_->Lock(LockLevel::RESERVED).ok());
  EXPECT_EQ(Bytes(), "-WR");
  ASSERT_TRUE(a_->Lock(LockLevel::EXCLUSIVE).ok());
  EXPECT_EQ(Bytes(), "WWW");
  EXPECT_EQ(a_->LockState(), LockLevel::EXCLUSIVE);
  ASSERT_TRUE(a_->Unlock(LockLevel::SHARED).ok());
  EXPECT_EQ(Bytes(), "--R");
  // Straight from SHARED to EXCLUSIVE takes only the shared range.
  ASSERT_TRUE(a_->Lock(LockLevel::EXCLUSIVE).ok());
  EXPECT_EQ(Bytes(), "--W");
  // Requests at or below the level, and unlocks at or above it, do nothing.
  EXPECT_TRUE(a_->Lock(LockLevel::SHARED).ok());
  EXPECT_EQ(a_->LockState(), LockLevel::EXCLUSIVE);
  ASSERT_TRUE(a_->Unlock(LockLevel::NONE).ok());
  EXPECT_TRUE(a_->Unlock(LockLevel::SHARED).ok());
  EXPECT_EQ(a_->LockState(), LockLevel::NONE);
  EXPECT_EQ(Bytes(), "---");
}

TEST_F(LockTest, WritersExcludeEachOtherAndReaders) {
  ASSERT_TRUE(a_->Lock(LockLevel::SHARED).ok());
  ASSERT_TRUE(b_->Lock(LockLevel::SHARED).ok());
  EXPECT_FALSE(b_->CheckReservedLock().value);
  ASSERT_TRUE(a_->Lock(LockLevel::RESERVED).ok());
  EXPECT_TRUE(a_->CheckReservedLock().value);
  EXPECT_TRUE(b_->CheckReservedLock().value);
  EXPECT_TRUE(Busy(b_->Lock(LockLevel::RESERVED)));

  // b still reads: a stops at PENDING, and new readers are held off.
  EXPECT_TRUE(Busy(a_->Lock(LockLevel::EXCLUSIVE)));
  EXPECT_EQ(a_->LockState(), LockLevel::PENDING);
  auto c = Open(kMainRW);
  EXPECT_TRUE(Busy(c->Lock(LockLevel::SHARED)));
  EXPECT_EQ(c->LockState(), LockLevel::NONE);
  ASSERT_TRUE(b_->Unlock(LockLevel::NONE).ok());
  ASSERT_TRUE(a_->Lock(LockLevel::EXCLUSIVE).ok());
  EXPECT_TRUE(Busy(b_->Lock(LockLevel::SHARED)));
  // Closing a writer releases everything it held.
  ASSERT_TRUE(a_->Close().ok());
  EXPECT_EQ(Bytes(), "---");
  EXPECT_TRUE(b_->Lock(LockLevel::SHARED).ok());
}

TEST_F(LockTest, ReadOnlyFileCannotWrite) {
  auto ro = Open(OpenFlag::READONLY | OpenFlag::MAIN_DB);
  ASSERT_TRUE(ro->Lock(LockLevel::SHARED).ok());
  EXPECT_EQ(ro->Lock(LockLevel::RESERVED).code(), 3850);  // IOERR_LOCK
  EXPECT_EQ(ro->LockState(), LockLevel::SHARED);
}

// Classic POSIX record locks, as SQLite's own VFS takes them, conflict with
// ours on the same bytes.
TEST_F(LockTest, ClassicLocksOfAnotherProcessConflict) {
  int to_child[2], to_parent[2];
  ASSERT_EQ(pipe(to_child), 0);
  ASSERT_EQ(pipe(to_parent), 0);
  auto child = orvak::testing::Child::Fork([&] {
    const int fd = open(path_.c_str(), O_RDWR);
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = kReservedByte;
    fl.l_len = 1;
    if (fcntl(fd, F_SETLK, &fl) != 0) return 1;
    fl.l_type = F_RDLCK;
    fl.l_start = kSharedFirst;
    fl.l_len = kSharedSize;
    if (fcntl(fd, F_SETLK, &fl) != 0) return 2;
    char c = 'x';
    if (write(to_parent[1], &c, 1) != 1) return 3;
    return read(to_child[0], &c, 1) == 1 ? 0 : 4;
  });
  char c;
  ASSERT_EQ(read(to_parent[0], &c, 1), 1);
  ASSERT_TRUE(a_->Lock(LockLevel::SHARED).ok());
  EXPECT_TRUE(a_->CheckReservedLock().value);
  EXPECT_TRUE(Busy(a_->Lock(LockLevel::RESERVED)));
  ASSERT_EQ(write(to_child[1], "x", 1), 1);
  EXPECT_EQ(child.Wait(), 0);
  EXPECT_FALSE(a_->CheckReservedLock().value);
  EXPECT_TRUE(a_->Lock(LockLevel::RESERVED).ok());
  for (int fd : {to_child[0], to_child[1], to_parent[0], to_parent[1]}) close(fd);
}

// A peer holds PENDING_BYTE (SQLite's own VFS does while it rolls back a hot
// journal; here a process that simply keeps it). The writer's wait for it
// ends when the busy handler gives up or the connection's interrupt ends, and
// goes on to EXCLUSIVE once the peer lets go.
TEST_F(LockTest, WaitForPendingEndsWithTheBusyHandlerOrTheInterrupt) {
  int to_child[2], to_parent[2];
  ASSERT_EQ(pipe(to_child), 0);
  ASSERT_EQ(pipe(to_parent), 0);
  auto child = orvak::testing::Child::Fork([&] {
    // Waits for the parent's go (its SHARED lock passes through PENDING, so
    // the peer must not hold it before then), then takes PENDING. Lets go by
    // itself after 10 s: a wait without a limit then shows as a failure, not
    // a hang.
    char c = 'x';
    pollfd p{to_child[0], POLLIN, 0};
    if (poll(&p, 1, 10000) != 1 || read(to_child[0], &c, 1) != 1) return 6;
    const int fd = open(path_.c_str(), O_RDWR);
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = kPendingByte;
    fl.l_len = 1;
    if (fcntl(fd, F_SETLK, &fl) != 0) return 1;
    if (write(to_parent[1], &c, 1) != 1) return 2;
    if (poll(&p, 1, 10000) != 1 || read(to_child[0], &c, 1) != 1) return 3;
    fl.l_type = F_UNLCK;
    if (fcntl(fd, F_SETLK, &fl) != 0) return 4;
    return write(to_parent[1], &c, 1) == 1 ? 0 : 5;
  });
  ASSERT_TRUE(a_->Lock(LockLevel::SHARED).ok());
  ASSERT_TRUE(a_->Lock(LockLevel::RESERVED).ok());
  char c;
  ASSERT_EQ(write(to_child[1], "g", 1), 1);
  ASSERT_EQ(read(to_parent[0], &c, 1), 1);

  // Without a busy handler the wait ends at once.
  EXPECT_TRUE(Busy(a_->Lock(LockLevel::EXCLUSIVE)));
  EXPECT_EQ(a_->LockState(), LockLevel::RESERVED);

  // The handler decides how often to try again.
  int calls = 0;
  a_->BusyHandler([&] { return ++calls < 4; });
  EXPECT_TRUE(Busy(a_->Lock(LockLevel::EXCLUSIVE)));
  EXPECT_EQ(calls, 4);
  EXPECT_EQ(a_->LockState(), LockLevel::RESERVED);

  // A handler that would wait forever is stopped by the interrupt.
  auto conn = Conn::Open(":memory:");
  ASSERT_TRUE(conn.has_value());
  const Interrupt ctx = Interrupt::Cancellable();
  (*conn)->SetInterrupt(ctx);
  a_->SetInterrupt([c = conn->get()] { return c->GetInterrupt().Ended(); });
  calls = 0;
  a_->BusyHandler([&] {
    if (++calls == 3) ctx.Cancel();
    return true;
  });
  EXPECT_EQ(a_->Lock(LockLevel::EXCLUSIVE).code(), 9);  // INTERRUPT
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(a_->LockState(), LockLevel::RESERVED);
  EXPECT_EQ(Bytes(), "WWR");  // the peer's PENDING, our RESERVED and SHARED

  // Released while waiting: the wait goes on to EXCLUSIVE.
  (*conn)->SetInterrupt(Interrupt());
  calls = 0;
  a_->BusyHandler([&] {
    if (++calls == 2) {
      EXPECT_EQ(write(to_child[1], "x", 1), 1);
      EXPECT_EQ(read(to_parent[0], &c, 1), 1);
    }
    return true;
  });
  EXPECT_TRUE(a_->Lock(LockLevel::EXCLUSIVE).ok());
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(Bytes(), "WWW");
  EXPECT_EQ(child.Wait(), 0);
  for (int fd : {to_child[0], to_child[1], to_parent[0], to_parent[1]}) close(fd);
}

TEST_F(LockTest, BrokenPreconditionsAreAssertions) {
  EXPECT_THROW((void)a_->Lock(LockLevel::RESERVED), InternalError);  // from NONE
  EXPECT_THROW((void)a_->Lock(LockLevel::PENDING), InternalError);
  EXPECT_THROW((void)a_->Unlock(LockLevel::RESERVED), InternalError);
}

}  // namespace
}  // namespace orvak::vfs::internal
