// The VFS of shared in-memory databases, on its own: names, lifetime and the
// locks between handles.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "orvak/orvakvfs/orvakvfs.h"
#include "orvakvfs/orvakvfs_internal.h"

namespace orvak::orvakvfs::internal {
namespace {

using vfs::File;
using vfs::LockLevel;
using vfs::OpenFlag;

// Runs the registered shared-memory VFS through its File and VFS calls and checks which opens see
// the same bytes, when a name disappears, and how handles lock each other out. The tests share one
// process-wide table of names, so each uses names of its own and lets its handles close, which
// empties its entries again. Opening with MAIN_DB matters: it marks the entry as a database, whose
// last close also sweeps away its idle journals.
constexpr OpenFlag kMainDB = OpenFlag::READWRITE | OpenFlag::CREATE | OpenFlag::MAIN_DB;

// Registration sits behind std::call_once, so every test may call this first, in whatever order
// the tests run.
std::shared_ptr<vfs::VFS> SharedVFS() {
  RegisterSharedMemory();
  return vfs::Find(kSharedMemoryVFS);
}

std::unique_ptr<File> OpenFile(vfs::VFS& v, std::string_view name) {
  auto opened = v.Open(name, kMainDB);
  EXPECT_TRUE(opened.has_value());
  return opened ? std::move(opened->file) : nullptr;
}

bool Exists(vfs::VFS& v, std::string_view name) {
  return v.Access(name, vfs::AccessFlag::EXISTS).value;
}

std::string Contents(File& f) {
  std::string out(static_cast<size_t>(f.Size().value), '\0');
  auto r = f.ReadAt({reinterpret_cast<uint8_t*>(out.data()), out.size()}, 0);
  // An Error converts to true when it holds a failure, so EXPECT_FALSE around a call here means
  // that it succeeded.
  EXPECT_FALSE(r.err) << r.err.Text();
  return out;
}

void Write(File& f, std::string_view text) {
  EXPECT_FALSE(f.WriteAt({reinterpret_cast<const uint8_t*>(text.data()), text.size()}, 0));
}

TEST(SharedVFSTest, OpensOfANameShareOneFileWhileOneIsOpen) {
  auto v = SharedVFS();
  ASSERT_TRUE(v);
  auto a = OpenFile(*v, "/share");
  auto b = OpenFile(*v, "/share");
  auto other = OpenFile(*v, "/other");
  Write(*a, "written by a");
  EXPECT_EQ(Contents(*b), "written by a");
  EXPECT_EQ(Contents(*other), "");
  EXPECT_TRUE(Exists(*v, "/share"));
  EXPECT_FALSE(a->Close());
  // The second Close returns early on closed_. Were it to release again, the count of handles
  // would go 2, 1, 0 and the name would vanish while b is still open.
  EXPECT_FALSE(a->Close());  // twice, as after NULL_IO
  EXPECT_TRUE(Exists(*v, "/share"));
  EXPECT_EQ(Contents(*b), "written by a");
  b.reset();  // the last handle closes quietly in its destructor
  EXPECT_FALSE(Exists(*v, "/share"));
  EXPECT_EQ(Contents(*OpenFile(*v, "/share")), "");
}

// A journal closed while its database is open stays for the next connection
// (a hot journal after an I/O error must be found), and goes with the
// database.
TEST(SharedVFSTest, AJournalLivesWithItsDatabase) {
  constexpr OpenFlag kJournal = OpenFlag::READWRITE | OpenFlag::CREATE | OpenFlag::MAIN_JOURNAL;
  auto v = SharedVFS();
  auto db = OpenFile(*v, "/jdb");
  // Shares the prefix "/jdb" but not "/jdb-", so closing "/jdb" must leave this database and its
  // journal alone.
  auto sibling = OpenFile(*v, "/jdbx");
  // Each handle closes at the end of its iteration, taking its entry to 0 handles. The first three
  // names stay because "/jdb" or "/jdbx" is open and followed by '-' in the name; "/none-journal"
  // has no such database and is dropped at once.
  for (const char* name : {"/jdb-journal", "/jdb-mj0123", "/jdbx-journal", "/none-journal"}) {
    auto opened = v->Open(name, kJournal);
    ASSERT_TRUE(opened);
    Write(*opened->file, name);
  }
  EXPECT_TRUE(Exists(*v, "/jdb-journal"));
  EXPECT_TRUE(Exists(*v, "/jdb-mj0123"));
  EXPECT_TRUE(Exists(*v, "/jdbx-journal"));
  EXPECT_FALSE(Exists(*v, "/none-journal"));
  auto again = v->Open("/jdb-journal", kJournal);
  ASSERT_TRUE(again);
  EXPECT_EQ(Contents(*again->file), "/jdb-journal");
  // Closed before the database, since the sweep at the database's last close takes only entries
  // with no open handle.
  EXPECT_FALSE(again->file->Close());
  EXPECT_FALSE(db->Close());
  EXPECT_FALSE(Exists(*v, "/jdb"));
  EXPECT_FALSE(Exists(*v, "/jdb-journal"));
  EXPECT_FALSE(Exists(*v, "/jdb-mj0123"));
  EXPECT_TRUE(Exists(*v, "/jdbx-journal"));
  EXPECT_FALSE(sibling->Close());
  EXPECT_FALSE(Exists(*v, "/jdbx-journal"));
}

TEST(SharedVFSTest, DeleteDropsTheNameNotTheOpenFile) {
  auto v = SharedVFS();
  auto a = OpenFile(*v, "/deleted");
  Write(*a, "old");
  EXPECT_FALSE(v->Delete("/deleted", true));
  EXPECT_FALSE(Exists(*v, "/deleted"));
  EXPECT_FALSE(v->Delete("/deleted", true));  // a missing name is no error
  EXPECT_EQ(Contents(*a), "old");
  // Delete erased the entry, so this open makes a second file under the same name. Only the file
  // pointer, which Release compares, tells the two apart.
  auto b = OpenFile(*v, "/deleted");
  Write(*b, "new");
  // The old handle's close leaves the new file of the name alone.
  EXPECT_FALSE(a->Close());
  EXPECT_TRUE(Exists(*v, "/deleted"));
  EXPECT_EQ(Contents(*b), "new");
}

TEST(SharedVFSTest, NamelessFilesArePrivate) {
  auto v = SharedVFS();
  // An empty name bypasses the table, so two such opens have no entry in common.
  auto a = OpenFile(*v, "");
  auto b = OpenFile(*v, "");
  Write(*a, "mine");
  EXPECT_EQ(Contents(*b), "");
}

// SQLite's rollback-journal locking between three handles of one file. Each
// step: which handle, lock or unlock, the level, whether it is granted, and
// then what CheckReservedLock answers.
TEST(SharedVFSTest, LocksFollowSQLitesRules) {
  using L = LockLevel;
  // The steps build on each other, so inserting or reordering one changes what later ones should
  // answer. For example, three SHARED holders make the count 3, handle 0's EXCLUSIVE fails but
  // leaves it PENDING, and only after handles 1 and 2 leave, with the count at 1, is it granted.
  const struct {
    int handle;
    bool lock;
    LockLevel level;
    bool granted;
    // True for RESERVED, PENDING and EXCLUSIVE alike, so it stays true after a refused EXCLUSIVE.
    bool reserved;
    const char* why;
  } steps[] = {
      {0, true, L::SHARED, true, false, "readers share"},
      {1, true, L::SHARED, true, false, "readers share"},
      {0, true, L::RESERVED, true, true, "one writer beside readers"},
      {1, true, L::RESERVED, false, true, "a second writer is refused"},
      {2, true, L::SHARED, true, true, "new readers beside a writer"},
      {0, true, L::EXCLUSIVE, false, true, "readers keep the writer out; it stays pending"},
      {0, true, L::EXCLUSIVE, false, true, "still"},
      {1, false, L::NONE, true, true, "a reader leaves"},
      {1, true, L::SHARED, false, true, "a pending writer keeps new readers out"},
      {2, false, L::NONE, true, true, "the last reader leaves"},
      {0, true, L::EXCLUSIVE, true, true, "now the writer gets it"},
      {1, true, L::SHARED, false, true, "no reader beside an exclusive lock"},
      {0, true, L::SHARED, true, true, "a held level is granted again"},
      {0, false, L::SHARED, true, false, "back to a reader"},
      {1, true, L::SHARED, true, false, "readers share again"},
      {1, true, L::RESERVED, true, true, "another writer now"},
      {1, true, L::EXCLUSIVE, false, true, "the first handle still reads"},
      {0, false, L::NONE, true, true, "it leaves"},
      {1, true, L::EXCLUSIVE, true, true, "and the pending writer goes on"},
      {1, false, L::NONE, true, false, "all unlocked"},
      {0, true, L::SHARED, true, false, "a fresh start"},
      {0, true, L::EXCLUSIVE, true, true, "from SHARED straight to EXCLUSIVE, alone"},
  };
  auto v = SharedVFS();
  std::vector<std::unique_ptr<File>> h;
  for (int i = 0; i < 3; ++i) h.push_back(OpenFile(*v, "/locks"));
  for (const auto& s : steps) {
    File& f = *h[s.handle];
    const Error err = s.lock ? f.Lock(s.level) : f.Unlock(s.level);
    if (s.granted) {
      EXPECT_FALSE(err) << s.why << ": " << err.Text();
    } else {
      EXPECT_EQ(err.code(), static_cast<Res_t>(vfs::ErrorCode::BUSY)) << s.why;
    }
    // The answer comes from the file's level, not the asking handle's, so all three must agree,
    // the lock's holder included.
    for (const auto& file : h) EXPECT_EQ(file->CheckReservedLock().value, s.reserved) << s.why;
  }
  // A handle's close releases its locks.
  h[0].reset();
  EXPECT_FALSE(h[1]->Lock(LockLevel::SHARED));
  // Needs handle 0's share gone as well as its level: with the count still at 2 this would be
  // BUSY.
  EXPECT_FALSE(h[1]->Lock(LockLevel::EXCLUSIVE));
}

}  // namespace
}  // namespace orvak::orvakvfs::internal
