/*
 * Runs child processes through fork, either on a function or on a program whose standard input and
 * output are pipes. Fork and Exec fill pid_ and, for Exec, out_fd_; Wait drains the pipe into
 * output_, reaps the process and resets both to -1. The destructor and move assignment read those
 * values to tell whether anything is left to kill, reap or close.
 */
#include "util/child.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <utility>

namespace orvak::testing {
namespace {

// Folds a wait status into one number as shells do: a child ended by SIGKILL (9) gives 128 + 9 =
// 137.
int StatusOf(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
  return -1;
}

}  // namespace

Child Child::Fork(const std::function<int()>& body) {
  Child c;
  c.pid_ = fork();
  if (c.pid_ < 0) throw std::runtime_error("fork failed");
  if (c.pid_ == 0) {
    int rc = 100;
    try {
      rc = body();
    } catch (...) {
      rc = 101;
    }
    // _exit skips atexit handlers and stdio flushing, so buffers inherited from the parent are not
    // written twice.
    _exit(rc);
  }
  return c;
}

Child Child::Exec(const std::vector<std::string>& argv, const std::string& stdin_text) {
  int in[2];
  int out[2];
  if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe failed");
  Child c;
  c.pid_ = fork();
  if (c.pid_ < 0) throw std::runtime_error("fork failed");
  if (c.pid_ == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    close(in[0]);
    close(in[1]);
    close(out[0]);
    close(out[1]);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  // If the parent kept out[1] open, read in Wait would never see end of file.
  close(in[0]);
  close(out[1]);
  // Inputs of tests are small: they fit in the pipe or the child reads them
  // before it writes much.
  size_t done = 0;
  while (done < stdin_text.size()) {
    const ssize_t n = write(in[1], stdin_text.data() + done, stdin_text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  // A program that reads its input to the end can finish only after this close.
  close(in[1]);
  c.out_fd_ = out[0];
  return c;
}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      out_fd_(std::exchange(other.out_fd_, -1)),
      output_(std::move(other.output_)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      (void)Wait();
    }
    if (out_fd_ >= 0) close(out_fd_);
    pid_ = std::exchange(other.pid_, -1);
    out_fd_ = std::exchange(other.out_fd_, -1);
    output_ = std::move(other.output_);
  }
  return *this;
}

Child::~Child() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    (void)Wait();
  }
  if (out_fd_ >= 0) close(out_fd_);
}

int Child::Wait() {
  // The pipe is emptied before waitpid, since a child blocked on a full pipe would never exit.
  if (out_fd_ >= 0) {
    char buf[4096];
    for (;;) {
      const ssize_t n = read(out_fd_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      output_.append(buf, static_cast<size_t>(n));
    }
    close(out_fd_);
    out_fd_ = -1;
  }
  if (pid_ <= 0) return -1;
  int raw = 0;
  while (waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
  }
  // With pid_ cleared, a second Wait returns -1 and no signal reaches a pid the system has reused.
  pid_ = -1;
  return StatusOf(raw);
}

void Child::Kill(int sig) {
  if (pid_ > 0) kill(pid_, sig);
}

RunResult RunProgram(const std::vector<std::string>& argv, const std::string& stdin_text) {
  Child c = Child::Exec(argv, stdin_text);
  RunResult r;
  r.status = c.Wait();
  r.output = c.output();
  return r;
}

bool HaveProgram(const std::string& name) {
  return RunProgram({"sh", "-c", "command -v " + name + " >/dev/null"}).status == 0;
}

}  // namespace orvak::testing
