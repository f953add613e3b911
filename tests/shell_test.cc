// The orvak shell run as users run it: a program fed on standard input and
// arguments, checked on its standard output, standard error and exit
// status; and its .dump loaded by SQLite's own shell.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "util/child.h"
#include "util/files.h"
#include "util/probe.h"
#include "util/program.h"
#include "util/temp_dir.h"

namespace orvak {
namespace {

using testing::ReadFile;
using testing::WriteFile;

using testing::TempDir;

using testing::FinishProgram;
using testing::Ran;
using testing::RunProgram;
using testing::StartProgram;

Ran Orvak(const std::vector<std::string>& args, const std::string& input, const TempDir& dir) {
  return RunProgram(ORVAK_SHELL, args, input, dir);
}

Ran Sqlite(const std::vector<std::string>& args, const std::string& input, const TempDir& dir) {
  return RunProgram("sqlite3", args, input, dir);
}

using Case = testing::ProgramCase;

// Every table of these cases starts from this one, in a new database.
constexpr char kTable[] =
    "CREATE TABLE t(a INTEGER, b TEXT, c REAL, d BLOB);\n"
    "INSERT INTO t VALUES(1, 'one', 1.5, x'01ff'), (22, 'it''s \"2\"', -0.25, NULL),"
    " (NULL, 'x,y\nz', 1e300, x'');\n";

// Each case in a directory of its own, with in.csv and script.sql; setup,
// when given, adds files of its own.
void RunCases(const std::vector<Case>& cases,
              const std::function<void(const TempDir&)>& setup = nullptr) {
  testing::RunProgramCases(ORVAK_SHELL, cases, [&](const TempDir& dir) {
    WriteFile(dir.File("in.csv"), "name,n\nann,1\n\"bob, jr\",2\n\"multi\nline\",3\n");
    WriteFile(dir.File("script.sql"),
              "SELECT 'from script';\nSELECT nosuch;\n.mode csv\nSELECT 1, 'a b';\n");
    if (setup) setup(dir);
  });
}

TEST(ShellTest, IntegrityChecksTheDatabase) {
  RunCases({
      {".integrity",
       {},
       "CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT);\nCREATE INDEX tb ON t(b);\n"
       "INSERT INTO t VALUES(1, 'a');\n.integrity\n",
       "ok\n",
       "",
       0},
      {"with an argument", {}, ".integrity all\n", "", "Usage: .integrity\n", 1},
  });
}

TEST(ShellTest, VersionAndHelp) {
  TempDir dir;
  Ran v = Orvak({"-version"}, "", dir);
  EXPECT_EQ(v.status, 0);
  EXPECT_TRUE(v.out.starts_with("3.53.2 ")) << v.out;
  // SQLite's shell writes its usage on standard error.
  Ran h = Orvak({"-help"}, "", dir);
  EXPECT_EQ(h.status, 0);
  EXPECT_TRUE(
      h.err.starts_with(std::string("Usage: ") + ORVAK_SHELL + " [OPTIONS] [FILENAME [SQL...]]\n"))
      << h.err;
  Ran dot = Orvak({}, ".help\n", dir);
  EXPECT_EQ(dot.status, 0);
  for (const char* cmd : {".bail",      ".changes", ".checksums", ".dump",      ".echo", ".exit",
                          ".help",      ".import",  ".indexes",   ".integrity", ".key",  ".mode",
                          ".nullvalue", ".once",    ".open",      ".output",    ".quit", ".read",
                          ".rekey",     ".schema",  ".tables",    ".timer",     ".vfs"}) {
    EXPECT_NE(("\n" + dot.out).find(std::string("\n") + cmd + " "), std::string::npos) << cmd;
  }
}

TEST(ShellTest, OutputAndOnceSendRowsToFiles) {
  TempDir dir;
  Ran r = Orvak({},
                ".output out.txt\nSELECT 1;\n.mode csv\nSELECT 2;\n.output\nSELECT 3;\n"
                ".once once.txt\nSELECT 4;\nSELECT 5;\n.once nodir/x.txt\n",
                dir);
  EXPECT_EQ(r.out, "3\r\n5\r\n");
  EXPECT_EQ(r.err, "Error: cannot open \"nodir/x.txt\"\nError: cannot write to \"nodir/x.txt\"\n");
  EXPECT_EQ(ReadFile(dir.File("out.txt")), "1\n2\r\n");
  EXPECT_EQ(ReadFile(dir.File("once.txt")), "4\r\n");
}

TEST(ShellTest, TimerReportsEachInputOnce) {
  TempDir dir;
  // Both statements stand on one input line and must share one report, printed after the rows of
  // the two.
  Ran r = Orvak({}, ".timer on\nSELECT 1; SELECT 2;\n.timer off\nSELECT 3;\n", dir);
  EXPECT_EQ(r.status, 0);
  ASSERT_TRUE(r.out.starts_with("1\n2\nRun Time: real ")) << r.out;
  EXPECT_NE(r.out.find(" user "), std::string::npos);
  EXPECT_TRUE(r.out.ends_with("\n3\n")) << r.out;
  // Four lines: the rows 1 and 2, one timing line, and the row 3. A report for each statement, or
  // one for the input after .timer off, would make it five. The times themselves vary and are not
  // compared.
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 4);
}

TEST(ShellTest, VfsListsAndChoosesTheVfsOfTheNextOpen) {
  TempDir dir;
  Ran r = Orvak({},
                ".vfs\n.vfs mem\n.vfs\n.open scratch\nCREATE TABLE m(x);\n.tables\n.vfs os\n"
                ".open disk.db\nCREATE TABLE d(x);\n.tables\n.vfs nosuch\n",
                dir);
  EXPECT_EQ(r.out,
            "* os\n  apndvfs\n  mem\n  orvak\n  sealed\n  os\n  apndvfs\n* mem\n  orvak\n  "
            "sealed\nm\nd\n");
  // A named database of the block VFS is said to stay in memory.
  EXPECT_EQ(r.err,
            "Note: VFS \"mem\" keeps \"scratch\" in memory; nothing is written to disk.\n"
            "Error: no such VFS: \"nosuch\"\n");
  EXPECT_EQ(r.status, 1);
  // The block VFS keeps nothing on disk; the operating-system VFS does.
  EXPECT_NE(access(dir.File("scratch").c_str(), F_OK), 0);
  EXPECT_EQ(access(dir.File("disk.db").c_str(), F_OK), 0);
}

// In every output mode, Ctrl-C stops the running statement, and the script
// stops there, as in SQLite's shell.
TEST(ShellTest, CtrlCStopsTheStatementAndTheScript) {
  for (const char* mode : {"-list", "-box", "-column", "-json", "-line", "-csv", "-table"}) {
    SCOPED_TRACE(mode);
    TempDir dir;
    ASSERT_EQ(Orvak({"t.db"}, "CREATE TABLE t(x);\n", dir).status, 0);
    const pid_t pid =
        StartProgram(ORVAK_SHELL, {mode, "t.db"},
                     "SELECT 'started' AS s;\n"
                     "INSERT INTO t WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1"
                     " FROM c WHERE x < 1000000000000) SELECT count(*) FROM c;\n"
                     "SELECT 'not reached';\n",
                     dir);
    // The long statement is running once it holds the write lock, from its
    // start to its end: the only write of the script.
    const bool running =
        testing::WaitUntil([&] { return testing::ReservedLockHeld(dir.File("t.db")); });
    kill(pid, running ? SIGINT : SIGKILL);
    ASSERT_TRUE(running) << "the long statement never began: " << FinishProgram(pid, dir).err;
    Ran r = FinishProgram(pid, dir);
    EXPECT_NE(r.out.find("started"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("not reached"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "Error near line 2: interrupted\nProgram interrupted.\n");
    EXPECT_EQ(r.status, 1);
  }
}

// Key files for the sealed cases. The passphrases are distinctive, so that
// finding one in an output is no accident.
constexpr char kPassphrase[] = "correct horse sealed 7";
constexpr char kOtherPassphrase[] = "another passphrase 9";
// 64 hex digits, the form that -rawkey and --raw accept. The same text is also a valid passphrase,
// and RekeyWithKeyFiles uses it both ways to show that the two give different keys.
constexpr char kRawKey[] = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
// Stored as a row in the sealed database. Reading it back proves that the key worked, and
// searching the file for it shows whether the content is readable without a key.
constexpr char kMarker[] = "plaintext marker 4711";

// text with its "{}" replaced by arg.
std::string Fill(std::string_view text, std::string_view arg) {
  // Replaces the first "{}" and leaves later ones alone: Fill("VALUES('{}')", "a") gives
  // VALUES('a'). The text must contain a "{}", since otherwise find returns npos and replace
  // throws std::out_of_range. arg is inserted as it is, without SQL quoting.
  std::string out(text);
  out.replace(out.find("{}"), 2, arg);
  return out;
}

// What .show says: SQLite's shell's settings, then orvak's VFS and whether
// a key is set (never the key).
std::string Show(std::string_view filename, std::string_view vfs, std::string_view key) {
  return "        echo: off\n         eqp: off\n     explain: auto\n     headers: off\n"
         "        mode: list\n   nullvalue: \"\"\n      output: stdout\ncolseparator: \"|\"\n"
         "rowseparator: \"\\n\"\n       stats: off\n       width: \n    filename: " +
         std::string(filename) + "\n         vfs: " + std::string(vfs) +
         "\n         key: " + std::string(key) + "\n";
}

// A key file only its owner may read, as key files should be.
void WriteKeyFile(const std::string& path, const std::string& text) {
  WriteFile(path, text);
  chmod(path.c_str(), 0600);
}

void WriteKeyFiles(const TempDir& dir) {
  WriteKeyFile(dir.File("pass.key"), std::string(kPassphrase) + "\n");
  WriteKeyFile(dir.File("other.key"), std::string(kOtherPassphrase) + "\r\n");
  WriteKeyFile(dir.File("raw.key"), std::string(kRawKey) + "\n");
  WriteKeyFile(dir.File("empty.key"), "\n");
  // One that everybody may read, and one the group may write.
  WriteFile(dir.File("open.key"), std::string(kPassphrase) + "\n");
  chmod(dir.File("open.key").c_str(), 0644);
  WriteFile(dir.File("group.key"), std::string(kPassphrase) + "\n");
  chmod(dir.File("group.key").c_str(), 0620);
}

// Key files, and s.db sealed under pass.key with the marker in it.
void SealedDatabase(const TempDir& dir) {
  WriteKeyFiles(dir);
  // Creates s.db, since it does not exist yet: the key of the first open becomes the key of the
  // database. The shell has exited when Orvak returns, so no lock remains for the test that
  // follows.
  Ran made = Orvak({"-vfs", "sealed", "-keyfile", "pass.key", "s.db"},
                   Fill("CREATE TABLE t(x);\nINSERT INTO t VALUES('{}');\n", kMarker), dir);
  // ASSERT needs a function that returns void, and it leaves only this helper. A caller goes on
  // after a failure, and its own checks then fail as well.
  ASSERT_EQ(made.status, 0) << made.err;
}

TEST(ShellSealedTest, KeysFromKeyFilesAndTheirErrors) {
  const std::string marker = std::string(kMarker) + "\n";
  const std::string wrong_key =
      "Error: unable to open database \"s.db\": sealed database: wrong key\n";
  // .open keeps the session on a substitute in-memory database, as SQLite's
  // shell does.
  const std::string substitute =
      "Notice: using substitute in-memory database instead of \"s.db\"\n";
  const std::string no_key =
      "Error: unable to open database \"s.db\": sealed database: no key (give one with -keyfile "
      "FILE or .key --file FILE)\n";
  RunCases(
      {
          {"-vfs sealed -keyfile opens it",
           {"-vfs", "sealed", "-keyfile", "pass.key", "s.db", "SELECT x FROM t"},
           "",
           marker,
           "",
           0},
          {"a key file other users may access works, with a warning",
           {"-vfs", "sealed", "-keyfile", "open.key", "s.db"},
           "SELECT x FROM t;\n.key --file group.key\n.open s.db\nSELECT count(*) FROM t;\n",
           marker + "1\n",
           "Warning: key file \"open.key\" is accessible by other users (mode 0644); keep it to "
           "yourself (chmod 600)\n"
           "Warning: key file \"group.key\" is accessible by other users (mode 0620); keep it to "
           "yourself (chmod 600)\n",
           0},
          {"the same database attached and detached keeps its key",
           {"-vfs", "sealed", "-keyfile", "pass.key", "s.db"},
           "ATTACH 's.db' AS again;\nDETACH again;\nINSERT INTO t VALUES(2);\n"
           "SELECT count(*) FROM t;\n",
           "2\n",
           "",
           0},
          {"a wrong key is refused with the sealed VFS's reason",
           {"-vfs", "sealed", "-keyfile", "other.key", "s.db", "SELECT x FROM t"},
           "",
           "",
           wrong_key,
           1},
          {"no key from a script", {"-vfs", "sealed", "s.db"}, "SELECT x FROM t;\n", "", no_key, 1},
          {"the operating-system VFS sees no database",
           {"s.db", "SELECT x FROM t"},
           "",
           "",
           "Error: in prepare, file is not a database (26)\n",
           26},
          {".key --file, then .open",
           {},
           ".vfs sealed\n.key --file pass.key\n.open s.db\nSELECT x FROM t;\n",
           marker,
           "",
           0},
          {".key applies to the opens after it, the open database keeps its own",
           {"-vfs", "sealed", "-keyfile", "pass.key", "s.db"},
           ".key --file other.key\nSELECT x FROM t;\n.open s.db\n",
           marker,
           wrong_key + substitute,
           0},
          {"a key that fails to open is forgotten",
           {},
           ".vfs sealed\n.key --file other.key\n.open s.db\n.show\n",
           Show("s.db", "sealed", "not set"),
           wrong_key + substitute,
           0},
          {".show tells only that a key is set",
           {"-vfs", "sealed", "-keyfile", "pass.key", "s.db"},
           ".show\n",
           Show("s.db", "sealed", "set"),
           "",
           0},
          {"a script must name a key file",
           {},
           ".key\n.rekey\n",
           "",
           "Error: .key reads the key from a terminal; without one, name a key file: .key --file "
           "FILE\n"
           "Error: no sealed database is open (.vfs sealed and .open FILE open one)\n",
           1},
          {"a key as an argument is refused and not repeated",
           {},
           Fill(".key {}\n.show\n", kPassphrase),
           Show(":memory:", "os", "not set"),
           "Usage: .key ?--file FILE? ?--raw?\n"
           "The key is typed at its prompt or read from FILE, never given as an argument\n",
           1},
          {"key files that hold no key",
           {},
           ".key --file nope.key\n.key --file empty.key\n.key --raw --file pass.key\n"
           ".rekey --raw --file raw.key extra\n",
           "",
           "Error: cannot open key file \"nope.key\"\n"
           "Error: empty passphrase in key file \"empty.key\"\n"
           "Error: a raw key is 64 hex digits in key file \"pass.key\"\n"
           "Usage: .rekey ?--file FILE? ?--raw?\n"
           "The key is typed at its prompt or read from FILE, never given as an argument\n",
           1},
          {"-keyfile of a missing file",
           {"-vfs", "sealed", "-keyfile", "nope.key", "s.db"},
           "",
           "",
           "orvak: Error: cannot open key file \"nope.key\"\n",
           1},
          {".rekey of a database of another VFS",
           {"plain.db"},
           ".rekey --file other.key\n",
           "",
           "Error: no sealed database is open (.vfs sealed and .open FILE open one)\n",
           1},
          {".rekey within a transaction",
           {"-vfs", "sealed", "-keyfile", "pass.key", "s.db"},
           "BEGIN;\n.rekey --file other.key\nCOMMIT;\nSELECT x FROM t;\n",
           marker,
           "Error: cannot rekey within a transaction\n",
           1},
      },
      SealedDatabase);
}

TEST(ShellSealedTest, RekeyWithKeyFiles) {
  TempDir dir;
  SealedDatabase(dir);
  const std::vector<std::string> with_pass = {"-vfs", "sealed", "-keyfile", "pass.key", "s.db"};
  const std::vector<std::string> with_other = {"-vfs", "sealed", "-keyfile", "other.key", "s.db"};
  const std::vector<std::string> with_raw = {"-vfs",     "sealed",  "-rawkey",
                                             "-keyfile", "raw.key", "s.db"};
  // In WAL mode, with a change in the log when .rekey comes: the close
  // before the rewrite checkpoints it.
  Ran rekeyed = Orvak(with_pass,
                      "PRAGMA journal_mode=WAL;\nINSERT INTO t VALUES('in the log');\n"
                      ".rekey --file other.key\nSELECT count(*) FROM t;\n.show\n",
                      dir);
  EXPECT_EQ(rekeyed.err, "");
  EXPECT_TRUE(rekeyed.out.starts_with("wal\n2\n")) << rekeyed.out;
  EXPECT_TRUE(rekeyed.out.ends_with("filename: s.db\n         vfs: sealed\n         key: set\n"))
      << rekeyed.out;
  EXPECT_EQ(rekeyed.status, 0);

  Ran old_key = Orvak(with_pass, "SELECT count(*) FROM t;\n", dir);
  EXPECT_EQ(old_key.err, "Error: unable to open database \"s.db\": sealed database: wrong key\n");
  Ran new_key = Orvak(with_other, "SELECT x FROM t ORDER BY rowid;\nPRAGMA journal_mode;\n", dir);
  EXPECT_EQ(new_key.err, "");
  EXPECT_EQ(new_key.out, std::string(kMarker) + "\nin the log\nwal\n");

  // To a raw key, and on after it in the same session.
  Ran to_raw = Orvak(with_other, ".rekey --raw --file raw.key\nINSERT INTO t VALUES(3);\n", dir);
  EXPECT_EQ(to_raw.err, "");
  EXPECT_EQ(to_raw.status, 0);
  Ran raw = Orvak(with_raw, "SELECT count(*) FROM t;\n.integrity\n", dir);
  EXPECT_EQ(raw.err, "");
  EXPECT_EQ(raw.out, "3\nok\n");
  // A raw key is not the passphrase of the same hex digits.
  WriteKeyFile(dir.File("hex-as-passphrase.key"), std::string(kRawKey) + "\n");
  EXPECT_EQ(
      Orvak({"-vfs", "sealed", "-keyfile", "hex-as-passphrase.key", "s.db", "SELECT 1"}, "", dir)
          .status,
      1);

  // Another connection has it open: the rekey is refused, nothing changes,
  // and the session goes on under the old key.
  const pid_t holder =
      StartProgram(ORVAK_SHELL, {"-vfs", "sealed", "-rawkey", "-keyfile", "raw.key", "s.db"},
                   "SELECT 'holding';\n"
                   "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c"
                   " WHERE x < 1000000000000) SELECT count(*) FROM c;\n",
                   dir);
  // It has the database open once it has printed.
  if (!testing::WaitUntil([&] { return !ReadFile(dir.File(".stdout")).empty(); })) {
    kill(holder, SIGKILL);
    FAIL() << "the holder never printed: " << FinishProgram(holder, dir).err;
  }
  TempDir second;  // for the outputs: the holder's are in dir
  Ran busy = Orvak({"-vfs", "sealed", "-rawkey", "-keyfile", dir.File("raw.key"), dir.File("s.db")},
                   ".rekey --file " + dir.File("pass.key") + "\nSELECT count(*) FROM t;\n", second);
  kill(holder, SIGINT);
  FinishProgram(holder, dir);
  EXPECT_EQ(busy.err, "Error: database is locked\n");
  EXPECT_EQ(busy.out, "3\n");
  EXPECT_EQ(Orvak(with_raw, "SELECT count(*) FROM t;\n", dir).out, "3\n");
}

// A journal of another database beside the sealed database, under the same
// passphrase, fails the open as another database's journal, and the key,
// which is right, stays: the shell once took it for a wrong key and forgot
// it.
TEST(ShellSealedTest, JournalOfAnotherDatabaseKeepsTheKey) {
  TempDir dir;
  SealedDatabase(dir);
  Ran other = Orvak({"-vfs", "sealed", "-keyfile", "pass.key", "o.db"},
                    "CREATE TABLE t(x);\n"
                    "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 200)"
                    " INSERT INTO t SELECT printf('%0500d', i) FROM c;\n",
                    dir);
  ASSERT_EQ(other.status, 0) << other.err;
  // A writer in the middle of a transaction on o.db: its journal is there.
  TempDir outputs;
  const pid_t writer = StartProgram(
      ORVAK_SHELL, {"-vfs", "sealed", "-keyfile", dir.File("pass.key"), dir.File("o.db")},
      "PRAGMA cache_size=2;\nBEGIN;\nUPDATE t SET x = x || 'y';\nSELECT 'writing';\n"
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c"
      " WHERE x < 1000000000000) SELECT count(*) FROM c;\n",
      outputs);
  for (int i = 0; i < 2000 && ReadFile(outputs.File(".stdout")).empty(); ++i) usleep(10000);
  const std::string journal = ReadFile(dir.File("o.db-journal-sealed"));
  kill(writer, SIGKILL);
  FinishProgram(writer, outputs);
  ASSERT_GT(journal.size(), 4096u);
  WriteFile(dir.File("s.db-journal-sealed"), journal);
  Ran r =
      Orvak({"-vfs", "sealed", "-keyfile", "pass.key", "s.db"}, "SELECT x FROM t;\n.show\n", dir);
  // SQLite's C API carries the code of the failure, not the sealed VFS's
  // reason ("its journal belongs to another database").
  EXPECT_EQ(r.err, "Parse error near line 1: unable to open database file (14)\n");
  EXPECT_TRUE(r.out.ends_with("key: set\n")) << r.out;
  // Without the stray journal, the same key opens it.
  std::remove(dir.File("s.db-journal-sealed").c_str());
  EXPECT_EQ(
      Orvak({"-vfs", "sealed", "-keyfile", "pass.key", "s.db", "SELECT x FROM t"}, "", dir).out,
      std::string(kMarker) + "\n");
}

// The uid that owns /proc/PID of the shell started as the user nobody with
// args in dir, once it has answered a first statement: nobody's while the
// shell may dump core, root's once it made itself undumpable.
uid_t ProcOwnerOfShell(const std::vector<std::string>& args, const TempDir& dir) {
  constexpr uid_t kNobody = 65534;
  int in[2], out[2];
  if (pipe(in) != 0 || pipe(out) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    close(in[1]);
    close(out[0]);
    if (chdir(dir.path().c_str()) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(126);
    std::vector<char*> argv = {const_cast<char*>(ORVAK_SHELL)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(ORVAK_SHELL, argv.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  const std::string probe = "SELECT 'answered';\n";
  uid_t owner = -1;
  char answer[16] = {};
  if (write(in[1], probe.data(), probe.size()) == static_cast<ssize_t>(probe.size()) &&
      read(out[0], answer, sizeof answer) > 0) {
    struct stat st {};
    if (stat(("/proc/" + std::to_string(pid) + "/status").c_str(), &st) == 0) owner = st.st_uid;
  }
  close(in[1]);
  close(out[0]);
  waitpid(pid, nullptr, 0);
  return owner;
}

// From the moment it reads a key the shell cannot dump core nor be attached
// to: a core file of a live shell once held the passphrase and rows.
TEST(ShellSealedTest, NoCoreFileOnceAKeyIsRead) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to run the shell as another user";
  TempDir dir;
  SealedDatabase(dir);
  ASSERT_EQ(chown(dir.path().c_str(), 65534, 65534), 0);
  for (const char* f : {"s.db", "pass.key"}) ASSERT_EQ(chown(dir.File(f).c_str(), 65534, 65534), 0);
  EXPECT_EQ(ProcOwnerOfShell({"plain.db"}, dir), 65534u);
  EXPECT_EQ(ProcOwnerOfShell({"-vfs", "sealed", "-keyfile", "pass.key", "s.db"}, dir), 0u);
}

TEST(ShellSealedTest, NoPlaintextOnDisk) {
  TempDir dir;
  SealedDatabase(dir);
  // Puts the marker in more places than the first row: an index, which holds its own copy of the
  // text, rows built from it, and a row written in WAL mode.
  Ran more = Orvak({"-vfs", "sealed", "-keyfile", "pass.key", "s.db"},
                   Fill("CREATE INDEX tx ON t(x);\nINSERT INTO t SELECT x || ' again' FROM t;\n"
                        "PRAGMA journal_mode=WAL;\nINSERT INTO t VALUES('{}');\n",
                        kMarker),
                   dir);
  ASSERT_EQ(more.status, 0) << more.err;
  const std::string sealed = ReadFile(dir.File("s.db"));
  // ReadFile gives an empty string for a missing file, and the searches below would then pass
  // without having looked at anything. The size rules that out.
  ASSERT_GT(sealed.size(), 4096u);
  EXPECT_EQ(sealed.find(kMarker), std::string::npos);
  // SQLite stores the text of each CREATE statement in its schema table, so this looks for
  // readable schema as the line above looks for readable rows.
  EXPECT_EQ(sealed.find("CREATE TABLE"), std::string::npos);
  EXPECT_EQ(sealed.find(kPassphrase), std::string::npos);
  // The same through the operating-system VFS shows the marker: the check
  // above can see plaintext.
  ASSERT_EQ(
      Orvak({"plain.db"}, Fill("CREATE TABLE t(x);\nINSERT INTO t VALUES('{}');\n", kMarker), dir)
          .status,
      0);
  EXPECT_NE(ReadFile(dir.File("plain.db")).find(kMarker), std::string::npos);
}

TEST(ShellSealedTest, HelpAndUsageNameTheKeyCommandsAndOptions) {
  TempDir dir;
  Ran dot = Orvak({}, ".help\n", dir);
  EXPECT_NE(dot.out.find("\n.key ?--file FILE? ?--raw?"), std::string::npos) << dot.out;
  EXPECT_NE(dot.out.find("\n.rekey ?--file FILE? ?--raw?"), std::string::npos) << dot.out;
  Ran usage = Orvak({"-help"}, "", dir);
  EXPECT_NE(usage.err.find("   -keyfile FILE "), std::string::npos) << usage.err;
  EXPECT_NE(usage.err.find("   -rawkey "), std::string::npos) << usage.err;
}

class ShellPeerTest : public ::testing::Test {
 protected:
  // The peer is the point of these tests, and scripts/setup-debian.sh
  // installs it: without it they fail.
  void SetUp() override {
    ASSERT_TRUE(testing::HaveProgram("sqlite3"))
        << "the sqlite3 shell is not installed (scripts/setup-debian.sh)";
  }
  TempDir dir_;
};

// Values of every type and texts that need care, in tables, an index, a
// view, a trigger, AUTOINCREMENT, WITHOUT ROWID and a virtual table. No
// infinity: SQLite 3.52's shell dumps one as Inf, which it does not read
// back (the corpus case dump_infinity shows it does so on orvak too).
constexpr char kVaried[] =
    "CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT, c REAL, d BLOB, e);\n"
    "INSERT INTO t(b, c, d, e) VALUES('plain', 0.1, x'00ff10', 1),"
    " ('it''s', -1e300, x'', 'x'), ('cr\rlf\n', 1e-310, NULL, 2.5),"
    " ('back\\nslash\n', 3.0, randomblob(40), -9223372036854775808),"
    " ('', 123456789.123456789, zeroblob(3), NULL), ('é ☃', 2e20, x'0a', 1.7976931348623157e308);\n"
    "CREATE TABLE \"odd \"\"name\"\"\"(\"key\" TEXT PRIMARY KEY, [v w]) WITHOUT ROWID;\n"
    "INSERT INTO \"odd \"\"name\"\"\" VALUES('k1', 1), ('k2', 'two');\n"
    "CREATE TABLE s(id INTEGER PRIMARY KEY AUTOINCREMENT, v);\n"
    "INSERT INTO s(v) VALUES(1), (2); DELETE FROM s WHERE v = 2;\n"
    "CREATE INDEX tb ON t(b, c);\n"
    "CREATE VIEW v AS SELECT a, b FROM t WHERE a > 1;\n"
    "CREATE TRIGGER tr AFTER DELETE ON t BEGIN INSERT INTO s(v) VALUES(old.a); END;\n"
    "CREATE TABLE g(a, b AS (a * 2), c AS (a + 1) STORED, d);\n"
    "INSERT INTO g(a, d) VALUES(1, 'x'), (2.5, NULL);\n"
    "CREATE VIRTUAL TABLE f USING fts5(body);\n"
    "INSERT INTO f VALUES('full text search'), ('more text');\n";

TEST_F(ShellPeerTest, DumpLoadsIntoSqliteAsTheSameDatabase) {
  Ran made = Orvak({"orvak.db"}, kVaried, dir_);
  ASSERT_EQ(made.status, 0) << made.err;
  Ran dump = Orvak({"orvak.db", ".dump"}, "", dir_);
  ASSERT_EQ(dump.status, 0) << dump.err;
  // Loaded by SQLite's shell of the same version (sqlite3_shell_native):
  // since 3.52 a dump writes control characters with unistr(), which older
  // versions lack.
  Ran load = RunProgram(ORVAK_SHELL_NATIVE, {"-bail", "copy.db"}, dump.out, dir_);
  ASSERT_EQ(load.status, 0) << load.err;
  ASSERT_EQ(load.err, "");
  // The same database for SQLite's own shell: its dump of the copy holds the
  // lines of its dump of the original (in another order: a dump writes an
  // index after the views and triggers, so the copy's schema lists them so),
  // and the copy is sound.
  Ran original = Sqlite({"orvak.db", ".dump"}, "", dir_);
  Ran copy = Sqlite({"copy.db", ".dump"}, "", dir_);
  ASSERT_EQ(original.status, 0);
  auto lines = [](const std::string& text) {
    std::vector<std::string> all;
    for (size_t at = 0; at < text.size();) {
      const size_t end = std::min(text.find('\n', at), text.size());
      all.push_back(text.substr(at, end - at));
      at = end + 1;
    }
    std::sort(all.begin(), all.end());
    return all;
  };
  EXPECT_EQ(lines(copy.out), lines(original.out));
  EXPECT_EQ(Sqlite({"copy.db", "PRAGMA integrity_check"}, "", dir_).out, "ok\n");
  EXPECT_EQ(
      Sqlite({"copy.db", "SELECT rowid FROM f WHERE f MATCH 'text' ORDER BY 1"}, "", dir_).out,
      "1\n2\n");
  // Every value arrived bit for bit.
  const std::string values =
      "SELECT a, typeof(c), quote(b), hex(c), hex(d), quote(e) FROM t ORDER BY a";
  EXPECT_EQ(Sqlite({"copy.db", values}, "", dir_).out, Sqlite({"orvak.db", values}, "", dir_).out);
  EXPECT_EQ(Orvak({"copy.db", ".dump"}, "", dir_).out, dump.out);
}

TEST_F(ShellPeerTest, OrvakLoadsTheDumpOfSqlite) {
  Ran made = Sqlite({"sqlite.db"}, kVaried, dir_);
  ASSERT_EQ(made.status, 0) << made.err;
  Ran dump = Sqlite({"sqlite.db", ".dump"}, "", dir_);
  // The other direction: here orvak has to accept all that SQLite's shell writes in a dump, the
  // virtual table included. The original is written by SQLite too, so orvak's loading is what is
  // tested.
  Ran load = Orvak({"-bail", "copy.db"}, dump.out, dir_);
  ASSERT_EQ(load.status, 0) << load.err;
  EXPECT_EQ(Sqlite({"copy.db", ".dump"}, "", dir_).out, dump.out);
}

TEST_F(ShellPeerTest, ChecksumsOnRepairAndOffAfterSqliteWroteTheFile) {
  Ran made = Orvak({"c.db"},
                   "PRAGMA user_version = 7;\nCREATE TABLE t(a, b);\n"
                   "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 300)"
                   " INSERT INTO t SELECT x, randomblob(200) FROM c;\n"
                   ".checksums\n.checksums on\n.checksums\n",
                   dir_);
  ASSERT_EQ(made.err, "");
  EXPECT_EQ(made.out, "checksums: off\nchecksums: on\n");
  // SQLite's own shell writes pages without their checksums.
  ASSERT_EQ(Sqlite({"c.db", "UPDATE t SET a = a + 1000 WHERE a <= 10"}, "", dir_).status, 0);
  Ran refused = Orvak({"c.db", "SELECT count(*) FROM t"}, "", dir_);
  EXPECT_EQ(refused.err, "Error: in prepare, disk I/O error (10)\n");
  EXPECT_EQ(refused.status, 10);

  Ran repaired = Orvak({"c.db"}, ".checksums on\n.integrity\nSELECT sum(a) FROM t;\n", dir_);
  EXPECT_EQ(repaired.err, "");
  EXPECT_EQ(repaired.out, "ok\n55150\n");

  ASSERT_EQ(Sqlite({"c.db", "UPDATE t SET a = a - 1000 WHERE a > 1000"}, "", dir_).status, 0);
  Ran off = Orvak({"c.db"}, ".checksums off\n.checksums\n.integrity\nPRAGMA user_version;\n", dir_);
  EXPECT_EQ(off.err, "");
  EXPECT_EQ(off.out, "checksums: off\nok\n7\n");
  EXPECT_EQ(Sqlite({"c.db", "PRAGMA integrity_check; SELECT sum(a) FROM t"}, "", dir_).out,
            "ok\n45150\n");
  EXPECT_NE(access(dir_.File("c.db-rebuild").c_str(), F_OK), 0);
}

}  // namespace
}  // namespace orvak
