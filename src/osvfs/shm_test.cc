#include "osvfs/shm.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "driver/conn_state.h"
#include "engine/instance.h"
#include "orvak/conn.h"
#include "util/child.h"
#include "util/temp_dir.h"

namespace orvak::vfs::internal {
namespace {

using orvak::testing::TempDir;

constexpr int32_t kRegion = 32768;

class ShmTest : public ::testing::Test {
 protected:
  TempDir dir_;  // before path_, which is made from it
  std::string path_ = dir_.File("db-shm");
  std::unique_ptr<Wrapper> w1_ = orvak::internal::createWrapper(0);
  std::unique_ptr<Wrapper> w2_ = orvak::internal::createWrapper(0);
};

int64_t FileSize(const std::string& p) {
  struct stat st {};
  return stat(p.c_str(), &st) == 0 ? st.st_size : -1;
}

TEST_F(ShmTest, RegionsAreSharedPagesOfTheFile) {
  vfsShm a(path_, 4096), b(path_, 4096);
  // Past the end without extend: not there yet, and the file stays empty.
  Result<Ptr_t> none = a.shmMap(*w1_, 0, kRegion, false);
  EXPECT_EQ(none.value, 0u);
  EXPECT_TRUE(none.err.ok());
  EXPECT_EQ(FileSize(path_), 0);

  Result<Ptr_t> r3 = a.shmMap(*w1_, 3, kRegion, true);
  ASSERT_TRUE(r3.err.ok()) << r3.err.Text();
  EXPECT_EQ(FileSize(path_), 4 * kRegion);
  EXPECT_EQ(r3.value % 4096, 0u);
  EXPECT_EQ(w1_->regions().back()->base, r3.value);

  // A second connection, in another engine, sees the same bytes.
  Result<Ptr_t> b3 = b.shmMap(*w2_, 3, kRegion, false);
  ASSERT_TRUE(b3.err.ok());
  std::memcpy(w1_->memory().Bytes(r3.value, 5).data(), "hello", 5);
  a.shmBarrier();
  EXPECT_EQ(std::memcmp(w2_->memory().Bytes(b3.value, 5).data(), "hello", 5), 0);
  // And so does the file, at region 3's offset.
  char buf[5] = {};
  const int fd = open(path_.c_str(), O_RDONLY);
  ASSERT_EQ(pread(fd, buf, 5, 3 * kRegion), 5);
  close(fd);
  EXPECT_EQ(std::memcmp(buf, "hello", 5), 0);
  b.shmUnmap(false);
  a.shmUnmap(false);
}

TEST_F(ShmTest, LargePagesMapAroundTheRegion) {
  // With 64 KiB pages region 1 lies in the second half of the first page.
  vfsShm big(path_, 65536);
  Result<Ptr_t> r1 = big.shmMap(*w1_, 1, kRegion, true);
  ASSERT_TRUE(r1.err.ok()) << r1.err.Text();
  const auto& region = *w1_->regions().back();
  EXPECT_EQ(region.size, 65536u);
  EXPECT_EQ(region.base % 65536, 0u);
  EXPECT_EQ(r1.value, region.base + kRegion);
  big.shmUnmap(false);

  vfsShm huge(path_, 131072);
  EXPECT_EQ(huge.shmMap(*w1_, 0, kRegion, true).err.code(), 5386);  // IOERR_SHMMAP
}

TEST_F(ShmTest, FirstUserResetsTheFile) {
  {
    const int fd = open(path_.c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_EQ(ftruncate(fd, 2 * kRegion), 0);
    close(fd);
  }
  vfsShm a(path_, 4096), b(path_, 4096);
  ASSERT_TRUE(a.shmOpen().ok());
  EXPECT_EQ(FileSize(path_), 0);  // left from a crash: truncated
  ASSERT_TRUE(a.shmMap(*w1_, 0, kRegion, true).err.ok());
  ASSERT_TRUE(b.shmOpen().ok());
  EXPECT_EQ(FileSize(path_), kRegion);  // the second user keeps it
  EXPECT_TRUE(a.fileLock() && b.fileLock());
  a.shmUnmap(false);
  b.shmUnmap(true);
  EXPECT_FALSE(std::filesystem::exists(path_));
}

TEST_F(ShmTest, LockSlotsExcludeAcrossConnections) {
  vfsShm a(path_, 4096), b(path_, 4096);
  EXPECT_EQ(a.shmLock(0, 1, ShmFlag::LOCK | ShmFlag::SHARED).code(), 5130);  // IOERR_SHMLOCK
  ASSERT_TRUE(a.shmMap(*w1_, 0, kRegion, true).err.ok());
  ASSERT_TRUE(b.shmMap(*w2_, 0, kRegion, true).err.ok());

  ASSERT_TRUE(a.shmLock(3, 1, ShmFlag::LOCK | ShmFlag::SHARED).ok());
  ASSERT_TRUE(b.shmLock(3, 1, ShmFlag::LOCK | ShmFlag::SHARED).ok());
  EXPECT_EQ(b.shmLock(0, 8, ShmFlag::LOCK | ShmFlag::EXCLUSIVE).code(), 5);
  EXPECT_TRUE(b.shmLock(0, 3, ShmFlag::LOCK | ShmFlag::EXCLUSIVE).ok());
  EXPECT_EQ(a.shmLock(2, 1, ShmFlag::LOCK | ShmFlag::SHARED).code(), 5);
  ASSERT_TRUE(b.shmLock(0, 3, ShmFlag::UNLOCK | ShmFlag::EXCLUSIVE).ok());
  ASSERT_TRUE(b.shmLock(3, 1, ShmFlag::UNLOCK | ShmFlag::SHARED).ok());
  ASSERT_TRUE(a.shmLock(3, 1, ShmFlag::UNLOCK | ShmFlag::SHARED).ok());
  EXPECT_TRUE(b.shmLock(0, 8, ShmFlag::LOCK | ShmFlag::EXCLUSIVE).ok());

  EXPECT_THROW((void)a.shmLock(0, 2, ShmFlag::LOCK | ShmFlag::SHARED), InternalError);
  EXPECT_THROW((void)a.shmLock(7, 2, ShmFlag::LOCK | ShmFlag::EXCLUSIVE), InternalError);
  EXPECT_THROW((void)a.shmLock(0, 1, ShmFlag::LOCK), InternalError);
  a.shmUnmap(false);
  b.shmUnmap(false);
}

// A "-shm" file this process may only read. Root writes regardless of
// permission bits, so the reader runs in a child that gave up its privileges.
TEST_F(ShmTest, ReadOnlyFile) {
  ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
  vfsShm writer(path_, 4096);
  ASSERT_TRUE(writer.shmMap(*w1_, 0, kRegion, true).err.ok());
  ASSERT_EQ(chmod(path_.c_str(), 0444), 0);
  auto reader = [&](bool alone) {
    return orvak::testing::Child::Fork([&, alone] {
      if (setgid(65534) != 0 || setuid(65534) != 0) return 77;
      auto w = orvak::internal::createWrapper(0);
      vfsShm r(path_, 4096);
      Result<Ptr_t> m = r.shmMap(*w, 0, kRegion, false);
      if (!r.readOnly()) return 1;
      // Without another user nobody may reset the file.
      if (alone) return m.err.code() == 1288 ? 0 : 2;   // READONLY_CANTINIT
      if (m.value == 0 || m.err.code() != 8) return 3;  // READONLY: a read-only mapping
      if (r.shmMap(*w, 1, kRegion, true).err.code() != 4874) return 4;  // IOERR_SHMSIZE
      r.shmUnmap(false);
      return 0;
    });
  };
  const int shared = reader(false).Wait();
  if (shared == 77) GTEST_SKIP() << "cannot drop privileges here";
  EXPECT_EQ(shared, 0);
  writer.shmUnmap(false);
  EXPECT_EQ(reader(true).Wait(), 0);
}

TEST_F(ShmTest, UnmappedRegionsAreReused) {
  // b keeps the file in use, so a's second open does not reset it.
  vfsShm a(path_, 4096), b(path_, 4096);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(a.shmMap(*w1_, i, kRegion, true).err.ok());
  ASSERT_TRUE(b.shmOpen().ok());
  const size_t regions = w1_->regions().size();
  const Ptr_t first = w1_->regions()[regions - 3]->base;
  w1_->memory().Write(first, 0x5a);
  a.shmUnmap(false);
  // The released block reads as zeros, no longer the file.
  EXPECT_EQ(w1_->memory().Read(first), 0);
  for (int i = 0; i < 3; ++i) {
    Result<Ptr_t> r = a.shmMap(*w1_, i, kRegion, false);
    ASSERT_TRUE(r.err.ok());
    ASSERT_NE(r.value, 0u);
  }
  EXPECT_EQ(w1_->regions().size(), regions);
  EXPECT_EQ(w1_->regions()[regions - 3]->base, first);
  EXPECT_EQ(w1_->memory().Read(first), 0x5a);  // the file's byte again
  a.shmUnmap(false);
  b.shmUnmap(true);
}

// Through the engine: a WAL connection's index lives in its own engine
// memory, mapped from the "-shm" file, and a second connection maps the same
// file into its own engine.
TEST(ShmThroughEngine, EachConnectionMapsTheIndexIntoItsEngine) {
  TempDir dir;
  const std::string db = dir.File("e.db");
  auto a = Conn::Open(db);
  auto b = Conn::Open(db);
  ASSERT_TRUE(a.has_value() && b.has_value());
  ASSERT_TRUE(
      (*a)->Exec("PRAGMA journal_mode=WAL; CREATE TABLE t(x); INSERT INTO t VALUES (1)").ok());
  ASSERT_TRUE((*b)->Exec("INSERT INTO t VALUES (2)").ok());

  std::string head(136, '\0');
  const int fd = open((db + "-shm").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pread(fd, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
  close(fd);
  for (auto* c : {a->get(), b->get()}) {
    Wrapper& w = *orvak::internal::ConnAccess::State(*c).wrp;
    ASSERT_FALSE(w.regions().empty());
    const orvak::internal::MappedRegion& r = *w.regions().front();
    EXPECT_TRUE(r.used);
    // The WAL-index header as the engine sees it is the file's first bytes.
    EXPECT_EQ(std::memcmp(w.memory().Bytes(r.ptr, 48).data(), head.data(), 48), 0);
  }
  ASSERT_TRUE((*a)->Close().ok());
  ASSERT_TRUE((*b)->Close().ok());
}

}  // namespace
}  // namespace orvak::vfs::internal
