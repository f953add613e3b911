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

// One scripted run: arguments, standard input, and everything expected.
struct Case {
  const char* what;
  std::vector<std::string> args;
  std::string input;
  std::string out;
  std::string err;
  int status;
};

// Each case in a directory of its own; setup, when given, adds its files.
void RunCases(const std::vector<Case>& cases,
              const std::function<void(const TempDir&)>& setup = nullptr) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    if (setup) setup(dir);
    Ran r = Orvak(c.args, c.input, dir);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, c.status);
  }
}

// Overwrites bytes of a file in place.
void Patch(const std::string& path, off_t at, const std::string& bytes) {
  const int fd = open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), at), static_cast<ssize_t>(bytes.size()));
  close(fd);
}

TEST(ShellCommandsTest, WrongArgumentsGetTheCommandsUsage) {
  const std::vector<std::pair<std::string, std::string>> lines = {
      {".headers", "Usage: .headers on|off"},
      {".bail on off", "Usage: .bail on|off"},
      {".nullvalue", "Usage: .nullvalue STRING"},
      {".separator", "Usage: .separator COL ?ROW?"},
      {".separator a b c", "Usage: .separator COL ?ROW?"},
      {".open --bogus x.db", "unknown option: --bogus"},
      {".open a.db b.db", "extra argument: \"b.db\""},
      {".output a b", "Usage: .output ?FILE?"},
      {".once", "Usage: .once FILE"},
      {".read", "Usage: .read FILE"},
      {".read nosuch.sql", "Error: cannot open \"nosuch.sql\""},
      {".vfs os mem", "Usage: .vfs ?NAME?"},
      {".checksums on off", "Usage: .checksums ?on|off?"},
      {".checksums maybe", "Usage: .checksums ?on|off?"},
      {".integrity main", "Usage: .integrity"},
      {".tables a b", "Usage: .tables ?PATTERN?"},
      {".indexes a b", "Usage: .indexes ?PATTERN?"},
      {".schema a b", "Usage: .schema ?PATTERN?"},
      {".dump a b", "Usage: .dump ?PATTERN?"},
      {".import in.csv", "Usage: .import ?--csv? ?--skip N? FILE TABLE"},
      {".import in.csv t extra", "Usage: .import ?--csv? ?--skip N? FILE TABLE"},
      {".in", "Error: unknown command or invalid arguments:  \"in\". Enter \".help\" for help"},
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

TEST(ShellCommandsTest, ArgumentsNamesAndBooleans) {
  RunCases({
      {"double quotes resolve escapes, octal ones too, and keep unknown ones",
       {},
       ".separator \"\\t\\\"\" \"\\101\\7x\\q\\\\\"\nSELECT 1, 2;\n",
       "1\t\"2A\ax\\q\\",
       "",
       0},
      {"single quotes keep blanks; .separator resolves escapes anyway",
       {},
       ".separator ' \\t ' '\\n'\nSELECT 1, 2;\n",
       "1 \t 2\n",
       "",
       0},
      {".show writes controls, quotes and backslashes escaped",
       {},
       ".separator \"\\r\\t\" \"\\\\\"\n.nullvalue \"a\\\"b\"\n.show\n",
       "        echo: off\n     headers: off\n        mode: list\n   nullvalue: \"a\\\"b\"\n"
       "      output: stdout\ncolseparator: \"\\r\\t\"\nrowseparator: \"\\\\\"\n"
       "       timer: off\n     changes: off\n        bail: off\n    filename: :memory:\n"
       "         vfs: os\n         key: not set\n",
       "",
       0},
      {"a command name may be cut short, also to a prefix of two spellings of one command",
       {},
       "CREATE TABLE t(a);\nCREATE INDEX ta ON t(a);\n.hea on\n.ind\nSELECT 1 AS x;\n",
       "ta\nx\n1\n",
       "",
       0},
      {"numbers are booleans, as in SQLite's shell",
       {},
       ".headers 2\nSELECT 1 AS x;\n.headers 0\nSELECT 2 AS x;\n",
       "x\n1\n2\n",
       "",
       0},
      {"-batch reads a script; -vfs names a registered VFS",
       {"-batch", "-vfs", "mem", "m.db"},
       "CREATE TABLE t(a);\n.vfs\n",
       "  os\n* mem\n  orvak\n  sealed\n",
       "",
       0},
      {"-vfs of a VFS that does not exist",
       {"-vfs", "nosuch"},
       "SELECT 1;\n",
       "",
       "orvak: Error: no such VFS: \"nosuch\"\n",
       1},
  });
}

TEST(ShellCommandsTest, OutputModesEscapeAndSetRowsApart) {
  RunCases({
      {"json escapes backslashes and controls, in names too",
       {},
       ".mode json\nSELECT 'a\\b' || char(8, 12, 13, 9, 1) AS \"k\\\";\n",
       "[{\"k\\\\\":\"a\\\\b\\b\\f\\r\\t\\u0001\"}]\n",
       "",
       0},
      {"box sets rows apart with a rule once a value takes two lines",
       {},
       ".mode box\nSELECT 'a' || char(10) || 'b' AS x, 1 AS y UNION ALL SELECT 'c', 2;\n",
       "┌───┬───┐\n│ x │ y │\n├───┼───┤\n│ a │ 1 │\n│ b │   │\n├───┼───┤\n│ c │ 2 │\n"
       "└───┴───┘\n",
       "",
       0},
      {"-interactive on a pipe greets and reads lines as from a terminal",
       {"-interactive"},
       "SELECT 1;\n",
       "orvak shell, SQLite version 3.53.2\nEnter \".help\" for usage hints.\n"
       "Connected to a transient in-memory database.\n"
       "Use \".open FILENAME\" to reopen on a persistent database.\n1\n\n",
       "",
       0},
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

// .dump reads one snapshot of the database: a transaction committed by
// another connection while the dump is under way is in none of it. The
// dump goes into a FIFO that the test stops reading, so that the shell
// waits inside the rows of the first table while the other one commits.
TEST(ShellCommandsTest, DumpIsOneSnapshot) {
  TempDir dir;
  Ran made = Orvak({"d.db"},
                   "PRAGMA journal_mode=WAL;\nCREATE TABLE a(x);\n"
                   "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 50000)"
                   " INSERT INTO a SELECT printf('row %08d', i) FROM c;\n"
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
// and changes nothing in it.
TEST(ShellCommandsTest, CommandsOnAFileThatIsNoDatabase) {
  const std::string junk(4096, 'j');
  for (const std::string line :
       {".tables", ".indexes", ".schema", ".dump", ".integrity", ".checksums", ".checksums on",
        ".checksums off", ".import in.csv t"}) {
    SCOPED_TRACE(line);
    TempDir dir;
    WriteFile(dir.File("junk.db"), junk);
    WriteFile(dir.File("in.csv"), "a,b\n1,2\n");
    Ran r = Orvak({"junk.db"}, line + "\n", dir);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: file is not a database\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(ReadFile(dir.File("junk.db")), junk);
  }
}

TEST(ShellCommandsTest, ImportFailures) {
  RunCases(
      {
          {"--skip passes over lines before the header",
           {},
           ".import --csv --skip 1 in.csv t\n.headers on\nSELECT * FROM t;\n",
           "x|y\na|5\n3|4\n",
           "",
           0},
          {"an empty file makes no table",
           {},
           ".import empty.csv t\n.tables\n",
           "",
           "empty.csv: empty file\n",
           1},
          {"a table the header cannot make",
           {},
           ".import in.csv sqlite_t\n",
           "",
           "CREATE TABLE \"sqlite_t\"(\n\"a,b\" TEXT) failed:\n"
           "object name reserved for internal use: sqlite_t\n",
           1},
          {"a view takes no rows",
           {},
           "CREATE VIEW v AS SELECT 1 AS a;\n.import in.csv v\n",
           "",
           "Error: cannot modify v because it is a view\n",
           1},
          {"a row that breaks a constraint is reported, the others go in; into a table that "
           "exists, the first line is a row",
           {},
           "CREATE TABLE u(a UNIQUE, b);\n.import --csv in.csv u\nSELECT * FROM u;\n",
           "a|b\nx|y\n3|4\n",
           "in.csv:3: INSERT failed: UNIQUE constraint failed: u.a\n",
           0},
      },
      [](const TempDir& dir) {
        WriteFile(dir.File("in.csv"), "a,b\nx,y\na,5\n3,4\n");
        WriteFile(dir.File("empty.csv"), "");
      });
}

// An import whose commit fails (a deferred foreign key) is rolled back: the
// statements after it are not caught in its transaction and lost at exit.
TEST(ShellCommandsTest, ImportWhoseCommitFailsLeavesNoTransactionOpen) {
  TempDir dir;
  WriteFile(dir.File("c.csv"), "7\n8\n");
  Ran r = Orvak({"fk.db"},
                "PRAGMA foreign_keys=ON;\nCREATE TABLE p(id INTEGER PRIMARY KEY);\n"
                "CREATE TABLE c(a REFERENCES p DEFERRABLE INITIALLY DEFERRED);\n"
                ".import c.csv c\nCREATE TABLE later(x);\nINSERT INTO later VALUES(1);\n",
                dir);
  EXPECT_EQ(r.err, "Error: FOREIGN KEY constraint failed\n");
  EXPECT_EQ(r.status, 1);
  r = Orvak({"fk.db", "SELECT (SELECT count(*) FROM c), (SELECT count(*) FROM later)"}, "", dir);
  EXPECT_EQ(r.out, "0|1\n");
  EXPECT_EQ(r.err, "");
}

// Ctrl-C during an import stops it and takes back the rows it added; the
// script stops there. The rows come through a FIFO: once more of them went
// in than the FIFO and the shell's buffer hold, the shell is in its loop of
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
  EXPECT_TRUE(r.err.starts_with("rows.fifo:") && r.err.ends_with(": INSERT failed: interrupted\n"))
      << r.err;
  EXPECT_EQ(r.status, 1);
  r = Orvak({"i.db", "SELECT count(*) FROM t"}, "", dir);
  EXPECT_EQ(r.out, "0\n");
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

// A table whose pages are damaged: .dump reports it, still writes the
// others, and ends in a ROLLBACK so that loading it adds nothing.
TEST(ShellCommandsTest, DumpOfADamagedTable) {
  TempDir dir;
  Ran made = Orvak({"d.db"},
                   "PRAGMA page_size=4096;\nCREATE TABLE a(x);\nCREATE TABLE b(y);\n"
                   "INSERT INTO a VALUES(1);\nINSERT INTO b VALUES(2);\n",
                   dir);
  ASSERT_EQ(made.err, "");
  Patch(dir.File("d.db"), 4096, std::string(8, '\xff'));  // page 2, a's root
  Ran r = Orvak({"d.db"}, ".dump\n", dir);
  EXPECT_EQ(r.out,
            "PRAGMA foreign_keys=OFF;\nBEGIN TRANSACTION;\nCREATE TABLE a(x);\n"
            "CREATE TABLE b(y);\nINSERT INTO b VALUES(2);\nROLLBACK; -- due to errors\n");
  EXPECT_EQ(r.err, "Error: database disk image is malformed\n");
  EXPECT_EQ(r.status, 1);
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
           ".open file::memory:\n.rekey --file raw.key\n",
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
      char* argv[] = {const_cast<char*>("orvak"), nullptr};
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
               "too long\r\norvak> "))
      << t.transcript();
  t.Type(".open s.db\r");
  ASSERT_TRUE(t.Expect(prompt)) << t.transcript();
  t.Type("\x04");
  ASSERT_TRUE(
      t.Expect("Error: unable to open database \"s.db\": sealed database: no key\r\n"
               "orvak> "))
      << t.transcript();
  t.Type("SELECT 'after';\r");
  ASSERT_TRUE(t.Expect("after\r\norvak> ")) << t.transcript();
  t.Type(".quit\r");
  EXPECT_EQ(t.Wait(), 0);
  EXPECT_EQ(t.transcript().find("the tail"), std::string::npos) << t.transcript();
  EXPECT_FALSE(std::filesystem::exists(dir.File("s.db")));
}

// Ctrl-C during .dump: the dump ends in a ROLLBACK, and the session goes
// on outside its snapshot: what is written next is kept. The dump goes into
// a FIFO that the test stops reading, so that the Ctrl-C comes mid-table.
TEST(ShellCommandsTest, CtrlCStopsADumpAndTheSessionGoesOn) {
  TempDir dir;
  Ran made = Orvak({"d.db"},
                   "CREATE TABLE a(x);\n"
                   "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 50000)"
                   " INSERT INTO a SELECT printf('row %08d', i) FROM c;\n"
                   "CREATE TABLE b(y);\nCREATE INDEX by ON b(y);\n",
                   dir);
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
  EXPECT_TRUE(dump.ends_with("CREATE TABLE b(y);\nROLLBACK; -- due to errors\n"))
      << dump.substr(dump.size() - std::min<size_t>(dump.size(), 200));
  ASSERT_TRUE(t.Expect("Error: interrupted\r\n")) << t.transcript();
  ASSERT_TRUE(t.Expect("orvak> ")) << t.transcript();
  t.Type("INSERT INTO b VALUES('after');\r");
  ASSERT_TRUE(t.Expect("orvak> ")) << t.transcript();
  t.Type(".quit\r");
  EXPECT_EQ(t.Wait(), 0);
  EXPECT_EQ(Orvak({"d.db", "SELECT y FROM b"}, "", dir).out, "after\n");
}

}  // namespace
}  // namespace orvak
