#include "sys/ofd_lock.h"

#include <fcntl.h>

#include <cerrno>

#include <gtest/gtest.h>

#include "sys/file_io.h"
#include "util/temp_dir.h"

namespace orvak::sys {
namespace {

using orvak::testing::TempDir;

constexpr LockTimeout kNoWait{0};

// Two descriptions of one file in one process exclude each other as two
// processes would, and closing one ends only its own locks: what lets two
// connections, or a sealed database's presence lock and a Rekey, share a
// process.
TEST(OFDLockTest, DescriptionsOfOneProcessExcludeEachOther) {
  TempDir dir;
  const std::string path = dir.File("f");
  int fd[3];
  for (int& f : fd) {
    std::expected<int, Error> o = Open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_TRUE(o.has_value()) << o.error().Text();
    f = *o;
  }
  constexpr int64_t kByte = 0x40000200;
  ASSERT_TRUE(ReadLock(fd[0], kByte, 1, kNoWait).ok());
  EXPECT_TRUE(ReadLock(fd[1], kByte, 1, kNoWait).ok());
  EXPECT_TRUE(WriteLock(fd[2], kByte, 1, kNoWait).Is(vfs::ErrorCode::BUSY));
  EXPECT_EQ(TestLock(fd[2], kByte, 1, vfs::ErrorCode::IOERR).value, F_RDLCK);
  ASSERT_TRUE(Unlock(fd[1], kByte, 1).ok());
  ASSERT_TRUE(Close(fd[0]).ok());
  EXPECT_EQ(TestLock(fd[2], kByte, 1, vfs::ErrorCode::IOERR).value, F_UNLCK);
  // Length 0 reaches past the end: a write lock there covers every byte on.
  ASSERT_TRUE(WriteLock(fd[2], kByte, 0, kNoWait).ok());
  EXPECT_TRUE(ReadLock(fd[1], kByte + 1000, 1, kNoWait).Is(vfs::ErrorCode::BUSY));
  EXPECT_EQ(TestLock(fd[1], 0, kByte, vfs::ErrorCode::IOERR).value, F_UNLCK);
  EXPECT_TRUE(Close(fd[1]).ok());
  EXPECT_TRUE(Close(fd[2]).ok());
}

// What a refused lock means, for every VFS that locks: someone else holds it
// (or the kernel's lock table is full) is BUSY, for the busy handler to try
// again; a file system that refuses locks is PERM; anything else keeps the
// caller's code, with the system error.
TEST(OFDLockTest, RefusalsMapToCodes) {
  struct Case {
    int errnum;
    int32_t code;
    int sys;
  } cases[] = {
      {0, 0, 0},     {EAGAIN, 5, 0},    {EACCES, 5, 0},       {ENOLCK, 5, 0},
      {EINTR, 5, 0}, {EPERM, 3, EPERM}, {EBADF, 3850, EBADF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.errnum);
    const Error err = LockError(c.errnum, vfs::ErrorCode::IOERR_LOCK);
    EXPECT_EQ(err.code(), c.code) << err.Text();
    EXPECT_EQ(err.Unwrap().errnum(), c.sys) << err.Text();
  }
}

}  // namespace
}  // namespace orvak::sys
