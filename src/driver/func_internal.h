// What the engine callbacks that run user code share: pooled argument lists
// and the guard that keeps a user's exception out of the engine.
#ifndef ORVAK_SRC_DRIVER_FUNC_INTERNAL_H_
#define ORVAK_SRC_DRIVER_FUNC_INTERNAL_H_

#include <cstring>
#include <exception>
#include <memory>
#include <span>
#include <vector>

#include "base/fault.h"
#include "driver/conn_state.h"
#include "engine/wrap.h"
#include "orvak/context.h"
#include "orvak/error.h"
#include "orvak/func.h"
#include "orvak/value.h"

struct Z_env_instance_t;

namespace orvak::internal {

class Wrapper;
struct ConnState;

// The state of the connection whose engine is calling a hook with db as the
// connection's engine handle; null when the instance serves no connection or
// db is not its handle, and the hook then answers neutrally.
ConnState* HookState(Z_env_instance_t* env, uint32_t db);

// The engine's busy handler while a busy timeout of tmout ms is set: whether
// to retry a lock wait after count earlier calls (see conn_busy.cc).
bool busyTimeout(ConnState& s, int32_t count, int32_t tmout);

// A non-negative 63-bit number from the process-wide non-cryptographic
// generator; thread-safe.
uint64_t randomUint63();

// A callback's SQL arguments. A short list lives in the ArgList itself; a
// longer one is taken from the per-thread pool and returned to it when the
// list goes out of scope. Reading the engine's array of value addresses
// faults on a null address.
class ArgList {
 public:
  // Inline: the short list is the path of nearly every call.
  ArgList(Conn& c, Wrapper& w, int32_t n, uint32_t args) : n_(static_cast<uint32_t>(n)) {
    // A negative count is past kInline too, and fails there.
    if (n_ > kInline) [[unlikely]] {
      Check(n >= 0);
      data_ = Pooled(c, w, args);
      return;
    }
    data_ = reinterpret_cast<const Value*>(inline_);
    if (n_ == 0) return;
    // One bounds check for the whole address array.
    const uint8_t* p = w.memory().Bytes(args, 4 * n_).data();
    for (size_t i = 0; i < n_; i++) {
      uint32_t h;
      std::memcpy(&h, p + 4 * i, 4);
      ValueAccess::BorrowAt(inline_ + i * sizeof(Value), c, h);
    }
  }
  ~ArgList() {
    if (n_ > kInline) [[unlikely]]
      Release();
  }
  ArgList(const ArgList&) = delete;
  ArgList& operator=(const ArgList&) = delete;

  std::span<const Value> span() const { return {data_, n_}; }

 private:
  // Arguments held in place: most functions take few, and these need no
  // pool, no thread-local lookup and no destructor (a borrowing Value owns
  // nothing).
  static constexpr size_t kInline = 8;

  Value* Pooled(Conn& c, Wrapper& w, uint32_t args);
  void Release();

  const Value* data_;
  size_t n_;
  alignas(Value) unsigned char inline_[kInline * sizeof(Value)];
};

// Adds fn to w's handle table as host_func runs it, for a function the
// engine calls through the returned handle (a virtual table's overload, and
// the registrations of SQLite's C API, which make their own checks).
uint32_t AddScalarFunction(Wrapper& w, ScalarFunction fn);
// The same for an aggregate's constructor (host_step, host_value,
// host_inverse) and a collation (host_compare).
uint32_t AddAggregateConstructor(Wrapper& w, AggregateConstructor ctor);
uint32_t AddCollation(Wrapper& w, CollatingFunction fn);

// Optional capability of an AggregateFunction instance: the group's final
// call goes to Final instead of Value. SQLite's C API tells the two apart
// (xFinal, xValue) for window functions.
class AggregateFinisher {
 public:
  virtual void Final(Context& ctx) = 0;

 protected:
  ~AggregateFinisher() = default;
};

// Runs a user callback for the call ctx under GuardUser (engine/guard.h):
// an exception fails the call with its text.
template <typename F>
void CallUser(const Context& ctx, F&& body) {
  if (Error err = GuardUser("user function", std::forward<F>(body))) ctx.ResultError(err);
}

// Runs a hook under GuardUser: an exception gives fallback instead.
template <typename R, typename F>
R CallHook(R fallback, F&& body) {
  R r = fallback;
  if (GuardUser("hook", [&] { r = body(); })) return fallback;
  return r;
}

}  // namespace orvak::internal

#endif  // ORVAK_SRC_DRIVER_FUNC_INTERNAL_H_
