/*
 * Runs a child program with its standard streams tied to files in a TempDir, so no pipe can fill
 * up and block it. StartProgram writes the input and forks; FinishProgram reaps the child before
 * reading its outputs, so both need the same directory, still alive.
 */
#include "util/program.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include <gtest/gtest.h>
#include <sys/wait.h>

#include "util/files.h"
#include "util/probe.h"

namespace orvak::testing {

pid_t StartProgram(const std::string& program, const std::vector<std::string>& args,
                   const std::string& input, const TempDir& dir, bool home) {
  const std::string in = dir.File(".stdin"), out = dir.File(".stdout"), err = dir.File(".stderr");
  WriteFile(in, input);
  const pid_t pid = fork();
  if (pid == 0) {
    // From here a relative program path containing a slash resolves against dir, not the caller's
    // directory.
    if (chdir(dir.path().c_str()) != 0) _exit(126);
    if (home) {
      setenv("HOME", dir.path().c_str(), 1);
    } else {
      unsetenv("HOME");
      unsetenv("ORVAK_HISTORY");
    }
    const int fds[3] = {open(in.c_str(), O_RDONLY),
                        open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600),
                        open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600)};
    for (int i = 0; i < 3; ++i) dup2(fds[i], i);
    std::vector<char*> argv = {const_cast<char*>(program.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    // Reached only when execvp fails; _exit skips the exit handlers and stdio buffers copied from
    // the test process.
    _exit(127);
  }
  return pid;
}

Ran FinishProgram(pid_t pid, const TempDir& dir) {
  int raw = 0;
  // With WNOHANG, waitpid gives 0 while the child runs; the poll that returns pid also fills raw.
  const bool ended =
      WaitUntil([&] { return waitpid(pid, &raw, WNOHANG) == pid; }, std::chrono::minutes(2));
  if (!ended) {
    ADD_FAILURE() << "the program still runs after two minutes";
    kill(pid, SIGKILL);
    waitpid(pid, &raw, 0);
  }
  Ran r;
  // A child killed after the timeout gives 128 + 9 = 137.
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  r.out = ReadFile(dir.File(".stdout"));
  r.err = ReadFile(dir.File(".stderr"));
  return r;
}

void RunProgramCases(const std::string& program, const std::vector<ProgramCase>& cases,
                     const std::function<void(const TempDir&)>& setup) {
  for (const ProgramCase& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    if (setup) setup(dir);
    const Ran r = RunProgram(program, c.args, c.input, dir);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, c.status);
  }
}

}  // namespace orvak::testing
