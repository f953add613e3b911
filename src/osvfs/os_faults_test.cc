// Bad input and failing file systems through a whole connection: each gives
// a clear error value, never a fault, and loses no committed data.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <thread>

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include "orvak/conn.h"
#include "orvak/hooks.h"
#include "orvak/interrupt.h"
#include "orvak/stmt.h"
#include "orvak/vfs/const.h"
#include "util/child.h"
#include "util/conn_testing.h"
#include "util/fixture.h"
#include "util/temp_dir.h"

namespace orvak {
namespace {

using testing::TempDir;

// Whether a child can become nobody, as the tests of permission bits need:
// root ignores them.
bool CanDropPrivileges() {
  testing::Child child =
      testing::Child::Fork([] { return setgid(65534) == 0 && setuid(65534) == 0 ? 0 : 1; });
  return child.Wait() == 0;
}

class OSFaults : public ::testing::Test {
 protected:
  TempDir dir_;
};

TEST_F(OSFaults, NamesThatCannotBeDatabases) {
  std::filesystem::create_directory(dir_.File("dir.db"));
  std::filesystem::create_symlink(dir_.File("gone.db"), dir_.File("dangling.db"));
  struct Case {
    std::string name;
    int32_t code;
  } cases[] = {
      {dir_.File("dir.db"), 526},          // CANTOPEN_ISDIR
      {dir_.File("dangling.db"), 782},     // CANTOPEN_FULLPATH
      {dir_.File("no/such/dir.db"), 782},  // a missing directory cannot be resolved
  };
  for (const Case& c : cases) {
    auto conn = Conn::Open(c.name);
    ASSERT_FALSE(conn.has_value()) << c.name << " opened";
    const Error err = conn.error();
    EXPECT_EQ(err.code(), c.code) << c.name << ": " << err.Text();
    EXPECT_TRUE(err.Is(ErrorCode::CANTOPEN)) << c.name;
  }
  EXPECT_FALSE(std::filesystem::exists(dir_.File("gone.db")));
}

TEST_F(OSFaults, FileThatIsNotADatabase) {
  const std::string db = dir_.File("junk.db");
  const std::string junk(8192, 'j');
  std::ofstream(db) << junk;
  auto c = Conn::Open(db);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(QueryTextOrCode(**c, "SELECT count(*) FROM sqlite_schema"), "error 26");  // NOTADB
  EXPECT_EQ((*c)->Exec("CREATE TABLE t(x)").code(), 26);
  ASSERT_TRUE((*c)->Close().ok());
  std::ifstream in(db);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), junk);
}

// integrity_check of a damaged file. Its last record header starts in the
// last byte of a page, so the engine reads the rest of that varint from the
// bytes after the page image in its page cache, which hold the low bytes of
// the page buffer's own address: the header size then seems sane (the
// record read fails with CORRUPT) or absurd (one more result row,
// "database disk image is malformed", and done). Native SQLite 3.53.2 gives
// either answer depending on where its heap lies (build options, valgrind);
// orvak's engine memory is its own, so it answers one of the two, always the
// same. Both must come through as they are: the full report first, then
// the second row or CORRUPT with the engine's text and no system error.
TEST_F(OSFaults, IntegrityCheckOfDamagedFileReportsItAsSqliteDoes) {
  const std::string db = dir_.File("shape.db");
  ASSERT_TRUE(testing::UnpackFixture("integrity_shape.db.gz", db));
  ASSERT_EQ(std::filesystem::file_size(db), 48128u);
  auto c = Conn::Open(db);
  ASSERT_TRUE(c.has_value());
  auto p = (*c)->Prepare("PRAGMA integrity_check");
  ASSERT_TRUE(p.has_value());
  Stmt& s = *p->stmt;
  ASSERT_TRUE(s.Step()) << s.Err().Text();
  const std::string report(s.ColumnRawText(0));
  EXPECT_TRUE(report.starts_with("*** in database main ***\n")) << report;
  EXPECT_NE(report.find("Tree 32 page 37 cell 6: Extends off end of page"), std::string::npos);
  EXPECT_TRUE(report.ends_with("Page 47: never used")) << report;
  if (s.Step()) {
    EXPECT_EQ(s.ColumnRawText(0), "database disk image is malformed");
    EXPECT_FALSE(s.Step());
    EXPECT_TRUE(s.Err().ok()) << s.Err().Text();
  } else {
    EXPECT_EQ(s.Err().code(), 11);  // CORRUPT
    EXPECT_EQ(s.Err().Text(), "sqlite3: database disk image is malformed");
  }
  EXPECT_EQ(QueryTextOrCode(**c, "SELECT 1"), "1\n");
  (void)s.Close();  // finalize repeats the statement's own error
  ASSERT_TRUE((*c)->Close().ok());
}

TEST_F(OSFaults, DatabaseLockedByAnotherProcess) {
  const std::string db = dir_.File("locked.db");
  {
    auto c = Conn::Open(db);
    ASSERT_TRUE((*c)->Exec("CREATE TABLE t(x); INSERT INTO t VALUES (1)").ok());
    ASSERT_TRUE((*c)->Close().ok());
  }
  int ready[2], done[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(done), 0);
  // The other process holds EXCLUSIVE the way SQLite's own VFS does.
  auto child = testing::Child::Fork([&] {
    const int fd = open(db.c_str(), O_RDWR);
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = vfs::kPendingByte;
    fl.l_len = 512;
    if (fcntl(fd, F_SETLK, &fl) != 0) return 1;
    char ch = 'x';
    if (write(ready[1], &ch, 1) != 1) return 2;
    return read(done[0], &ch, 1) == 1 ? 0 : 3;
  });
  char ch;
  ASSERT_EQ(read(ready[0], &ch, 1), 1);
  auto c = Conn::Open(db);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(QueryTextOrCode(**c, "SELECT x FROM t"), "error 5");  // BUSY
  EXPECT_EQ((*c)->Exec("INSERT INTO t VALUES (2)").code(), 5);
  ASSERT_EQ(write(done[1], "x", 1), 1);
  EXPECT_EQ(child.Wait(), 0);
  EXPECT_EQ(QueryTextOrCode(**c, "SELECT x FROM t"), "1\n");
  ASSERT_TRUE((*c)->Close().ok());
  for (int fd : {ready[0], ready[1], done[0], done[1]}) close(fd);
}

// Another process takes and drops PENDING_BYTE on command, as SQLite's own
// VFS holds it during hot-journal recovery or a stalled process would. It
// lets go by itself after 10 s, so that a wait without a limit shows as a
// failure rather than a hang.
class PendingHolder {
 public:
  explicit PendingHolder(const std::string& db) {
    if (pipe(cmd_) != 0 || pipe(ack_) != 0) std::abort();
    child_ = std::make_unique<testing::Child>(testing::Child::Fork([this, db] {
      const int fd = open(db.c_str(), O_RDWR);
      struct flock fl {};
      fl.l_whence = SEEK_SET;
      fl.l_start = vfs::kPendingByte;
      fl.l_len = 1;
      for (;;) {
        pollfd p{cmd_[0], POLLIN, 0};
        char c = 'U';
        if (poll(&p, 1, 10000) == 1 && read(cmd_[0], &c, 1) != 1) return 0;
        fl.l_type = c == 'L' ? F_WRLCK : F_UNLCK;
        if (fcntl(fd, F_SETLK, &fl) != 0) return 1;
        if (p.revents != 0 && write(ack_[1], &c, 1) != 1) return 2;
      }
    }));
  }
  ~PendingHolder() {
    for (int fd : {cmd_[0], cmd_[1], ack_[0], ack_[1]}) close(fd);
  }
  void Take() { Command('L'); }
  void Release() { Command('U'); }

 private:
  void Command(char c) {
    char ack;
    if (write(cmd_[1], &c, 1) != 1 || read(ack_[0], &ack, 1) != 1) std::abort();
  }
  int cmd_[2] = {-1, -1};
  int ack_[2] = {-1, -1};
  std::unique_ptr<testing::Child> child_;
};

// A busy handler that keeps the statement waiting, for 10 s at most, and
// tells when it is first called: the statement is waiting for its lock then.
class Waiter {
 public:
  BusyFunction Handler() {
    return [this](const Interrupt&, int) {
      if (!called_.exchange(true)) first_.set_value();
      return std::chrono::steady_clock::now() < give_up_;
    };
  }
  // Whether the handler is called within 10 s.
  bool Called() {
    return called_future_.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  }

 private:
  const std::chrono::steady_clock::time_point give_up_ =
      std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::atomic<bool> called_{false};
  std::promise<void> first_;
  std::future<void> called_future_ = first_.get_future();
};

TEST_F(OSFaults, WaitForPendingOfAnotherProcessEnds) {
  using std::chrono::milliseconds;
  const std::string db = dir_.File("pending.db");
  auto c = Conn::Open(db);
  ASSERT_TRUE(c.has_value());
  Conn& conn = **c;
  ASSERT_TRUE(conn.Exec("CREATE TABLE t(x); INSERT INTO t VALUES (1)").ok());
  PendingHolder peer(db);

  // The busy timeout runs out: BUSY, and the transaction stays open.
  ASSERT_TRUE(conn.Exec("BEGIN IMMEDIATE; INSERT INTO t VALUES (2)").ok());
  peer.Take();
  ASSERT_TRUE(conn.BusyTimeout(milliseconds(100)).ok());
  const auto start = std::chrono::steady_clock::now();
  const Error busy = conn.Exec("COMMIT");
  EXPECT_EQ(busy.code(), 5) << busy.Text();  // BUSY
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(100));
  EXPECT_FALSE(conn.GetAutocommit());

  // The interrupt ends a wait that the handler would keep up: INTERRUPT, and
  // the transaction is gone. The cancel comes once the COMMIT waits (one
  // before it starts would refuse the statement without running it).
  {
    Waiter waiter;
    ASSERT_TRUE(conn.BusyHandler(waiter.Handler()).ok());
    const Interrupt ctx = Interrupt::Cancellable();
    conn.SetInterrupt(ctx);
    std::thread canceller([&] {
      EXPECT_TRUE(waiter.Called());
      ctx.Cancel();
    });
    const Error interrupted = conn.Exec("COMMIT");
    canceller.join();
    EXPECT_EQ(interrupted.code(), 9) << interrupted.Text();  // INTERRUPT
    conn.SetInterrupt(Interrupt());
    ASSERT_TRUE(conn.BusyHandler(nullptr).ok());
  }
  EXPECT_TRUE(conn.GetAutocommit());
  peer.Release();
  EXPECT_EQ(QueryTextOrCode(conn, "SELECT group_concat(x) FROM t"), "1\n");

  // Released while the writer waits: the commit goes through.
  ASSERT_TRUE(conn.Exec("BEGIN IMMEDIATE; INSERT INTO t VALUES (3)").ok());
  peer.Take();
  {
    Waiter waiter;
    ASSERT_TRUE(conn.BusyHandler(waiter.Handler()).ok());
    std::thread releaser([&] {
      EXPECT_TRUE(waiter.Called());
      peer.Release();
    });
    const Error committed = conn.Exec("COMMIT");
    releaser.join();
    EXPECT_TRUE(committed.ok()) << committed.Text();
    ASSERT_TRUE(conn.BusyHandler(nullptr).ok());
  }
  EXPECT_EQ(QueryTextOrCode(conn, "SELECT group_concat(x) FROM t"), "1,3\n");
  ASSERT_TRUE(conn.Close().ok());
}

// Root ignores permission bits, so the writer gives up its privileges.
TEST_F(OSFaults, JournalInReadOnlyDirectory) {
  if (!CanDropPrivileges()) GTEST_SKIP() << "cannot drop privileges here";
  const std::string ro = dir_.File("ro");
  const std::string db = ro + "/r.db";
  std::filesystem::create_directory(ro);
  {
    auto c = Conn::Open(db);
    ASSERT_TRUE((*c)->Exec("CREATE TABLE t(x); INSERT INTO t VALUES (1)").ok());
    ASSERT_TRUE((*c)->Close().ok());
  }
  ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
  ASSERT_EQ(chmod(ro.c_str(), 0555), 0);
  ASSERT_EQ(chown(db.c_str(), 65534, 65534), 0);
  auto child = testing::Child::Fork([&] {
    if (setgid(65534) != 0 || setuid(65534) != 0) return 4;
    auto c = Conn::Open(db);
    if (!c) return 1;
    if (QueryTextOrCode(**c, "SELECT x FROM t") != "1\n") return 2;
    const Error err = (*c)->Exec("INSERT INTO t VALUES (2)");
    (void)(*c)->Close();
    return err.code() == 1544 ? 0 : 3;  // READONLY_DIRECTORY
  });
  EXPECT_EQ(child.Wait(), 0);
  auto c = Conn::Open(db);
  EXPECT_EQ(QueryTextOrCode(**c, "PRAGMA integrity_check; SELECT x FROM t"), "ok\n");
  EXPECT_EQ(QueryTextOrCode(**c, "SELECT group_concat(x) FROM t"), "1\n");
  ASSERT_TRUE((*c)->Close().ok());
}

// A database file of mode 0444 opens read-only for a user other than its
// owner, as SQLite's own shell opens it: it reads, and writes fail with
// READONLY, leaving the file as it was.
TEST_F(OSFaults, ReadOnlyFileOpensReadOnly) {
  if (!CanDropPrivileges()) GTEST_SKIP() << "cannot drop privileges here";
  const std::string db = dir_.File("ro.db");
  {
    auto c = Conn::Open(db);
    ASSERT_TRUE((*c)->Exec("CREATE TABLE t(x); INSERT INTO t VALUES (1), (2)").ok());
    ASSERT_TRUE((*c)->Close().ok());
  }
  ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
  ASSERT_EQ(chmod(db.c_str(), 0444), 0);
  const bool shell = testing::HaveProgram("sqlite3");
  auto child = testing::Child::Fork([&] {
    if (setgid(65534) != 0 || setuid(65534) != 0) return 7;
    if (shell && testing::RunProgram({"sqlite3", db, "SELECT sum(x) FROM t"}).output != "3\n") {
      return 1;
    }
    auto c = Conn::Open(db);
    if (!c) return 2;
    if (QueryTextOrCode(**c, "SELECT sum(x) FROM t") != "3\n") return 3;
    const Error err = (*c)->Exec("INSERT INTO t VALUES (3)");
    if (err.code() != 8) return 4;  // READONLY
    if (QueryTextOrCode(**c, "SELECT sum(x) FROM t") != "3\n") return 5;
    return (*c)->Close().ok() ? 0 : 6;
  });
  EXPECT_EQ(child.Wait(), 0);
  auto c = Conn::Open(db);  // root writes regardless of the mode
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(QueryTextOrCode(**c, "PRAGMA integrity_check"), "ok\n");
  EXPECT_EQ(QueryTextOrCode(**c, "SELECT group_concat(x) FROM t"), "1,2\n");
  ASSERT_TRUE((*c)->Close().ok());
  if (!shell) GTEST_SKIP() << "the sqlite3 shell is not installed: it did not read the file";
}

// A 1-byte main file with a WAL beside it: SQLite's own VFS takes the file
// for empty and discards the WAL, and so must orvak, or two programs sharing
// the file would see different databases.
TEST_F(OSFaults, OneByteDatabaseWithWalIsEmpty) {
  const std::string db = dir_.File("one.db");
  const std::string saved = dir_.File("saved-wal");
  {
    auto c = Conn::Open(db);
    ASSERT_TRUE(
        (*c)->Exec("PRAGMA journal_mode=WAL; CREATE TABLE t(x); INSERT INTO t VALUES (1)").ok());
    std::filesystem::copy_file(db + "-wal", saved);  // before the last close checkpoints it
    ASSERT_TRUE((*c)->Close().ok());
  }
  ASSERT_GT(std::filesystem::file_size(saved), 0u);
  const auto damage = [&](const std::string& name) {
    std::ofstream(name, std::ios::binary | std::ios::trunc) << 'S';
    std::filesystem::remove(name + "-shm");
    std::filesystem::copy_file(saved, name + "-wal",
                               std::filesystem::copy_options::overwrite_existing);
  };
  damage(db);
  auto c = Conn::Open(db);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(QueryTextOrCode(**c, "SELECT count(*) FROM sqlite_schema"), "0\n");
  EXPECT_FALSE(std::filesystem::exists(db + "-wal"));
  ASSERT_TRUE((*c)->Close().ok());
  EXPECT_EQ(std::filesystem::file_size(db), 1u);

  if (!testing::HaveProgram("sqlite3")) GTEST_SKIP() << "the sqlite3 shell is not installed";
  const std::string peer = dir_.File("peer.db");
  damage(peer);
  const testing::RunResult shell =
      testing::RunProgram({"sqlite3", peer, "SELECT count(*) FROM sqlite_schema"});
  EXPECT_EQ(shell.output, "0\n");
  EXPECT_FALSE(std::filesystem::exists(peer + "-wal"));
}

// A database reached through a symbolic link keeps its journals next to the
// real file, where every other connection looks for them.
TEST_F(OSFaults, LinkedDatabaseUsesTheResolvedName) {
  const std::string real = dir_.File("real.db");
  {
    auto c = Conn::Open(real);
    ASSERT_TRUE((*c)->Exec("PRAGMA journal_mode=WAL; CREATE TABLE t(x)").ok());
    ASSERT_TRUE((*c)->Close().ok());
  }
  std::filesystem::create_symlink(real, dir_.File("link.db"));
  auto c = Conn::Open(dir_.File("link.db"));
  ASSERT_TRUE(c.has_value());
  ASSERT_TRUE((*c)->Exec("INSERT INTO t VALUES (1)").ok());
  EXPECT_TRUE(std::filesystem::exists(real + "-wal"));
  EXPECT_TRUE(std::filesystem::exists(real + "-shm"));
  EXPECT_FALSE(std::filesystem::exists(dir_.File("link.db-wal")));
  ASSERT_TRUE((*c)->Close().ok());
}

// OPEN_NOFOLLOW refuses a name that goes through a link, and only such a
// name: one that merely needs cleaning opens.
TEST_F(OSFaults, NofollowRefusesOnlyLinks) {
  const std::string real = dir_.File("real.db");
  {
    auto c = Conn::Open(real);
    ASSERT_TRUE((*c)->Exec("CREATE TABLE t(x); INSERT INTO t VALUES (7)").ok());
    ASSERT_TRUE((*c)->Close().ok());
  }
  std::filesystem::create_symlink(real, dir_.File("link.db"));
  std::filesystem::create_directory_symlink(dir_.path(), dir_.File("dirlink"));
  OpenOptions nofollow;
  nofollow.flags |= OPEN_NOFOLLOW;
  struct Case {
    std::string name;
    int32_t code;  // 0: opens and reads the table
  } cases[] = {
      {real, 0},
      {dir_.path() + "//./real.db", 0},
      {dir_.File("dirlink/../real.db"), 1550},  // CANTOPEN_SYMLINK
      {dir_.File("link.db"), 1550},
      {dir_.File("dirlink/real.db"), 1550},
  };
  for (const Case& c : cases) {
    auto conn = Conn::Open(c.name, nofollow);
    if (c.code != 0) {
      ASSERT_FALSE(conn.has_value()) << c.name;
      EXPECT_EQ(conn.error().code(), c.code) << c.name << ": " << conn.error().Text();
      continue;
    }
    ASSERT_TRUE(conn.has_value()) << c.name << ": " << conn.error().Text();
    EXPECT_EQ(QueryTextOrCode(**conn, "SELECT x FROM t"), "7\n") << c.name;
    ASSERT_TRUE((*conn)->Close().ok());
  }
  // A relative name that needs cleaning.
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir_.path());
  auto rel = Conn::Open("./real.db", nofollow);
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(rel.has_value()) << rel.error().Text();
  EXPECT_EQ(QueryTextOrCode(**rel, "SELECT x FROM t"), "7\n");
  ASSERT_TRUE((*rel)->Close().ok());
}

// Temporary files go to SQLITE_TMPDIR; when it cannot hold them, the
// statement that needs one fails cleanly.
TEST_F(OSFaults, TemporaryFilesFollowSqliteTmpdir) {
  auto c = Conn::Open(dir_.File("tmp.db"));
  ASSERT_TRUE(c.has_value());
  // A tiny cache makes the temporary database spill to its file at once.
  ASSERT_TRUE((*c)->Exec("PRAGMA temp_store=FILE; CREATE TEMP TABLE x(a);"
                         "PRAGMA temp.cache_size=2")
                  .ok());
  constexpr const char* kFill =
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<200)"
      " INSERT INTO x SELECT randomblob(3000) FROM n";
  setenv("SQLITE_TMPDIR", dir_.File("missing").c_str(), 1);
  const Error err = (*c)->Exec(kFill);
  setenv("SQLITE_TMPDIR", dir_.path().c_str(), 1);
  const Error again = (*c)->Exec(kFill);
  unsetenv("SQLITE_TMPDIR");
  EXPECT_EQ(err.code(), 6410) << err.Text();  // IOERR_GETTEMPPATH
  EXPECT_TRUE(again.ok()) << again.Text();
  EXPECT_EQ(QueryTextOrCode(**c, "SELECT count(*) FROM x"), "200\n");
  ASSERT_TRUE((*c)->Close().ok());
}

// A small tmpfs fills up in the middle of a transaction.
TEST_F(OSFaults, FullDiskFailsTheTransactionOnly) {
  const std::string mnt = dir_.File("small");
  std::filesystem::create_directory(mnt);
  if (mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=256k") != 0) {
    GTEST_SKIP() << "cannot mount a small file system here";
  }
  const std::string db = mnt + "/f.db";
  for (const char* mode : {"delete", "wal"}) {
    SCOPED_TRACE(mode);
    {
      auto c = Conn::Open(db);
      ASSERT_TRUE(c.has_value());
      ASSERT_TRUE((*c)->Exec(std::string("PRAGMA journal_mode=") + mode).ok());
      ASSERT_TRUE((*c)->Exec("CREATE TABLE t(x); INSERT INTO t VALUES (randomblob(1000))").ok());
      Error err;
      int committed = 1;
      for (int i = 0; i < 1000 && err.ok(); ++i) {
        err = (*c)->Exec("INSERT INTO t VALUES (randomblob(4000))");
        if (err.ok()) ++committed;
      }
      EXPECT_EQ(err.code() & 0xff, 13) << err.Text();  // FULL
      (void)(*c)->Close();
      auto again = Conn::Open(db);
      ASSERT_TRUE(again.has_value());
      EXPECT_EQ(QueryTextOrCode(**again, "PRAGMA integrity_check"), "ok\n");
      EXPECT_EQ(QueryTextOrCode(**again, "SELECT count(*) FROM t"),
                std::to_string(committed) + "\n");
      ASSERT_TRUE((*again)->Close().ok());
    }
    for (const auto& e : std::filesystem::directory_iterator(mnt)) std::filesystem::remove(e);
  }
  umount(mnt.c_str());
}

// ramfs preallocates nothing (fallocate answers EOPNOTSUPP): the WAL index
// grows by its size instead, and a WAL database works there as anywhere. A
// file size limit below the index's 32768 bytes refuses that growth: the
// statement fails with IOERR_SHMSIZE.
TEST_F(OSFaults, WalDatabaseOnAFileSystemWithoutPreallocation) {
  const std::string mnt = dir_.File("ramfs");
  std::filesystem::create_directory(mnt);
  if (mount("ramfs", mnt.c_str(), "ramfs", 0, nullptr) != 0) {
    GTEST_SKIP() << "cannot mount a ramfs here";
  }
  struct unmount {
    const std::string& at;
    ~unmount() {
      for (const auto& e : std::filesystem::directory_iterator(at)) std::filesystem::remove(e);
      umount(at.c_str());
    }
  } mounted{mnt};
  const std::string db = mnt + "/w.db";
  {
    auto c = Conn::Open(db);
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(QueryTextOrCode(**c, "PRAGMA journal_mode=wal"), "wal\n");
    ASSERT_TRUE((*c)->Exec("CREATE TABLE t(x); INSERT INTO t VALUES (randomblob(5000))").ok());
    auto reader = Conn::Open(db);
    ASSERT_TRUE(reader.has_value());
    EXPECT_EQ(QueryTextOrCode(**reader, "SELECT count(*) FROM t"), "1\n");
    EXPECT_EQ(std::filesystem::file_size(db + "-shm"), 32768u);
    ASSERT_TRUE((*reader)->Close().ok());
    ASSERT_TRUE((*c)->Close().ok());
  }
  std::filesystem::remove(db + "-shm");
  testing::Child child = testing::Child::Fork([&] {
    signal(SIGXFSZ, SIG_IGN);  // a growth past the limit then fails with EFBIG
    const rlimit limit = {16384, 16384};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 77;
    auto c = Conn::Open(db);
    if (!c) return 1;
    const Error err = (*c)->Exec("SELECT count(*) FROM t");
    return err.code() == static_cast<int>(ExtendedErrorCode::IOERR_SHMSIZE) ? 0 : 2;
  });
  const int status = child.Wait();
  if (status == 77) GTEST_SKIP() << "no file size limit here";
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace orvak
