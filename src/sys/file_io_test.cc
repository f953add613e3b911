#include "sys/file_io.h"

#include <fcntl.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "util/temp_dir.h"

namespace orvak::sys {
namespace {

using orvak::testing::TempDir;

class FileIOTest : public ::testing::Test {
 protected:
  int OpenNew(const std::string& name) {
    std::expected<int, Error> fd = Open(dir_.File(name), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    EXPECT_TRUE(fd.has_value()) << fd.error().Text();
    return fd.value_or(-1);
  }
  TempDir dir_;
};

Error OpenError(const std::string& path) {
  std::expected<int, Error> fd = Open(path, O_RDONLY | O_CLOEXEC);
  if (fd) (void)Close(*fd);
  return fd ? Error() : fd.error();
}

// A read that the file's end cuts short is the count read with EndOfFile,
// for the OS VFS (whose bridge zero-fills the rest) and for Rekey alike.
TEST_F(FileIOTest, ReadsThatTheEndCutsShortCarryEndOfFile) {
  const int fd = OpenNew("f");
  const std::vector<uint8_t> data = {1, 2, 3, 4, 5};
  ASSERT_TRUE(WriteAt(fd, data, 100).ok());
  vfs::Result<int64_t> size = Size(fd);
  EXPECT_EQ(size.value, 105);
  EXPECT_TRUE(size.err.ok());
  struct Case {
    int64_t offset;
    size_t length, count;
    bool end;
  } cases[] = {
      {100, 5, 5, false}, {100, 10, 5, true}, {104, 1, 1, false},
      {105, 1, 0, true},  {1000, 4, 0, true}, {0, 105, 105, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    std::vector<uint8_t> buf(c.length, 0xff);
    vfs::Result<size_t> r = ReadAt(fd, buf, c.offset);
    EXPECT_EQ(r.value, c.count);
    EXPECT_EQ(r.err.Is(vfs::EndOfFile()), c.end) << r.err.Text();
    if (!c.end) {
      EXPECT_TRUE(r.err.ok()) << r.err.Text();
    }
  }
  // A hole reads as zeros, and the count is whole.
  std::vector<uint8_t> hole(100, 0xff);
  ASSERT_EQ(ReadAt(fd, hole, 0).value, 100u);
  EXPECT_EQ(hole, std::vector<uint8_t>(100, 0));
  EXPECT_TRUE(Close(fd).ok());
}

// Failures are the system error of the named call, whose errno callers
// tell apart (a missing journal is no failure to Rekey, a missing file an
// error of its own to the OS VFS's Delete).
TEST_F(FileIOTest, FailuresCarryTheCallAndItsErrno) {
  const std::string missing = dir_.File("missing");
  const std::string full = dir_.File("full");
  std::filesystem::create_directory(full);
  std::ofstream(full + "/x") << "x";
  const std::string empty = dir_.File("empty");
  std::filesystem::create_directory(empty);
  struct Case {
    const char* name;
    Error err;
    int errnum;
    const char* op;
  } cases[] = {
      {"open", OpenError(missing), ENOENT, "open: "},
      {"unlink", Unlink(missing), ENOENT, "unlink: "},
      {"unlink of a directory", Unlink(empty), EISDIR, "unlink: "},
      {"remove of a full directory", Remove(full), ENOTEMPTY, "unlink: "},
      {"rename", Rename(missing, dir_.File("to")), ENOENT, "rename: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.err.errnum(), c.errnum) << c.err.Text();
    EXPECT_EQ(c.err.Text().rfind(c.op, 0), 0u) << c.err.Text();
  }
  // remove(3) takes an empty directory too; unlink(2) only files.
  EXPECT_TRUE(Remove(empty).ok());
  EXPECT_FALSE(std::filesystem::exists(empty));
  // A directory that cannot be opened is no failure to sync.
  EXPECT_TRUE(SyncDirectory(missing + "/x").ok());
  EXPECT_TRUE(SyncDirectory(full + "/x").ok());
}

}  // namespace
}  // namespace orvak::sys
