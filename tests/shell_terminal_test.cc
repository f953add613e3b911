// The orvak shell in an interactive session on a pseudo-terminal: prompts,
// continuation lines, Ctrl-C during a long query and at the prompt, the
// history kept for the next session, and the passphrases of sealed
// databases typed without echo.
//
// Keys that the line editor must see are typed once it has taken the
// terminal out of line mode, which the test reads from the terminal itself:
// typed earlier, the line discipline may take them (a Ctrl-D in line mode is
// an end of file that nobody reads, and the switch drops it).
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/wait.h>

#include "orvak/conn.h"
#include "util/files.h"
#include "util/probe.h"
#include "util/temp_dir.h"

namespace orvak {
namespace {

using testing::ReadFile;

using namespace std::chrono_literals;

// The shell on the other side of a pseudo-terminal.
class Terminal {
 public:
  explicit Terminal(const testing::TempDir& dir, const std::vector<std::string>& args = {}) {
    winsize size = {};
    size.ws_row = 24;
    size.ws_col = 200;  // wide enough that no line wraps
    // SQLite's shell shows a terminal's results in boxes; these tests read
    // them as lists.
    std::vector<char*> argv = {const_cast<char*>("orvak"), const_cast<char*>("-list")};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_ = forkpty(&fd_, nullptr, nullptr, &size);
    if (pid_ == 0) {
      if (chdir(dir.path().c_str()) != 0) _exit(126);
      setenv("HOME", dir.path().c_str(), 1);
      setenv("TERM", "vt100", 1);
      execv(ORVAK_SHELL, argv.data());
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

  bool started() const { return pid_ > 0; }

  void Type(std::string_view keys) {
    while (!keys.empty()) {
      const ssize_t n = write(fd_, keys.data(), keys.size());
      if (n <= 0) return;
      keys.remove_prefix(static_cast<size_t>(n));
    }
  }

  // Reads until text appears after what earlier calls consumed; the
  // transcript up to its end is then consumed.
  bool Expect(std::string_view text, std::chrono::milliseconds timeout = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const size_t at = transcript_.find(text, consumed_);
      if (at != std::string::npos) {
        consumed_ = at + text.size();
        return true;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left <= 0ms || !ReadSome(left)) return false;
    }
  }

  // Expect(prompt), and then, with line editing, waits until the editor
  // reads keys one by one (the terminal out of line mode).
  bool Prompted(std::string_view prompt, std::chrono::milliseconds timeout = 20s) {
    if (!Expect(prompt, timeout)) return false;
    if (!ORVAK_SHELL_LINE_EDITING) return true;
    return testing::WaitUntil(
        [&] {
          termios mode{};
          return tcgetattr(fd_, &mode) == 0 && (mode.c_lflag & ICANON) == 0;
        },
        timeout);
  }

  // The exit status once the shell has ended by itself, or -1 when it is
  // still running after timeout (the destructor then kills it).
  int Wait(std::chrono::milliseconds timeout = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      ReadSome(50ms);
      int raw = 0;
      if (waitpid(pid_, &raw, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
      }
    }
    return -1;
  }

  const std::string& transcript() const { return transcript_; }

 private:
  bool ReadSome(std::chrono::milliseconds timeout) {
    pollfd p = {fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
    char buf[4096];
    const ssize_t n = read(fd_, buf, sizeof buf);
    if (n <= 0) return false;  // EIO once the shell has gone
    transcript_.append(buf, static_cast<size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int fd_ = -1;
  std::string transcript_;
  size_t consumed_ = 0;
};

// Runs for days; its write lock on t.db, held from its first step to its
// end, shows that it is running.
constexpr char kLongQuery[] =
    "INSERT INTO t WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c"
    " WHERE x < 1000000000000) SELECT count(*) FROM c;";

TEST(ShellTerminalTest, ContinuationCtrlCAndHistory) {
  if (!ORVAK_SHELL_LINE_EDITING) GTEST_SKIP() << "the shell was built without libedit";
  testing::TempDir dir;
  {
    auto db = Conn::Open(dir.File("t.db"));
    ASSERT_TRUE(db && (*db)->Exec("CREATE TABLE t(x)").ok());
  }
  {
    Terminal t(dir, {"t.db"});
    ASSERT_TRUE(t.started());
    ASSERT_TRUE(t.Expect("Enter \".help\" for usage hints.")) << t.transcript();
    ASSERT_TRUE(t.Prompted("orvak> ")) << t.transcript();

    // A statement over two lines: the second gets the continuation prompt.
    t.Type("SELECT 40 +\r");
    ASSERT_TRUE(t.Prompted("\n   ...> ")) << t.transcript();
    t.Type("2;\r");
    ASSERT_TRUE(t.Prompted("\r\n42\r\norvak> ")) << t.transcript();

    // Ctrl-C stops a query that would run for days, and the session stays.
    t.Type(std::string(kLongQuery) + "\r");
    ASSERT_TRUE(t.Expect("SELECT count(*) FROM c;\r\n")) << t.transcript();
    ASSERT_TRUE(testing::WaitUntil([&] { return testing::ReservedLockHeld(dir.File("t.db")); }))
        << "the long statement never began: " << t.transcript();
    t.Type("\x03");
    ASSERT_TRUE(t.Prompted("Error: interrupted\r\norvak> ")) << t.transcript();
    t.Type("SELECT 7;\r");
    ASSERT_TRUE(t.Prompted("\r\n7\r\norvak> ")) << t.transcript();

    // At the prompt Ctrl-C leaves the line being typed as it is, as in
    // SQLite's shell with line editing.
    t.Type("SELECT 1,\r");
    ASSERT_TRUE(t.Prompted("   ...> ")) << t.transcript();
    t.Type("\x03");
    t.Type("2;\r");
    ASSERT_TRUE(t.Prompted("\r\n1|2\r\norvak> ")) << t.transcript();
    t.Type("SELECT 8;\r");
    ASSERT_TRUE(t.Prompted("\r\n8\r\norvak> ")) << t.transcript();

    // The interrupted statement was an error: the status says so.
    t.Type(".quit\r");
    EXPECT_EQ(t.Wait(), 1) << t.transcript();
  }
  {
    // The next session has the history: two steps back is SELECT 8.
    Terminal t(dir);
    ASSERT_TRUE(t.Prompted("orvak> ")) << t.transcript();
    t.Type("\x10\x10\r");  // Ctrl-P, Ctrl-P
    ASSERT_TRUE(t.Prompted("\r\n8\r\norvak> ")) << t.transcript();
    // A Ctrl-C at the prompt leaves the session alone, as in SQLite's shell
    // with line editing (whose second one in a row, before a line is read,
    // ends the session: the two can come as one signal, so no test of it).
    t.Type("\x03");
    t.Type("SELECT 9;\r");
    ASSERT_TRUE(t.Prompted("\r\n9\r\norvak> ")) << t.transcript();
    t.Type(".quit\r");
    EXPECT_EQ(t.Wait(), 0) << t.transcript();
  }
}

TEST(ShellTerminalTest, EndOfInputEndsTheSession) {
  testing::TempDir dir;
  Terminal t(dir);
  ASSERT_TRUE(t.Prompted("orvak> ")) << t.transcript();
  t.Type("SELECT 5;\r");
  ASSERT_TRUE(t.Prompted("\r\n5\r\norvak> ")) << t.transcript();
  t.Type("\x04");  // Ctrl-D
  EXPECT_EQ(t.Wait(), 0) << t.transcript();
}

// Every passphrase typed below begins so; none may ever be shown.
constexpr std::string_view kSecret = "pty-secret-";

// The start of a session of t, which runs "-vfs sealed s.db" in dir, s.db not
// there yet: the database opens at its first use, as in SQLite's shell, and
// asks for the key then, "pty-secret-one", for a new database under it, with
// the table t and its row 'pty marker'. Then .key sets "pty-secret-two" for
// the next opens.
void CreateSealedThenKey(Terminal& t, const testing::TempDir& dir) {
  ASSERT_TRUE(t.started());
  ASSERT_TRUE(t.Prompted("orvak> ")) << t.transcript();
  t.Type("CREATE TABLE t(x); INSERT INTO t VALUES('pty marker');\r");
  ASSERT_TRUE(t.Expect("Passphrase for " + dir.File("s.db") + ": ")) << t.transcript();
  t.Type("pty-secret-one\r");
  ASSERT_TRUE(t.Prompted("orvak> ")) << t.transcript();
  t.Type(".key\r");
  ASSERT_TRUE(t.Expect("Passphrase: ")) << t.transcript();
  t.Type("pty-secret-two\r");
  ASSERT_TRUE(t.Prompted("orvak> ")) << t.transcript();
}

// .rekey to passphrase, typed the same at both prompts.
void Rekey(Terminal& t, const std::string& passphrase) {
  t.Type(".rekey\r");
  ASSERT_TRUE(t.Expect("New passphrase: ")) << t.transcript();
  t.Type(passphrase + "\r");
  ASSERT_TRUE(t.Expect("Repeat new passphrase: ")) << t.transcript();
  t.Type(passphrase + "\r");
  ASSERT_TRUE(t.Prompted("orvak> ")) << t.transcript();
}

TEST(ShellTerminalTest, PassphrasesAreTypedWithoutEchoAndNeverKept) {
  testing::TempDir dir;
  {
    Terminal t(dir, {"-vfs", "sealed", "s.db"});
    ASSERT_NO_FATAL_FAILURE(CreateSealedThenKey(t, dir));
    // .show says only that a key is set.
    t.Type(".show\r");
    ASSERT_TRUE(t.Prompted("key: set\r\norvak> ")) << t.transcript();

    // Ctrl-C at a passphrase prompt abandons it; the session goes on.
    t.Type(".rekey\r");
    ASSERT_TRUE(t.Expect("New passphrase: ")) << t.transcript();
    t.Type("pty-secret-abandoned");
    t.Type("\x03");
    ASSERT_TRUE(t.Prompted("orvak> ")) << t.transcript();

    // Two different answers rekey nothing.
    t.Type(".rekey\r");
    ASSERT_TRUE(t.Expect("New passphrase: ")) << t.transcript();
    t.Type("pty-secret-three\r");
    ASSERT_TRUE(t.Expect("Repeat new passphrase: ")) << t.transcript();
    t.Type("pty-secret-thr3e\r");
    ASSERT_TRUE(t.Prompted("Error: the passphrases do not match\r\norvak> ")) << t.transcript();

    // The database opened under "one" is rekeyed to "three", and stays open.
    ASSERT_NO_FATAL_FAILURE(Rekey(t, "pty-secret-three"));
    t.Type("SELECT x FROM t;\r");
    ASSERT_TRUE(t.Prompted("\r\npty marker\r\norvak> ")) << t.transcript();
    t.Type(".quit\r");
    // The abandoned and the refused .rekey were errors.
    EXPECT_EQ(t.Wait(), 1) << t.transcript();
    EXPECT_EQ(t.transcript().find(kSecret), std::string::npos) << t.transcript();
  }
  {
    // A wrong passphrase at .open is forgotten: the next .open asks again.
    Terminal t(dir);
    ASSERT_TRUE(t.Prompted("orvak> ")) << t.transcript();
    t.Type(".vfs sealed\r");
    ASSERT_TRUE(t.Prompted("orvak> ")) << t.transcript();
    t.Type(".open s.db\r");
    ASSERT_TRUE(t.Expect("Passphrase for " + dir.File("s.db") + ": ")) << t.transcript();
    t.Type("pty-secret-one\r");
    ASSERT_TRUE(t.Expect("Error: unable to open database \"s.db\": sealed database: wrong key"))
        << t.transcript();
    ASSERT_TRUE(t.Prompted("orvak> ")) << t.transcript();
    t.Type(".open s.db\r");
    ASSERT_TRUE(t.Expect("Passphrase for " + dir.File("s.db") + ": ")) << t.transcript();
    t.Type("pty-secret-three\r");
    ASSERT_TRUE(t.Prompted("orvak> ")) << t.transcript();
    t.Type("SELECT x FROM t;\r");
    ASSERT_TRUE(t.Prompted("\r\npty marker\r\norvak> ")) << t.transcript();
    t.Type(".quit\r");
    EXPECT_EQ(t.Wait(), 0) << t.transcript();
    EXPECT_EQ(t.transcript().find(kSecret), std::string::npos) << t.transcript();
  }
  EXPECT_EQ(ReadFile(dir.File("s.db")).find("pty marker"), std::string::npos);
}

TEST(ShellTerminalTest, TheHistoryKeepsNeitherKeysNorKeyCommands) {
  if (!ORVAK_SHELL_LINE_EDITING) GTEST_SKIP() << "the shell was built without libedit";
  testing::TempDir dir;
  {
    Terminal t(dir, {"-vfs", "sealed", "s.db"});
    ASSERT_NO_FATAL_FAILURE(CreateSealedThenKey(t, dir));
    ASSERT_NO_FATAL_FAILURE(Rekey(t, "pty-secret-three"));
    t.Type(".quit\r");
    EXPECT_EQ(t.Wait(), 0) << t.transcript();
  }
  // The history has the SQL, and neither the keys nor the key commands.
  const std::string history = ReadFile(dir.File(".orvak_history"));
  EXPECT_NE(history.find("INSERT"), std::string::npos) << history;
  EXPECT_EQ(history.find("secret"), std::string::npos) << history;
  EXPECT_EQ(history.find("key"), std::string::npos) << history;
}

// No key command reaches the history in any spelling the shell would take
// for one, or that a typo makes of one: other cases, leading blanks (which
// make the line SQL), abbreviations, a quote right after the name. Such
// lines once went into the history as typed, secrets included; the lines of
// an older history file that hold one are dropped too.
TEST(ShellTerminalTest, KeyCommandsStayOutOfTheHistoryInEverySpelling) {
  if (!ORVAK_SHELL_LINE_EDITING) GTEST_SKIP() << "built without line editing";
  testing::TempDir dir;
  // An older session's history, in libedit's format.
  {
    std::ofstream f(dir.File(".orvak_history"), std::ios::binary);
    f << "_HiStOrY_V2_\nSELECT\\040'older';\n.KEY\\040pty-secret-old\n";
  }
  Terminal t(dir);
  ASSERT_TRUE(t.started());
  ASSERT_TRUE(t.Expect("orvak> ")) << t.transcript();
  const char* lines[] = {
      ".KEY pty-secret-upper",     ".Key\tpty-secret-tab",     " .key pty-secret-blank;",
      "\t.rekey pty-secret-tab;",  ".k pty-secret-short",      ".REK pty-secret-rek",
      ".key\"pty-secret-quoted\"", ".ReKeY --file pty-secret", "SELECT 'kept';",
  };
  for (const char* line : lines) {
    t.Type(std::string(line) + "\r");
    ASSERT_TRUE(t.Expect("orvak> ")) << t.transcript();
  }
  t.Type(".quit\r");
  // SQLite's shell ends a session that had errors with status 1.
  EXPECT_EQ(t.Wait(), 1) << t.transcript();
  const std::string history = ReadFile(dir.File(".orvak_history"));
  EXPECT_NE(history.find("'kept'"), std::string::npos) << history;
  EXPECT_NE(history.find("'older'"), std::string::npos) << history;
  EXPECT_EQ(history.find("secret"), std::string::npos) << history;
}

}  // namespace
}  // namespace orvak
