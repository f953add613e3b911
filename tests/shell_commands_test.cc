// The orvak shell's dot-commands at their edges, run as users run them: a
// command with the wrong arguments, a database that is no database or is
// damaged, imports and dumps that fail or are stopped by Ctrl-C part-way,
// dumps while another connection writes, and keys that are no keys.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "util/files.h"
#include "util/program.h"
#include "util/temp_dir.h"

namespace orvak {
namespace {

using testing::TempDir;

using testing::Ran;
using testing::ReadFile;
using testing::WriteFile;

// A key file as its owner keeps it: readable by no one else, or the shell
// warns.
void WriteKey(const std::string& path, const std::string& text) {
  WriteFile(path, text);
  chmod(path.c_str(), 0600);
}

// Starts the shell with args in dir (its working directory and, when home,
// HOME), input on its standard input.
pid_t Start(const std::vector<std::string>& args, const std::string& input, const TempDir& dir,
            bool home = true) {
  return testing::StartProgram(ORVAK_SHELL, args, input, dir, home);
}

Ran Finish(pid_t pid, const TempDir& dir) { return testing::FinishProgram(pid, dir); }

Ran Orvak(const std::vector<std::string>& args, const std::string& input, const TempDir& dir) {
  return Finish(Start(args, input, dir), dir);
}

// SQLite's own shell built from the same sources (sqlite3_shell_native):
// what orvak's shell does where the behaviour is SQLite's.
Ran Native(const std::vector<std::string>& args, const std::string& input, const TempDir& dir) {
  return testing::RunProgram(ORVAK_SHELL_NATIVE, args, input, dir);
}

// Runs args and input through both shells, each in a directory of its own
// that setup prepares, and expects the same outputs and status.
void SameAsSqlite(const std::vector<std::string>& args, const std::string& input,
                  const std::function<void(const TempDir&)>& setup,
                  const std::function<void(const TempDir&)>& check = nullptr) {
  TempDir ours, theirs;
  setup(ours);
  setup(theirs);
  const Ran o = Orvak(args, input, ours), n = Native(args, input, theirs);
  EXPECT_EQ(o.out, n.out);
  EXPECT_EQ(o.err, n.err);
  EXPECT_EQ(o.status, n.status);
  if (check) {
    check(ours);
    check(theirs);
  }
}

using Case = testing::ProgramCase;

// Each case in a directory of its own; setup, when given, adds its files.
void RunCases(const std::vector<Case>& cases,
              const std::function<void(const TempDir&)>& setup = nullptr) {
  testing::RunProgramCases(ORVAK_SHELL, cases, setup);
}

// Overwrites bytes of a file in place.
void Patch(const std::string& path, off_t at, const std::string& bytes) {
  const int fd = open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), at), static_cast<ssize_t>(bytes.size()));
  close(fd);
}

// orvak's commands with wrong arguments (SQLite's own are in the shell
// corpus, wrong_arguments).
TEST(ShellCommandsTest, WrongArgumentsGetTheCommandsUsage) {
  const std::vector<std::pair<std::string, std::string>> lines = {
      {".vfs os mem", "Usage: .vfs ?NAME?"},
      {".checksums on off", "Usage: .checksums ?on|off?"},
      {".checksums maybe", "Usage: .checksums ?on|off?"},
      {".integrity main", "Usage: .integrity"},
  };
  for (const auto& [line, usage] : lines) {
    SCOPED_TRACE(line);
    TempDir dir;
    // The session goes on after the refusal.
    Ran r = Orvak({}, line + "\nSELECT 'next';\n", dir);
    EXPECT_EQ(r.out, "next\n");
    EXPECT_EQ(r.err, usage + "\n");
    EXPECT_EQ(r.status, 1);
  }
}

TEST(ShellCommandsTest, VfsOptionNamesARegisteredVfs) {
  RunCases({
      {"-batch reads a script; -vfs names a registered VFS",
       {"-batch", "-vfs", "mem", "m.db"},
       "CREATE TABLE t(a);\n.vfs\n",
       "  os\n  apndvfs\n* mem\n  orvak\n  sealed\n",
       "Note: VFS \"mem\" keeps \"m.db\" in memory; nothing is written to disk.\n",
       0},
      {"-vfs of a VFS that does not exist",
       {"-vfs", "nosuch"},
       "SELECT 1;\n",
       "",
       "no such VFS: \"nosuch\"\n",
       1},
  });
}

// A session read as from a terminal keeps its history in HOME, and none
// without one.
TEST(ShellCommandsTest, HistoryWithoutHome) {
  TempDir dir;
  Ran r = Finish(Start({"-interactive"}, "SELECT 'no home';\n", dir, /*home=*/false), dir);
  EXPECT_NE(r.out.find("\nno home\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(std::filesystem::exists(dir.File(".orvak_history")));
  r = Orvak({"-interactive"}, "SELECT 'home';\n", dir);
  EXPECT_NE(ReadFile(dir.File(".orvak_history")).find("SELECT\\040'home';"), std::string::npos);
}

// The table a of the dump tests, rows 'row 00000001' to 'row 00050000':
// enough that a dump into a FIFO the test stops reading is still inside it
// when the pipe is full.
constexpr char kLongTable[] =
    "CREATE TABLE a(x);\n"
    "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 50000)"
    " INSERT INTO a SELECT printf('row %08d', i) FROM c;\n";

// .dump reads one snapshot of the database: a transaction committed by
// another connection while the dump is under way is in none of it. The
// dump goes into a FIFO that the test stops reading, so that the shell
// waits inside the rows of the first table while the other one commits.
TEST(ShellCommandsTest, DumpIsOneSnapshot) {
  TempDir dir;
  Ran made = Orvak({"d.db"},
                   std::string("PRAGMA journal_mode=WAL;\n") + kLongTable +
                       "CREATE TABLE b(y);\nINSERT INTO b VALUES('before');\n",
                   dir);
  ASSERT_EQ(made.err, "");
  const std::string fifo = dir.File("dump.fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const pid_t pid = Start({"d.db"}, ".once dump.fifo\n.dump\n", dir);
  const int fd = open(fifo.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  std::string dump;
  char buf[4096];
  while (dump.find("INSERT INTO a VALUES") == std::string::npos) {
    const ssize_t n = read(fd, buf, sizeof buf);
    ASSERT_GT(n, 0) << dump;
    dump.append(buf, static_cast<size_t>(n));
  }
  Ran other = Orvak({"d.db", "INSERT INTO b VALUES('during')"}, "", dir);
  EXPECT_EQ(other.err, "");
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) dump.append(buf, static_cast<size_t>(n));
  close(fd);
  Ran r = Finish(pid, dir);
  EXPECT_EQ(r.err, "");
  EXPECT_NE(dump.find("INSERT INTO b VALUES('before');\n"), std::string::npos);
  EXPECT_EQ(dump.find("during"), std::string::npos);
  EXPECT_TRUE(dump.ends_with("COMMIT;\n"));
}

// Every command that reads the schema reports a file that is no database
// and changes nothing in it: SQLite's commands as SQLite's shell does,
// orvak's with the error.
TEST(ShellCommandsTest, CommandsOnAFileThatIsNoDatabase) {
  const std::string junk(4096, 'j');
  auto setup = [&](const TempDir& dir) {
    WriteFile(dir.File("junk.db"), junk);
    WriteFile(dir.File("in.csv"), "a,b\n1,2\n");
  };
  auto unchanged = [&](const TempDir& dir) { EXPECT_EQ(ReadFile(dir.File("junk.db")), junk); };
  for (const std::string line : {".tables", ".indexes", ".dump", ".import --csv in.csv t"}) {
    SCOPED_TRACE(line);
    SameAsSqlite({"junk.db"}, line + "\n", setup, unchanged);
  }
  for (const std::string line : {".integrity", ".checksums", ".checksums on", ".checksums off"}) {
    SCOPED_TRACE(line);
    TempDir dir;
    setup(dir);
    Ran r = Orvak({"junk.db"}, line + "\n", dir);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: file is not a database\n");
    EXPECT_EQ(r.status, 1);
    unchanged(dir);
  }
}

// An import whose commit fails (a deferred foreign key), and the statements
// after it: as in SQLite's shell.
TEST(ShellCommandsTest, ImportWhoseCommitFails) {
  auto setup = [](const TempDir& dir) { WriteFile(dir.File("c.csv"), "7\n8\n"); };
  SameAsSqlite({"fk.db"},
               "PRAGMA foreign_keys=ON;\nCREATE TABLE p(id INTEGER PRIMARY KEY);\n"
               "CREATE TABLE c(a REFERENCES p DEFERRABLE INITIALLY DEFERRED);\n"
               ".import c.csv c\nCREATE TABLE later(x);\nINSERT INTO later VALUES(1);\n"
               "SELECT (SELECT count(*) FROM c), (SELECT count(*) FROM later);\n",
               setup);
}

// Ctrl-C during an import stops it and the script, as in SQLite's shell:
// the rows read until then stay, unless the signal caught an INSERT. The rows come through a FIFO:
// once more of them went in than the FIFO and the shell's buffer hold, the shell is in its loop of
// rows; after the signal they come one at a time until it stops reading, so
// that, however late the watcher cancels, the signal ends the import.
TEST(ShellCommandsTest, CtrlCStopsAnImportAndTakesBackItsRows) {
  TempDir dir;
  ASSERT_EQ(Orvak({"i.db", "CREATE TABLE t(a)"}, "", dir).err, "");
  const std::string fifo = dir.File("rows.fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const pid_t pid = Start({"i.db"}, ".import rows.fifo t\nSELECT 'not reached';\n", dir);
  const int fd = open(fifo.c_str(), O_WRONLY);  // returns once the import opened it
  ASSERT_GE(fd, 0);
  auto put = [fd](const std::string& text) {
    for (size_t done = 0; done < text.size();) {
      const ssize_t n = write(fd, text.data() + done, text.size() - done);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  };
  std::string many;
  for (int i = 0; i < 100000; ++i) many += "1\n";
  ASSERT_TRUE(put(many));
  kill(pid, SIGINT);
  struct sigaction ignore {
  }, saved{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &saved);
  int more = 0;
  while (more < 10000000 && put("2\n")) ++more;
  sigaction(SIGPIPE, &saved, nullptr);
  close(fd);
  Ran r = Finish(pid, dir);
  EXPECT_LT(more, 10000000) << "the import never stopped";
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.ends_with("Program interrupted.\n")) << r.err;
  // Whichever SQLite's shell saw first: the interrupted INSERT, which takes
  // the import back, or the flag at the next read, which ends the input and
  // keeps the rows read.
  const std::string stopped = r.err;
  r = Orvak({"i.db", "SELECT count(*) FROM t"}, "", dir);
  const int64_t rows = std::stoll(r.out);
  if (rows == 0) {
    EXPECT_NE(stopped.find(": INSERT failed: interrupted\n"), std::string::npos) << stopped;
  } else {
    EXPECT_LT(rows, 100000 + more);
  }
}

// SQLite's shell dumps every statistics table; loading the dump gives the
// planner the same statistics, sqlite_stat4 included.
TEST(ShellCommandsTest, DumpCarriesTheStatistics) {
  TempDir dir;
  const std::string stats =
      "SELECT tbl, idx, stat FROM sqlite_stat1; SELECT tbl, idx, neq, nlt, ndlt, hex(sample) "
      "FROM sqlite_stat4 ORDER BY rowid;";
  Ran made = Orvak({"a.db"},
                   "CREATE TABLE t(a, b);\nCREATE INDEX ta ON t(a);\n"
                   "INSERT INTO t VALUES(1, 2), (1, 3), (2, 4);\nANALYZE;\n.dump\n",
                   dir);
  ASSERT_EQ(made.err, "");
  EXPECT_NE(made.out.find("INSERT INTO sqlite_stat4 VALUES('t','ta',"), std::string::npos)
      << made.out;
  Ran loaded = Orvak({"b.db"}, made.out, dir);
  ASSERT_EQ(loaded.err, "");
  Ran before = Orvak({"a.db", stats}, "", dir), after = Orvak({"b.db", stats}, "", dir);
  EXPECT_NE(before.out.find("t|ta|2 1|"), std::string::npos) << before.out;
  EXPECT_EQ(after.out, before.out);
}

// A table whose pages are damaged: .dump as SQLite's shell does it (which
// leaves the table's rows out and says nothing).
TEST(ShellCommandsTest, DumpOfADamagedTable) {
  SameAsSqlite({"d.db"}, ".dump\n", [](const TempDir& dir) {
    Ran made = Native({"d.db"},
                      "PRAGMA page_size=4096;\nCREATE TABLE a(x);\nCREATE TABLE b(y);\n"
                      "INSERT INTO a VALUES(1);\nINSERT INTO b VALUES(2);\n",
                      dir);
    ASSERT_EQ(made.err, "");
    Patch(dir.File("d.db"), 4096, std::string(8, '\xff'));  // page 2, a's root
  });
}

// Checksums change only by rebuilding an "os" file nobody else has open;
// whatever stops the rebuild leaves the database as it was.
TEST(ShellCommandsTest, ChecksumsOffRefusalsLeaveTheDatabase) {
  auto with_checksums = [](const TempDir& dir) {
    Ran r = Orvak({"c.db"}, "CREATE TABLE t(x);\nINSERT INTO t VALUES(42);\n.checksums on\n", dir);
    ASSERT_EQ(r.err, "");
  };
  RunCases(
      {
          {"not within a transaction",
           {"c.db"},
           "BEGIN;\n.checksums off\nCOMMIT;\n.checksums\nSELECT x FROM t;\n",
           "checksums: on\n42\n",
           "Error: cannot turn checksums on or off within a transaction\n",
           1},
          {"not through another VFS",
           {},
           ".vfs mem\n.open m.db\n.checksums on\n.checksums off\n.checksums\n",
           "checksums: off\n",
           "Note: VFS \"mem\" keeps \"m.db\" in memory; nothing is written to disk.\n"
           "Error: checksums can be turned on or off only in a database file of the \"os\" VFS\n",
           1},
          {"not over a directory in the rebuild's place",
           {"c.db"},
           ".checksums off\n.checksums\nSELECT x FROM t;\n",
           "checksums: on\n42\n",
           "Error: unable to open database: file:c.db-rebuild?reserve=0\n",
           1},
      },
      [&](const TempDir& dir) {
        with_checksums(dir);
        std::filesystem::create_directory(dir.File("c.db-rebuild/"));
      });
}

// Turning checksums on and off rebuilds the database, and changes nothing
// of what it holds: the rowids of a table without an INTEGER PRIMARY KEY
// (which a VACUUM numbers anew), the text encoding, the rows of
// sqlite_stat4, the header's numbers and the journal mode.
TEST(ShellCommandsTest, ChecksumsOnAndOffKeepTheData) {
  struct Kept {
    const char* what;
    const char* setup;
    const char* look;
  };
  const Kept cases[] = {
      {"rowids",
       "CREATE TABLE t(x);\nINSERT INTO t VALUES(1),(2),(3),(4),(5);\n"
       "DELETE FROM t WHERE rowid IN (1, 3);\n",
       "SELECT rowid, x FROM t;"},
      {"encoding",
       "PRAGMA encoding='UTF-16le';\nCREATE TABLE t(x);\nINSERT INTO t "
       "VALUES('\xc3\xa9t\xc3\xa9');\n",
       "PRAGMA encoding; SELECT x, hex(x) FROM t;"},
      {"sqlite_stat4 rows",
       "CREATE TABLE t(a, b);\nCREATE INDEX ta ON t(a);\n"
       "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 40)"
       " INSERT INTO t SELECT i % 3, i FROM n;\nANALYZE;\n",
       "SELECT tbl, idx, neq, nlt, ndlt, hex(sample) FROM sqlite_stat4 ORDER BY 1, 2, 3, 4, 5, 6;"},
      {"header numbers and the journal mode",
       "PRAGMA journal_mode=WAL;\nPRAGMA user_version=7;\nPRAGMA application_id=99;\n"
       "CREATE TABLE t(x);\n",
       "PRAGMA user_version; PRAGMA application_id; PRAGMA journal_mode;"},
  };
  for (const Kept& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    Ran made = Orvak({"k.db"}, c.setup, dir);
    ASSERT_EQ(made.err, "");
    const Ran before = Orvak({"k.db", c.look}, "", dir);
    ASSERT_EQ(before.err, "");
    ASSERT_NE(before.out, "");
    for (const char* turn : {"on", "off"}) {
      SCOPED_TRACE(turn);
      Ran r = Orvak({"k.db", std::string(".checksums ") + turn, ".checksums"}, "", dir);
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(r.out, std::string("checksums: ") + turn + "\n");
      EXPECT_FALSE(std::filesystem::exists(dir.File("k.db-rebuild")));
      const Ran after = Orvak({"k.db", c.look, "PRAGMA integrity_check"}, "", dir);
      EXPECT_EQ(after.err, "");
      EXPECT_EQ(after.out, before.out + "ok\n");
    }
  }
}

TEST(ShellCommandsTest, ChecksumsOffOfADamagedTableKeepsTheFile) {
  TempDir dir;
  Ran r = Orvak({"c.db"},
                "PRAGMA page_size=4096;\nCREATE TABLE a(x);\nINSERT INTO a VALUES(1);\n"
                ".checksums on\n",
                dir);
  ASSERT_EQ(r.err, "");
  Patch(dir.File("c.db"), 4096, std::string(8, '\xff'));
  const std::string damaged = ReadFile(dir.File("c.db"));
  r = Orvak({"c.db"}, ".checksums off\n", dir);
  EXPECT_EQ(r.err, "Error: database disk image is malformed\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(ReadFile(dir.File("c.db")), damaged);
  EXPECT_FALSE(std::filesystem::exists(dir.File("c.db-rebuild")));
}

constexpr char kRawKey[] = "00112233445566778899AABBCCDDEEFF00112233445566778899aabbccddeeff";

TEST(ShellCommandsTest, SealedKeysAndRekeyRefusals) {
  RunCases(
      {
          {"a raw key in upper case, blanks around it",
           {"-vfs", "sealed", "-rawkey", "-keyfile", "raw.key", "s.db"},
           "CREATE TABLE t(x);\nINSERT INTO t VALUES('sealed');\n.open s.db\nSELECT x FROM t;\n",
           "sealed\n",
           "",
           0},
          {"a raw key with a digit that is no hex digit",
           {"-vfs", "sealed", "-rawkey", "-keyfile", "bad.key", "s.db"},
           "",
           "",
           "orvak: Error: a raw key is 64 hex digits in key file \"bad.key\"\n",
           1},
          {"a raw key of blanks only",
           {"-vfs", "sealed", "-rawkey", "-keyfile", "blank.key", "s.db"},
           "",
           "",
           "orvak: Error: a raw key is 64 hex digits in key file \"blank.key\"\n",
           1},
          {"a key file whose first line is too long",
           {"-vfs", "sealed", "-keyfile", "long.key", "s.db"},
           "",
           "",
           "orvak: Error: the first line of key file \"long.key\" is too long\n",
           1},
          {".rekey of a database opened read-only",
           {"-vfs", "sealed", "-keyfile", "pass.key"},
           ".open s.db\nCREATE TABLE t(x);\n.open --readonly s.db\n.rekey --file raw.key\n"
           ".tables\n",
           "t\n",
           "Error: attempt to write a readonly database\n",
           1},
          {".rekey of a sealed database in memory",
           {"-vfs", "sealed", "-keyfile", "pass.key"},
           ".open :memory:\n.rekey --file raw.key\n",
           "",
           "Error: no database file\n",
           1},
      },
      [](const TempDir& dir) {
        WriteKey(dir.File("pass.key"), "correct horse\n");
        WriteKey(dir.File("raw.key"), std::string(" ") + kRawKey + " \r\n");
        std::string bad = kRawKey;
        bad[10] = 'g';
        WriteKey(dir.File("bad.key"), bad);
        WriteKey(dir.File("long.key"), std::string(2000, 'k'));
        WriteKey(dir.File("blank.key"), " \t \n");
      });
}

// Through a VFS the shell opens a file by URI: the characters that end or
// escape a URI's path stay in the file's name.
TEST(ShellCommandsTest, FileNamesThroughAVfsKeepEveryCharacter) {
  TempDir dir;
  WriteKey(dir.File("pass.key"), "correct horse\n");
  Ran r = Orvak({"-vfs", "sealed", "-keyfile", "pass.key", "50%?#.db"},
                "CREATE TABLE t(x);\nINSERT INTO t VALUES(1);\n", dir);
  EXPECT_EQ(r.err, "");
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    if (!e.path().filename().string().starts_with(".")) names.push_back(e.path().filename());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"50%?#.db", "pass.key"}));
  r = Orvak({"-vfs", "sealed", "-keyfile", "pass.key", "50%?#.db", "SELECT x FROM t"}, "", dir);
  EXPECT_EQ(r.out, "1\n");
}

// The shell on a pseudo-terminal, for the prompts that read a key typed
// without echo.
class Terminal {
 public:
  explicit Terminal(const TempDir& dir) {
    winsize size = {};
    size.ws_row = 24;
    size.ws_col = 200;
    pid_ = forkpty(&fd_, nullptr, nullptr, &size);
    if (pid_ == 0) {
      if (chdir(dir.path().c_str()) != 0) _exit(126);
      setenv("HOME", dir.path().c_str(), 1);
      setenv("TERM", "vt100", 1);
      // Results as lists, not the boxes SQLite's shell shows on a terminal.
      char* argv[] = {const_cast<char*>("orvak"), const_cast<char*>("-list"), nullptr};
      execv(ORVAK_SHELL, argv);
      _exit(127);
    }
  }
  ~Terminal() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0) close(fd_);
  }

  void Type(std::string_view keys) {
    while (!keys.empty()) {
      const ssize_t n = write(fd_, keys.data(), keys.size());
      if (n <= 0) return;
      keys.remove_prefix(static_cast<size_t>(n));
    }
  }

  // Reads until text appears after what earlier calls consumed, and
  // consumes the transcript up to it; false when the shell stops writing
  // for a long while (a hung shell fails the test instead of blocking it).
  bool Expect(std::string_view text) {
    for (;;) {
      const size_t at = transcript_.find(text, consumed_);
      if (at != std::string::npos) {
        consumed_ = at + text.size();
        return true;
      }
      pollfd p = {fd_, POLLIN, 0};
      char buf[4096];
      if (poll(&p, 1, 20000) <= 0) return false;
      const ssize_t n = read(fd_, buf, sizeof buf);
      if (n <= 0) return false;
      transcript_.append(buf, static_cast<size_t>(n));
    }
  }

  const std::string& transcript() const { return transcript_; }

  // The exit status, once the shell has ended by itself.
  int Wait() {
    int raw = 0;
    waitpid(pid_, &raw, 0);
    pid_ = -1;
    return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  std::string transcript_;
  size_t consumed_ = 0;
};

// A passphrase line longer than the shell takes is refused whole, and its
// tail is not read as the next command; Ctrl-D at the prompt gives no key.
TEST(ShellCommandsTest, TypedKeysThatAreNoKeys) {
  TempDir dir;
  Terminal t(dir);
  ASSERT_TRUE(t.Expect("orvak> ")) << t.transcript();
  t.Type(".vfs sealed\r");
  ASSERT_TRUE(t.Expect("orvak> ")) << t.transcript();
  const std::string prompt = "Passphrase for " + dir.File("s.db") + ": ";
  t.Type(".open s.db\r");
  ASSERT_TRUE(t.Expect(prompt)) << t.transcript();
  t.Type(std::string(1024, 'k') + "SELECT 'the tail';\r");
  ASSERT_TRUE(
      t.Expect("Error: unable to open database \"s.db\": sealed database: the line is "
               "too long\r\nNotice: using substitute in-memory database instead of \"s.db\"\r\n"
               "orvak> "))
      << t.transcript();
  t.Type(".open s.db\r");
  ASSERT_TRUE(t.Expect(prompt)) << t.transcript();
  t.Type("\x04");
  ASSERT_TRUE(
      t.Expect("Error: unable to open database \"s.db\": sealed database: no key\r\n"
               "Notice: using substitute in-memory database instead of \"s.db\"\r\norvak> "))
      << t.transcript();
  t.Type("SELECT 'after';\r");
  ASSERT_TRUE(t.Expect("after\r\norvak> ")) << t.transcript();
  t.Type(".quit\r");
  EXPECT_EQ(t.Wait(), 0);
  EXPECT_EQ(t.transcript().find("the tail"), std::string::npos) << t.transcript();
  EXPECT_FALSE(std::filesystem::exists(dir.File("s.db")));
}

// Ctrl-C during .dump stops the table it is at, as in SQLite's shell, and
// the session goes on outside its snapshot: what is written next is kept. The dump goes into
// a FIFO that the test stops reading, so that the Ctrl-C comes mid-table.
TEST(ShellCommandsTest, CtrlCStopsADumpAndTheSessionGoesOn) {
  TempDir dir;
  Ran made = Orvak({"d.db"},
                   std::string(kLongTable) + "CREATE TABLE b(y);\nCREATE INDEX by ON b(y);\n", dir);
  ASSERT_EQ(made.err, "");
  const std::string fifo = dir.File("dump.fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  Terminal t(dir);
  ASSERT_TRUE(t.Expect("orvak> ")) << t.transcript();
  t.Type(".open d.db\r");
  ASSERT_TRUE(t.Expect("orvak> ")) << t.transcript();
  t.Type(".once dump.fifo\r");
  const int fd = open(fifo.c_str(), O_RDONLY);  // returns once .once opened it
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(t.Expect("orvak> ")) << t.transcript();
  t.Type(".dump\r");
  std::string dump;
  char buf[4096];
  while (dump.find("INSERT INTO a VALUES") == std::string::npos) {
    const ssize_t n = read(fd, buf, sizeof buf);
    ASSERT_GT(n, 0) << dump;
    dump.append(buf, static_cast<size_t>(n));
  }
  t.Type("\x03");
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) dump.append(buf, static_cast<size_t>(n));
  close(fd);
  // SQLite's shell cuts the rows of the table it was at short and writes
  // the rest of the schema and its COMMIT.
  EXPECT_TRUE(dump.ends_with("CREATE INDEX by ON b(y);\nCOMMIT;\n"))
      << dump.substr(dump.size() - std::min<size_t>(dump.size(), 200));
  EXPECT_EQ(dump.find("row 00050000"), std::string::npos);
  ASSERT_TRUE(t.Expect("orvak> ")) << t.transcript();
  t.Type("INSERT INTO b VALUES('after');\r");
  ASSERT_TRUE(t.Expect("orvak> ")) << t.transcript();
  t.Type(".quit\r");
  EXPECT_EQ(t.Wait(), 0);
  EXPECT_EQ(Orvak({"d.db", "SELECT y FROM b"}, "", dir).out, "after\n");
}

}  // namespace
}  // namespace orvak
