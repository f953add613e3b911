// Bad input and failing file systems through a whole connection: each gives
// a clear error value, never a fault, and loses no committed data.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "orvak/conn.h"
#include "orvak/stmt.h"
#include "util/child.h"
#include "util/temp_dir.h"

namespace orvak {
namespace {

using testing::TempDir;

std::string QueryText(Conn& c, std::string_view sql) {
  auto p = c.Prepare(sql);
  if (!p) return "error " + std::to_string(p.error().code());
  std::string out;
  while (p->stmt->Step()) {
    for (int i = 0; i < p->stmt->ColumnCount(); ++i) {
      if (i > 0) out += '|';
      out += std::string(p->stmt->ColumnRawText(i));
    }
    out += '\n';
  }
  if (!p->stmt->Err().ok()) out += "error " + std::to_string(p->stmt->Err().code());
  return out;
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
      {dir_.File("dir.db"), 526},       // CANTOPEN_ISDIR
      {dir_.File("dangling.db"), 782},  // CANTOPEN_FULLPATH
      {dir_.File("no/such/dir.db"), 782},  // a missing directory cannot be resolved
  };
  for (const Case& c : cases) {
    auto conn = Conn::Open(c.name);
    std::string text = conn ? QueryText(**conn, "SELECT count(*) FROM sqlite_schema") : "";
    Error err = conn ? Error() : conn.error();
    if (conn) {
      // Some engines open lazily; the first read must then fail.
      EXPECT_EQ(text, "error " + std::to_string(c.code)) << c.name;
      (void)(*conn)->Close();
      continue;
    }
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
  EXPECT_EQ(QueryText(**c, "SELECT count(*) FROM sqlite_schema"), "error 26");  // NOTADB
  EXPECT_EQ((*c)->Exec("CREATE TABLE t(x)").code(), 26);
  ASSERT_TRUE((*c)->Close().ok());
  std::ifstream in(db);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), junk);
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
    struct flock fl{};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0x40000000;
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
  EXPECT_EQ(QueryText(**c, "SELECT x FROM t"), "error 5");  // BUSY
  EXPECT_EQ((*c)->Exec("INSERT INTO t VALUES (2)").code(), 5);
  ASSERT_EQ(write(done[1], "x", 1), 1);
  EXPECT_EQ(child.Wait(), 0);
  EXPECT_EQ(QueryText(**c, "SELECT x FROM t"), "1\n");
  ASSERT_TRUE((*c)->Close().ok());
  for (int fd : {ready[0], ready[1], done[0], done[1]}) close(fd);
}

// Root ignores permission bits, so the writer gives up its privileges.
TEST_F(OSFaults, JournalInReadOnlyDirectory) {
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
    if (setgid(65534) != 0 || setuid(65534) != 0) return 77;
    auto c = Conn::Open(db);
    if (!c) return 1;
    if (QueryText(**c, "SELECT x FROM t") != "1\n") return 2;
    const Error err = (*c)->Exec("INSERT INTO t VALUES (2)");
    (void)(*c)->Close();
    return err.code() == 1544 ? 0 : 3;  // READONLY_DIRECTORY
  });
  const int status = child.Wait();
  if (status == 77) GTEST_SKIP() << "cannot drop privileges here";
  EXPECT_EQ(status, 0);
  auto c = Conn::Open(db);
  EXPECT_EQ(QueryText(**c, "PRAGMA integrity_check; SELECT x FROM t"), "ok\n");
  EXPECT_EQ(QueryText(**c, "SELECT group_concat(x) FROM t"), "1\n");
  ASSERT_TRUE((*c)->Close().ok());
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

// Temporary files go to SQLITE_TMPDIR; when it cannot hold them, the
// statement that needs one fails cleanly.
TEST_F(OSFaults, TemporaryFilesFollowSqliteTmpdir) {
  auto c = Conn::Open(dir_.File("tmp.db"));
  ASSERT_TRUE(c.has_value());
  // A tiny cache makes the temporary database spill to its file at once.
  ASSERT_TRUE((*c)->Exec("PRAGMA temp_store=FILE; CREATE TEMP TABLE x(a);"
                         "PRAGMA temp.cache_size=2").ok());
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
  EXPECT_EQ(QueryText(**c, "SELECT count(*) FROM x"), "200\n");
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
      EXPECT_EQ(QueryText(**again, "PRAGMA integrity_check"), "ok\n");
      EXPECT_EQ(QueryText(**again, "SELECT count(*) FROM t"), std::to_string(committed) + "\n");
      ASSERT_TRUE((*again)->Close().ok());
    }
    for (const auto& e : std::filesystem::directory_iterator(mnt)) std::filesystem::remove(e);
  }
  umount(mnt.c_str());
}

}  // namespace
}  // namespace orvak
