// Ctrl-C: SIGINT cancels the statement that is running, through
// orvak::Interrupt, and leaves the session alone.
#ifndef ORVAK_CMD_ORVAK_INTERRUPT_WATCHER_H_
#define ORVAK_CMD_ORVAK_INTERRUPT_WATCHER_H_

#include <atomic>
#include <mutex>
#include <thread>

#include "orvak/interrupt.h"

namespace orvak::shell {

// Installs the SIGINT handler for its lifetime; one per process.
//
// Interrupt::Cancel is not async-signal-safe (it takes a lock), so the
// handler only counts the signal and writes a byte to a pipe; a watcher
// thread woken by the byte cancels the context that is armed, if any.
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
  int Count() const;
  void ResetCount();

 private:
  void Watch();

  int pipe_[2] = {-1, -1};
  std::thread thread_;
  std::mutex mu_;
  Interrupt armed_;  // guarded by mu_
  bool has_armed_ = false;  // guarded by mu_
};

}  // namespace orvak::shell

#endif  // ORVAK_CMD_ORVAK_INTERRUPT_WATCHER_H_
