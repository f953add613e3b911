// What the engine callbacks that run user code share: pooled argument lists
// and the guard that keeps a user's exception out of the engine.
#ifndef ORVAK_SRC_FUNC_INTERNAL_H_
#define ORVAK_SRC_FUNC_INTERNAL_H_

#include <exception>
#include <memory>
#include <span>
#include <vector>

#include "internal/sqlite3_wrap/wrap.h"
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

// A callback's SQL arguments, taken from the process-wide pool and returned
// to it when the list goes out of scope. Reading the engine's array of value
// addresses faults on a null address.
class ArgList {
 public:
  ArgList(Conn& c, Wrapper& w, int32_t n, uint32_t args);
  ~ArgList();
  ArgList(const ArgList&) = delete;
  ArgList& operator=(const ArgList&) = delete;

  std::span<const Value> span() const { return {list_->data(), n_}; }

 private:
  std::vector<Value>* list_;  // the pool's list at this depth, or own_
  std::vector<Value> own_;
  size_t n_;
};

// Adds fn to w's handle table as host_func runs it, for a function the
// engine calls through the returned handle (a virtual table's overload).
uint32_t AddScalarFunction(Wrapper& w, ScalarFunction fn);

// The text a user's exception fails its call with.
inline Error ErrorOfException(const std::exception& e) { return Error::String(e.what()); }

// Runs a user callback for the call ctx: an exception other than
// InternalError becomes the call's error instead of unwinding into the
// engine. Exhausted engine memory (a statement the callback ran, say) fails
// the call with the engine's out-of-memory code, which the statement running
// the call then raises once. Any other InternalError is a programming error:
// it ends the process here, with its text, as it would at the callback's
// edge.
template <typename F>
void CallUser(const Context& ctx, F&& body) {
  try {
    body();
  } catch (const InternalError& e) {
    if (!IsOutOfMemory(e)) DieAtEdge(e.what());
    ctx.ResultError(ErrorCode::NOMEM);
  } catch (const std::exception& e) {
    ctx.ResultError(ErrorOfException(e));
  } catch (...) {
    ctx.ResultError(Error::String("sqlite3: unknown exception in user function"));
  }
}

// Runs a hook: an exception other than InternalError, or exhausted engine
// memory, gives fallback instead.
template <typename R, typename F>
R CallHook(R fallback, F&& body) {
  try {
    return body();
  } catch (const InternalError& e) {
    if (!IsOutOfMemory(e)) DieAtEdge(e.what());
    return fallback;
  } catch (...) {
    return fallback;
  }
}

}  // namespace orvak::internal

#endif  // ORVAK_SRC_FUNC_INTERNAL_H_
