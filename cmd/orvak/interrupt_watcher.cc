// The SIGINT path. The signal is blocked before the watcher thread starts,
// so every thread inherits the block and the kernel keeps each SIGINT
// pending for the signalfd, where the watcher reads it. Nothing runs in
// signal-handler context. A stop pipe wakes the watcher when the shell ends.
#include "interrupt_watcher.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include <sys/signalfd.h>

namespace orvak::shell {

InterruptWatcher::InterruptWatcher() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  if (pipe2(stop_, O_CLOEXEC) != 0) return;
  if (pipe2(notify_, O_CLOEXEC | O_NONBLOCK) != 0) return;
  signal_fd_ = signalfd(-1, &set, SFD_CLOEXEC);
  if (signal_fd_ < 0) return;  // Ctrl-C then keeps its default action
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  thread_ = std::thread([this] { Watch(); });
}

InterruptWatcher::~InterruptWatcher() {
  if (thread_.joinable()) {
    const char byte = 'q';
    while (write(stop_[1], &byte, 1) < 0 && errno == EINTR) {
    }
    thread_.join();
  }
  for (int fd : {signal_fd_, stop_[0], stop_[1], notify_[0], notify_[1]}) {
    if (fd >= 0) close(fd);
  }
}

void InterruptWatcher::Watch() {
  for (;;) {
    pollfd fds[2] = {{signal_fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    if (fds[0].revents == 0) continue;
    signalfd_siginfo info;
    if (read(signal_fd_, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) continue;
    {
      std::lock_guard lock(mu_);
      count_.fetch_add(1, std::memory_order_acq_rel);
      if (has_armed_) armed_.Cancel();
    }
    const char byte = 'i';
    [[maybe_unused]] ssize_t n = write(notify_[1], &byte, 1);  // a full pipe already wakes
  }
}

void InterruptWatcher::Arm(Interrupt ctx) {
  std::lock_guard lock(mu_);
  // A Ctrl-C since the input was read, before there was anything to
  // cancel, still cancels what the input starts.
  if (Count() > 0) ctx.Cancel();
  armed_ = std::move(ctx);
  has_armed_ = true;
}

void InterruptWatcher::Disarm() {
  std::lock_guard lock(mu_);
  armed_ = Interrupt();
  has_armed_ = false;
}

void InterruptWatcher::Drain() {
  if (notify_[0] < 0) return;
  char buf[64];
  while (read(notify_[0], buf, sizeof buf) > 0) {
  }
}

}  // namespace orvak::shell
