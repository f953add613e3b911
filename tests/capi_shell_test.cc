// Debian's own sqlite3 shell, a program built for the system's libsqlite3,
// run on orvak through the drop-in build/sqlite3-compat/libsqlite3.so.0: its
// output for a script must be the one it gives on Debian's SQLite, and it
// opens sealed databases with the key of the file ORVAK_SEALED_KEYFILE
// names. The shell insists that the library's source id be its own
// header's, which ORVAK_SQLITE3_SOURCEID gives it (see sqlite3_sourceid).
#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>

#include "orvak/conn.h"
#include "orvak/sealvfs/sealvfs.h"
#include "util/conn_testing.h"
#include "util/files.h"
#include "util/program.h"
#include "util/temp_dir.h"

namespace {

using orvak::testing::Ran;
using orvak::testing::ReadFile;
using orvak::testing::RunProgram;
using orvak::testing::TempDir;
using orvak::testing::WriteFile;

// The shell's own source id: its -version line after the version.
std::string ShellSourceId(const TempDir& dir) {
  const Ran ran = RunProgram("sqlite3", {"-version"}, "", dir);
  const size_t space = ran.out.find(' ');
  if (ran.status != 0 || space == std::string::npos) return {};
  std::string id = ran.out.substr(space + 1);
  while (!id.empty() && (id.back() == '\n' || id.back() == '\r')) id.pop_back();
  return id;
}

// The shell run on orvak's library.
// (A sanitized build's library needs its runtimes preloaded in the
// uninstrumented shell.)
std::vector<std::string> Env() {
  std::vector<std::string> env = {"LD_LIBRARY_PATH=" ORVAK_SQLITE3_COMPAT};
  if (std::string(ORVAK_SANITIZER_PRELOAD) != "")
    env.push_back("LD_PRELOAD=" ORVAK_SANITIZER_PRELOAD);
  return env;
}

Ran OnOrvak(const std::vector<std::string>& args, const std::string& input, const TempDir& dir) {
  std::vector<std::string> env = Env();
  env.push_back("ORVAK_SQLITE3_SOURCEID=" + ShellSourceId(dir));
  env.push_back("sqlite3");
  env.insert(env.end(), args.begin(), args.end());
  return RunProgram("env", env, input, dir);
}

TEST(CApiShellTest, DebiansShellRunsOnOrvak) {
  TempDir dir;
  const Ran ran = OnOrvak({":memory:", "select sqlite_version()"}, "", dir);
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.out, "3.53.2\n");
  // Without the source id it was built with, the shell refuses the library.
  std::vector<std::string> env = Env();
  env.insert(env.end(), {"sqlite3", ":memory:", "select 1"});
  const Ran refused = RunProgram("env", env, "", dir);
  EXPECT_NE(refused.status, 0);
  EXPECT_NE(refused.err.find("SQLite header and source version mismatch"), std::string::npos);
}

TEST(CApiShellTest, ScriptOutputIsDebiansSqlites) {
  const std::string script = R"(CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT, c REAL, d BLOB);
INSERT INTO t(b, c, d) VALUES ('one', 1.5, x'0102'), ('two', NULL, NULL), ('it''s', -2.25, x'');
.headers on
SELECT * FROM t ORDER BY a;
.mode csv
SELECT a, b, c FROM t;
.mode column
SELECT b, length(b), typeof(c), hex(d) FROM t;
.mode line
SELECT count(*) AS n, sum(c) AS s FROM t;
.mode list
.headers off
SELECT printf('%5.2f|%q|%Q', 3.14159, 'a''b', NULL);
.tables
SELECT sql FROM sqlite_schema;
CREATE INDEX ti ON t(b);
.indexes
SELECT * FROM nosuch;
INSERT INTO t(a) VALUES (1);
BEGIN; INSERT INTO t(b) VALUES ('x'); ROLLBACK;
SELECT group_concat(b, ',') FROM t;
WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c WHERE x < 5) SELECT sum(x) FROM c;
.dump
.changes on
UPDATE t SET c = 0 WHERE c IS NULL;
.changes off
SELECT json_object('a', 1, 'b', 'x');
)";
  TempDir dir;
  const Ran debian = RunProgram("sqlite3", {":memory:"}, script, dir);
  const Ran orvak = OnOrvak({":memory:"}, script, dir);
  EXPECT_EQ(orvak.status, debian.status);
  EXPECT_EQ(orvak.out, debian.out);
  EXPECT_EQ(orvak.err, debian.err);
  EXPECT_NE(debian.out.find("CREATE INDEX ti ON t(b);"), std::string::npos) << debian.out;
  EXPECT_NE(debian.err.find("no such table: nosuch"), std::string::npos) << debian.err;
}

// The shell run on orvak's library, with more of the environment in env.
Ran OnOrvakWith(const std::vector<std::string>& env, const std::vector<std::string>& args,
                const std::string& input, const TempDir& dir) {
  std::vector<std::string> command = Env();
  command.push_back("ORVAK_SQLITE3_SOURCEID=" + ShellSourceId(dir));
  command.insert(command.end(), env.begin(), env.end());
  command.push_back("sqlite3");
  command.insert(command.end(), args.begin(), args.end());
  return RunProgram("env", command, input, dir);
}

// Sealed databases made here with orvak's C++ API, under a passphrase (at a
// low scrypt cost, which the file records) or a raw key.
constexpr std::string_view kPassphrase = "compat shell passphrase";
constexpr std::array<uint8_t, 32> kRawKey = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11,
                                             12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22,
                                             23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
constexpr std::string_view kRawKeyHex =
    "0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20";

// Makes the sealed database at path with one row, 'written by orvak'.
void MakeSealed(const std::string& path, bool raw) {
  static const bool registered = [] {
    orvak::sealvfs::Register("capi-shell-passphrase", [](std::string_view) {
      return std::expected<orvak::sealvfs::Secret, orvak::Error>(
          orvak::sealvfs::Secret::Passphrase(kPassphrase, {10, 8, 1}));
    });
    orvak::sealvfs::Register("capi-shell-raw", [](std::string_view) {
      return std::expected<orvak::sealvfs::Secret, orvak::Error>(
          orvak::sealvfs::Secret::Key(kRawKey));
    });
    return true;
  }();
  (void)registered;
  auto conn = orvak::OpenOrFail("file:" + path + "?vfs=capi-shell-" + (raw ? "raw" : "passphrase"));
  ASSERT_NE(conn, nullptr);
  ASSERT_FALSE(conn->Exec("CREATE TABLE t(x TEXT); INSERT INTO t VALUES('written by orvak')"));
  ASSERT_FALSE(conn->Close());
}

void WriteKeyFile(const std::string& path, std::string_view text, mode_t mode) {
  WriteFile(path, std::string(text));
  ASSERT_EQ(chmod(path.c_str(), mode), 0);
}

// The text that every row written here holds, and that must never be on
// disk in the plain.
constexpr std::string_view kPlain = "written ";

TEST(CApiShellTest, DebiansShellReadsAndWritesASealedDatabase) {
  TempDir dir;
  const std::string db = dir.File("sealed.db");
  MakeSealed(db, /*raw=*/false);
  WriteKeyFile(dir.File("key"), std::string(kPassphrase) + "\n", 0600);
  // A write in a rollback journal's transaction and one in WAL mode, each
  // journal copied while it is there; relative names, from the shell's
  // directory.
  const std::string script = R"(SELECT x FROM t;
BEGIN;
INSERT INTO t VALUES('written by debian');
.shell cp sealed.db-journal-sealed journal.copy
COMMIT;
PRAGMA journal_mode=WAL;
INSERT INTO t VALUES('written in its wal');
.shell cp sealed.db-wal-sealed wal.copy
SELECT count(*) FROM t;
)";
  const Ran ran =
      OnOrvakWith({"ORVAK_SEALED_KEYFILE=key"}, {"file:sealed.db?vfs=sealed"}, script, dir);
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.err, "");
  EXPECT_EQ(ran.out, "written by orvak\nwal\n3\n");
  for (const char* file : {"sealed.db", "journal.copy", "wal.copy"}) {
    const std::string bytes = ReadFile(dir.File(file));
    EXPECT_GT(bytes.size(), 4096u) << file;
    EXPECT_EQ(bytes.find(kPlain), std::string::npos) << file << " holds a row in the plain";
    EXPECT_EQ(bytes.find("SQLite format 3"), std::string::npos) << file;
  }
  // Debian's own SQLite sees no database, and orvak every row.
  const Ran plain = RunProgram("sqlite3", {"sealed.db", "SELECT count(*) FROM t"}, "", dir);
  EXPECT_NE(plain.status, 0);
  EXPECT_NE(plain.err.find("file is not a database"), std::string::npos) << plain.err;
  auto conn = orvak::OpenOrFail("file:" + db + "?vfs=capi-shell-passphrase");
  ASSERT_NE(conn, nullptr);
  EXPECT_EQ(orvak::QueryText(*conn, "SELECT x FROM t ORDER BY rowid"),
            "written by orvak\nwritten by debian\nwritten in its wal\n");
}

// The key file: where it is, who may read it, what its line holds.
TEST(CApiShellTest, SealedKeyFiles) {
  struct keyFileCase {
    const char* what;
    bool raw_db;       // the database is under the raw key, else the passphrase
    std::string text;  // the key file's
    mode_t mode;       // and its mode; 0 for no file, S_IFIFO for a FIFO
    std::vector<std::string> env;
    bool opens;
  };
  const std::string pass(kPassphrase), hex(kRawKeyHex);
  const std::string keyfile = "ORVAK_SEALED_KEYFILE=key";
  const keyFileCase cases[] = {
      {"the passphrase", false, pass + "\n", 0600, {keyfile}, true},
      {"the passphrase, a CRLF line and more lines",
       false,
       pass + "\r\nnext\n",
       0400,
       {keyfile},
       true},
      {"the passphrase without a line end", false, pass, 0600, {keyfile}, true},
      {"a file its group may read", false, pass + "\n", 0640, {keyfile}, false},
      {"a file others may write", false, pass + "\n", 0602, {keyfile}, false},
      {"another passphrase", false, "not it\n", 0600, {keyfile}, false},
      {"an empty line", false, "\n", 0600, {keyfile}, false},
      {"no file there", false, "", 0, {keyfile}, false},
      {"a FIFO, refused without waiting for a writer", false, "", S_IFIFO, {keyfile}, false},
      {"the raw key", true, hex + "\n", 0600, {keyfile, "ORVAK_SEALED_RAWKEY=1"}, true},
      {"the raw key taken for a passphrase", true, hex + "\n", 0600, {keyfile}, false},
      {"a raw key that is not 64 hex digits",
       true,
       hex.substr(2) + "\n",
       0600,
       {keyfile, "ORVAK_SEALED_RAWKEY=1"},
       false},
  };
  for (const keyFileCase& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    MakeSealed(dir.File("sealed.db"), c.raw_db);
    if (c.mode == S_IFIFO) {
      ASSERT_EQ(mkfifo(dir.File("key").c_str(), 0600), 0);
    } else if (c.mode != 0) {
      WriteKeyFile(dir.File("key"), c.text, c.mode);
    }
    const Ran ran = OnOrvakWith(c.env, {"file:sealed.db?vfs=sealed", "SELECT x FROM t"}, "", dir);
    if (c.opens) {
      EXPECT_EQ(ran.status, 0) << ran.err;
      EXPECT_EQ(ran.out, "written by orvak\n");
    } else {
      EXPECT_NE(ran.status, 0);
      EXPECT_EQ(ran.out, "");
      EXPECT_NE(ran.err.find("unable to open database file"), std::string::npos) << ran.err;
    }
  }
  // Without the variable there is no sealed VFS.
  TempDir dir;
  MakeSealed(dir.File("sealed.db"), false);
  const Ran ran = OnOrvak({"file:sealed.db?vfs=sealed", "SELECT x FROM t"}, "", dir);
  EXPECT_NE(ran.status, 0);
  EXPECT_NE(ran.err.find("no such vfs: sealed"), std::string::npos) << ran.err;
}

}  // namespace
