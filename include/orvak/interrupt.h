// Interrupt contexts: a signal, shared between threads, that a connection
// tests while it works. Once a connection's context has ended (cancelled, or
// past its deadline), calls into its engine are refused with INTERRUPT and a
// running statement stops at its next progress check.
#ifndef ORVAK_INTERRUPT_H_
#define ORVAK_INTERRUPT_H_

#include <chrono>
#include <memory>

#include "orvak/error.h"

// What follows is orvak's API: exported from a shared liborvak, whose
// own code is otherwise hidden.
#pragma GCC visibility push(default)

namespace orvak {

class Interrupt {
 public:
  using Clock = std::chrono::steady_clock;

  // A context that never ends.
  Interrupt() = default;
  // A context that ends when Cancel is called on it or on any copy of it.
  static Interrupt Cancellable();
  // A cancellable context that also ends at the deadline.
  static Interrupt WithDeadline(Clock::time_point deadline);

  // Ends the context; thread-safe, and a no-op on one that never ends.
  void Cancel() const;
  // Inline for the context that never ends, which every call tests.
  bool Ended() const { return state_ != nullptr && EndedNow(); }
  // Why it ended: INTERRUPT when cancelled, "sqlite3: interrupt deadline
  // exceeded" past the deadline; empty while it has not ended.
  Error Reason() const;

 private:
  struct State;
  bool EndedNow() const;
  std::shared_ptr<State> state_;
};

}  // namespace orvak

#pragma GCC visibility pop

#endif  // ORVAK_INTERRUPT_H_
