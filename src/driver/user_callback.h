// What the engine callbacks that run user code share: pooled argument lists
// and the guards that keep a user's exception out of the engine.
#ifndef ORVAK_SRC_DRIVER_USER_CALLBACK_H_
#define ORVAK_SRC_DRIVER_USER_CALLBACK_H_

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

// A callback's SQL arguments. A short list lives in the ArgList itself; a
// longer one is taken from the per-thread pool and returned to it when the
// list goes out of scope. Reading the engine's array of value addresses
// faults on a null address.
class ArgList {
 public:
  // Inline: the short list is the path of nearly every call.
  ArgList(const ConnState& s, Wrapper& w, int32_t n, uint32_t args) : n_(static_cast<uint32_t>(n)) {
    // A negative count is past kInline too, and fails there.
    if (n_ > kInline) [[unlikely]] {
      Check(n >= 0);
      data_ = Pooled(s, w, args);
      return;
    }
    data_ = reinterpret_cast<const Value*>(inline_);
    if (n_ == 0) return;
    // One bounds check for the whole address array.
    const uint8_t* p = w.memory().Bytes(args, 4 * n_).data();
    for (size_t i = 0; i < n_; i++) {
      uint32_t h;
      std::memcpy(&h, p + 4 * i, 4);
      ValueAccess::BorrowAt(inline_ + i * sizeof(Value), s, h);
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

  Value* Pooled(const ConnState& s, Wrapper& w, uint32_t args);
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

#endif  // ORVAK_SRC_DRIVER_USER_CALLBACK_H_
