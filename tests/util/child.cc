#include "util/child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <stdexcept>
#include <utility>

#include <sys/wait.h>

namespace orvak::testing {
namespace {

using Clock = std::chrono::steady_clock;

int StatusOf(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
  return -1;
}

// Writes text to fd and closes it, giving up once stop is set. A child that
// exits before reading it all breaks the pipe: the write fails with EPIPE
// instead of the SIGPIPE that would end the test, because this thread
// blocks the signal and takes the one the failed write raised for it.
void Feed(int fd, std::string text, std::shared_ptr<std::atomic<bool>> stop) {
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
  size_t done = 0;
  while (done < text.size() && !stop->load()) {
    pollfd p = {fd, POLLOUT, 0};
    if (poll(&p, 1, 20) <= 0) continue;
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  const timespec now = {0, 0};
  while (sigtimedwait(&pipe_signal, nullptr, &now) == SIGPIPE) {
  }
  close(fd);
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
    _exit(rc);
  }
  return c;
}

Child Child::Exec(const std::vector<std::string>& argv, const std::string& stdin_text) {
  int in[2];
  int out[2];
  // Close-on-exec, so that no other program started meanwhile holds an end
  // of these pipes open.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  Child c;
  c.pid_ = fork();
  if (c.pid_ < 0) throw std::runtime_error("fork failed");
  if (c.pid_ == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  c.out_fd_ = out[0];
  fcntl(in[1], F_SETFL, O_NONBLOCK);
  c.stop_feeding_ = std::make_shared<std::atomic<bool>>(false);
  c.feeder_ = std::thread(Feed, in[1], stdin_text, c.stop_feeding_);
  return c;
}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      out_fd_(std::exchange(other.out_fd_, -1)),
      feeder_(std::move(other.feeder_)),
      stop_feeding_(std::move(other.stop_feeding_)),
      output_(std::move(other.output_)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    Release();
    pid_ = std::exchange(other.pid_, -1);
    out_fd_ = std::exchange(other.out_fd_, -1);
    feeder_ = std::move(other.feeder_);
    stop_feeding_ = std::move(other.stop_feeding_);
    output_ = std::move(other.output_);
  }
  return *this;
}

Child::~Child() { Release(); }

void Child::Release() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    (void)Wait();
  }
  if (out_fd_ >= 0) close(out_fd_);
  out_fd_ = -1;
  StopFeeding();
}

void Child::StopFeeding() {
  if (!feeder_.joinable()) return;
  stop_feeding_->store(true);
  feeder_.join();
}

int Child::Wait(std::chrono::milliseconds limit) {
  const Clock::time_point deadline = Clock::now() + limit;
  int status = -1;
  bool exited = pid_ <= 0;
  bool timed_out = false;
  // Reads the output while waiting: a child may fill the pipe before it
  // exits. Once it has exited, the output is read to its end (a child of
  // the child may hold it open a little longer), within the same limit.
  while (!exited || out_fd_ >= 0) {
    if (!exited) {
      int raw = 0;
      const pid_t got = waitpid(pid_, &raw, WNOHANG);
      if (got == pid_ || (got < 0 && errno != EINTR)) {
        status = got == pid_ ? StatusOf(raw) : -1;
        exited = true;
        pid_ = -1;
        continue;
      }
    }
    if (Clock::now() >= deadline) {
      timed_out = !exited;
      break;
    }
    if (out_fd_ < 0) {
      usleep(5000);
      continue;
    }
    pollfd p = {out_fd_, POLLIN, 0};
    if (poll(&p, 1, 20) <= 0) continue;
    char buf[4096];
    const ssize_t n = read(out_fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      close(out_fd_);
      out_fd_ = -1;
    } else {
      output_.append(buf, static_cast<size_t>(n));
    }
  }
  if (out_fd_ >= 0) {
    close(out_fd_);
    out_fd_ = -1;
  }
  if (timed_out) {
    kill(pid_, SIGKILL);
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    status = kTimedOut;
  }
  StopFeeding();
  return status;
}

void Child::Kill(int sig) {
  if (pid_ > 0) kill(pid_, sig);
}

RunResult RunProgram(const std::vector<std::string>& argv, const std::string& stdin_text,
                     std::chrono::milliseconds limit) {
  Child c = Child::Exec(argv, stdin_text);
  RunResult r;
  r.status = c.Wait(limit);
  r.output = c.output();
  return r;
}

bool HaveProgram(const std::string& name) {
  return RunProgram({"sh", "-c", "command -v " + name + " >/dev/null"}).status == 0;
}

}  // namespace orvak::testing
