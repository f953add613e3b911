#include "osvfs/file.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "osvfs/os_testing.h"
#include "util/temp_dir.h"

namespace orvak::vfs::internal {
namespace {

using orvak::testing::TempDir;

class VFSFileTest : public ::testing::Test {
 protected:
  // A failed open is recorded with EXPECT, which doesn't stop the test, and yields null; callers
  // therefore assert on the pointer before using it.
  std::unique_ptr<vfsFile> Open(const std::string& name, OpenFlag flags = kMainRW) {
    auto f = OpenOS(names_, dir_.File(name), flags);
    EXPECT_TRUE(f.has_value()) << (f ? "" : f.error().Text());
    return f ? std::move(*f) : nullptr;
  }
  TempDir dir_;
  NameMaker names_;
};

TEST_F(VFSFileTest, ReadsWritesAndShortReads) {
  auto f = Open("a.db");
  ASSERT_NE(f, nullptr);
  std::vector<uint8_t> page(4096, 0xab);
  ASSERT_TRUE(f->WriteAt(page, 8192).ok());
  Result<int64_t> size = f->Size();
  EXPECT_EQ(size.value, 12288);

  std::vector<uint8_t> back(4096);
  Result<size_t> r = f->ReadAt(back, 8192);
  EXPECT_EQ(r.value, 4096u);
  EXPECT_TRUE(r.err.ok());
  EXPECT_EQ(back, page);
  // The file ends at 8192 + 4096 = 12288, so a read at 10240 gets 2048 bytes. A short read reports
  // both its count and EndOfFile.
  r = f->ReadAt(back, 10240);
  EXPECT_EQ(r.value, 2048u);
  EXPECT_TRUE(r.err.Is(EndOfFile()));
  r = f->ReadAt(back, 1 << 20);
  EXPECT_EQ(r.value, 0u);
  EXPECT_TRUE(r.err.Is(EndOfFile()));

  ASSERT_TRUE(f->Truncate(100).ok());
  EXPECT_EQ(f->Size().value, 100);
  EXPECT_EQ(f->SectorSize(), 4096);
  EXPECT_TRUE(f->Close().ok());
  EXPECT_TRUE(f->Close().ok());  // a second Close does nothing
}

TEST_F(VFSFileTest, DeviceCharacteristicsFollowPowersafeOverwrite) {
  auto f = Open("p.db");
  ASSERT_NE(f, nullptr);
  // tmpfs and ext4 have no F2FS atomic writes.
  EXPECT_EQ(static_cast<uint32_t>(f->DeviceCharacteristics()), 0x9000u);
  f->SetPowersafeOverwrite(false);
  EXPECT_EQ(static_cast<uint32_t>(f->DeviceCharacteristics()), 0x8000u);
  EXPECT_FALSE(f->PersistWAL());
  f->SetPersistWAL(true);
  EXPECT_TRUE(f->PersistWAL());
  // The mask covers all four state bits: powersafe was cleared above, and a main database opened
  // here carries neither batch-atomic nor directory-sync state.
  EXPECT_EQ(f->flags() & 0xF0000000u, vfsFile::kPersistWAL);
  // The batch-atomic requests reach the file system, which refuses them.
  EXPECT_FALSE(f->BeginAtomicWrite().ok());
}

TEST_F(VFSFileTest, NewJournalSyncsItsDirectoryOnce) {
  auto db = Open("j.db");
  auto wal = Open("j.db-wal", OpenFlag::READWRITE | OpenFlag::CREATE | OpenFlag::WAL);
  ASSERT_NE(wal, nullptr);
  EXPECT_EQ(db->flags() & vfsFile::kSyncDir, 0u);
  EXPECT_NE(wal->flags() & vfsFile::kSyncDir, 0u);
  ASSERT_TRUE(wal->Sync(SyncFlag::NORMAL).ok());
  EXPECT_EQ(wal->flags() & vfsFile::kSyncDir, 0u);
  // The first Sync cleared kSyncDir, so this one syncs only the file itself.
  ASSERT_TRUE(wal->Sync(SyncFlag::FULL).ok());
  // Journals and delete-on-close files have no shared memory.
  EXPECT_NE(db->SharedMemory(), nullptr);
  EXPECT_EQ(wal->SharedMemory(), nullptr);
  EXPECT_EQ(Open("t.db", kMainRW | OpenFlag::DELETEONCLOSE)->SharedMemory(), nullptr);
  EXPECT_EQ(Open("m.db", kMainRW | OpenFlag::MEMORY)->SharedMemory(), nullptr);
}

TEST_F(VFSFileTest, SizeHintOnlyGrows) {
  auto f = Open("h.db");
  ASSERT_NE(f, nullptr);
  ASSERT_TRUE(f->SizeHint(0).ok());
  EXPECT_EQ(f->Size().value, 0);
  // For an empty file the cap is 2 * 0 + 1 MiB, so this hint is honoured in full.
  ASSERT_TRUE(f->SizeHint(65536).ok());
  EXPECT_EQ(f->Size().value, 65536);
  ASSERT_TRUE(f->SizeHint(4096).ok());
  EXPECT_EQ(f->Size().value, 65536);
}

// The engine hints at every write-out of a growing database: a hint must
// cost only what it adds past the end, not a walk over the whole file (which
// made a large rollback-journal transaction 1.5x native SQLite's time). A
// hole below the end shows whether the hint went over the file.
TEST_F(VFSFileTest, SizeHintAllocatesOnlyPastTheEnd) {
  auto f = Open("sparse.db");
  ASSERT_NE(f, nullptr);
  constexpr int64_t kMiB = 1 << 20;
  ASSERT_TRUE(f->WriteAt(std::vector<uint8_t>(4096, 1), 4 * kMiB - 4096).ok());
  ASSERT_TRUE(f->SizeHint(5 * kMiB).ok());
  EXPECT_EQ(f->Size().value, 5 * kMiB);
  struct stat st {};
  ASSERT_EQ(stat(dir_.File("sparse.db").c_str(), &st), 0);
  EXPECT_LT(int64_t{st.st_blocks} * 512, 2 * kMiB);  // the 4 MiB hole is still one
}

// A damaged database can make the engine hint at terabytes; the hint must
// not preallocate them.
TEST_F(VFSFileTest, SizeHintOfADamagedFileCannotFillTheDisk) {
  auto f = Open("huge.db");
  ASSERT_NE(f, nullptr);
  ASSERT_TRUE(f->SizeHint(8192).ok());
  // The cap is computed from the current 8192 bytes: 16384 + 1048576 = 1064960, far below the
  // hint.
  ASSERT_TRUE(f->SizeHint(int64_t{1} << 41).ok());  // 2 TiB
  EXPECT_EQ(f->Size().value, 2 * 8192 + (1 << 20));
}

TEST_F(VFSFileTest, HasMovedWhenTheNameLeadsElsewhere) {
  auto f = Open("mv.db");
  ASSERT_NE(f, nullptr);
  EXPECT_FALSE(f->HasMoved().value);
  std::filesystem::rename(dir_.File("mv.db"), dir_.File("other.db"));
  // Nothing has the old name now, so stat fails with ENOENT, which counts as moved rather than as
  // an error.
  EXPECT_TRUE(f->HasMoved().value);
  auto g = Open("mv.db");  // a new file under the old name
  // The path resolves again, but to another inode than the one f's descriptor still holds.
  EXPECT_TRUE(f->HasMoved().value);
  EXPECT_FALSE(g->HasMoved().value);
}

TEST_F(VFSFileTest, DeviceWithoutSpaceIsFull) {
  NameMaker names;
  auto f = OpenOS(names, "/dev/full", OpenFlag::READWRITE | OpenFlag::MAIN_JOURNAL);
  if (!f) GTEST_SKIP() << "no /dev/full: " << f.error().Text();
  const uint8_t data[512] = {};
  Error err = (*f)->WriteAt(data, 0);
  EXPECT_EQ(err.code(), 13);  // FULL, with the system error
  EXPECT_EQ(err.Unwrap().errnum(), ENOSPC);
}

// A name that can no longer be looked up (its directory replaced by a
// file) is an error: it tells neither that the file moved nor that it did not.
TEST_F(VFSFileTest, HasMovedCannotLookUpTheName) {
  std::filesystem::create_directory(dir_.File("d"));
  auto f = Open("d/x.db");
  ASSERT_NE(f, nullptr);
  std::filesystem::rename(dir_.File("d"), dir_.File("gone"));
  std::ofstream(dir_.File("d")) << "a file now";
  const Result<bool> r = f->HasMoved();
  EXPECT_EQ(r.err.errnum(), ENOTDIR) << r.err.Text();
}

}  // namespace
}  // namespace orvak::vfs::internal
