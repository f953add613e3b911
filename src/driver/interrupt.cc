// Interrupt contexts: a cancel flag and a deadline shared by the copies of
// one context (orvak/interrupt.h).
#include "orvak/interrupt.h"

#include <atomic>
#include <optional>

namespace orvak {

// The flag is atomic because it may be set while others poll it; the deadline is plain and is
// written only before WithDeadline returns the context.
struct Interrupt::State {
  std::atomic<bool> cancelled{false};
  std::optional<Clock::time_point> deadline;
};

Interrupt Interrupt::Cancellable() {
  Interrupt ctx;
  ctx.state_ = std::make_shared<State>();
  return ctx;
}

Interrupt Interrupt::WithDeadline(Clock::time_point deadline) {
  Interrupt ctx = Cancellable();
  ctx.state_->deadline = deadline;
  return ctx;
}

// Const because it changes the shared state, not this copy; without a state it does nothing.
void Interrupt::Cancel() const {
  if (state_) state_->cancelled.store(true, std::memory_order_release);
}

// Needs a state: unlike Reason, it dereferences state_ unchecked.
bool Interrupt::EndedNow() const {
  if (state_->cancelled.load(std::memory_order_acquire)) return true;
  return state_->deadline && Clock::now() >= *state_->deadline;
}

Error Interrupt::Reason() const {
  if (!state_) return {};
  // Cancellation is tested first, so it wins over a deadline that has also passed.
  if (state_->cancelled.load(std::memory_order_acquire)) return ErrorCode::INTERRUPT;
  if (state_->deadline && Clock::now() >= *state_->deadline)
    return Error::String("sqlite3: interrupt deadline exceeded");
  return {};
}

}  // namespace orvak
