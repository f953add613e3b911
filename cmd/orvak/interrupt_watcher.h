// Ctrl-C: SIGINT cancels the statement that is running, through
// orvak::Interrupt, and leaves the session alone.
#ifndef ORVAK_CMD_ORVAK_INTERRUPT_WATCHER_H_
#define ORVAK_CMD_ORVAK_INTERRUPT_WATCHER_H_

#include <atomic>
#include <mutex>
#include <thread>

#include "orvak/interrupt.h"

namespace orvak::shell {

// Takes SIGINT over for its lifetime; one per process, made before any other
// thread.
//
// SIGINT stays blocked in every thread and is received by a watcher thread
// through a signalfd, so that Interrupt::Cancel, which takes a lock and is
// not async-signal-safe, runs on an ordinary thread. For each Ctrl-C the
// watcher cancels the armed context, if any, counts it, and makes
// notify_fd() readable, which is how a line reader waiting for a key learns
// of it without a race between its wait and the signal.
class InterruptWatcher {
 public:
  InterruptWatcher();
  ~InterruptWatcher();
  InterruptWatcher(const InterruptWatcher&) = delete;
  InterruptWatcher& operator=(const InterruptWatcher&) = delete;

  // ctx is cancelled by the next Ctrl-C, until Disarm, and at once when
  // one came since the last ResetCount.
  void Arm(Interrupt ctx);
  void Disarm();

  // Ctrl-Cs since the last ResetCount.
  int Count() const { return count_.load(std::memory_order_acquire); }
  void ResetCount() { count_.store(0, std::memory_order_release); }

  // Readable while a Ctrl-C is waiting to be noticed by a line reader; -1
  // when SIGINT could not be taken over. Drain forgets the waiting ones.
  int notify_fd() const { return notify_[0]; }
  void Drain();

 private:
  void Watch();

  int signal_fd_ = -1;
  int stop_[2] = {-1, -1};    // written once, to end the watcher
  int notify_[2] = {-1, -1};  // a byte per Ctrl-C, non-blocking
  std::atomic<int> count_{0};
  std::thread thread_;
  std::mutex mu_;
  Interrupt armed_;         // guarded by mu_
  bool has_armed_ = false;  // guarded by mu_
};

}  // namespace orvak::shell

#endif  // ORVAK_CMD_ORVAK_INTERRUPT_WATCHER_H_
