// The SIGINT path. The handler does two async-signal-safe things: it bumps a
// lock-free counter and writes one byte to a non-blocking pipe (a full pipe
// already holds a wake-up, so a failed write loses nothing). It is installed
// without SA_RESTART so that a terminal read in progress returns EINTR, which
// is how the line reader learns that the typed line was abandoned.
#include "interrupt_watcher.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace orvak::shell {
namespace {

std::atomic<int> interrupts{0};
std::atomic<int> wake_fd{-1};
struct sigaction previous_action;

void OnInterrupt(int /*sig*/) {
  const int saved = errno;
  interrupts.fetch_add(1, std::memory_order_relaxed);
  const int fd = wake_fd.load(std::memory_order_relaxed);
  if (fd >= 0) {
    const char byte = 'i';
    [[maybe_unused]] ssize_t n = write(fd, &byte, 1);
  }
  errno = saved;
}

constexpr char kStop = 'q';

}  // namespace

InterruptWatcher::InterruptWatcher() {
  if (pipe2(pipe_, O_CLOEXEC) != 0) return;  // Ctrl-C then keeps its default
  fcntl(pipe_[1], F_SETFL, O_NONBLOCK);
  wake_fd.store(pipe_[1]);
  // The watcher never takes the signal itself: it must reach the main
  // thread, whose terminal read it interrupts.
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  pthread_sigmask(SIG_BLOCK, &block, &old);
  thread_ = std::thread([this] { Watch(); });
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  struct sigaction sa = {};
  sa.sa_handler = OnInterrupt;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;
  sigaction(SIGINT, &sa, &previous_action);
}

InterruptWatcher::~InterruptWatcher() {
  if (!thread_.joinable()) return;
  sigaction(SIGINT, &previous_action, nullptr);
  wake_fd.store(-1);
  const char byte = kStop;
  while (write(pipe_[1], &byte, 1) < 0 && errno == EINTR) {
  }
  thread_.join();
  close(pipe_[0]);
  close(pipe_[1]);
}

void InterruptWatcher::Watch() {
  for (;;) {
    char byte;
    const ssize_t n = read(pipe_[0], &byte, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || byte == kStop) return;
    std::lock_guard lock(mu_);
    if (has_armed_) armed_.Cancel();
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

int InterruptWatcher::Count() const { return interrupts.load(std::memory_order_relaxed); }

void InterruptWatcher::ResetCount() { interrupts.store(0, std::memory_order_relaxed); }

}  // namespace orvak::shell
