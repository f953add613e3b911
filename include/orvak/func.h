// User-defined SQL functions, aggregates, window functions and collations.
//
// Each registration belongs to one connection (see the Conn members
// CreateFunction, CreateAggregateFunction, CreateWindowFunction,
// CreateCollation and CollationNeeded) and lives until it is replaced or
// removed, or the connection closes; the connection then destroys the host
// object it holds.
//
// Every callback runs on the thread that is inside an engine call of its
// connection, during that call, and may call that connection itself (the
// call is inside the same use; see Conn's thread rules). The Context and the
// Values it receives are valid only for the duration of the callback.
//
// Failures are reported through Context::ResultError. A callback that throws
// an exception instead (other than InternalError, which is a programming error
// and ends the process) fails the running call with the exception's text;
// the engine is never left mid-call and the connection stays usable.
#ifndef ORVAK_FUNC_H_
#define ORVAK_FUNC_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>

#include "orvak/context.h"
#include "orvak/error.h"
#include "orvak/value.h"

// What follows is orvak's API: exported from a shared liborvak, whose
// own code is otherwise hidden.
#pragma GCC visibility push(default)

namespace orvak {

class Conn;

// SQLite's function flags, passed to the engine unchanged; combine with |.
enum FunctionFlag : uint32_t {
  FUNCTION_NONE = 0,
  DETERMINISTIC = 0x000000800,
  DIRECTONLY = 0x000080000,
  SUBTYPE = 0x000100000,
  INNOCUOUS = 0x000200000,
  RESULT_SUBTYPE = 0x001000000,
  SELFORDER1 = 0x002000000,
};
constexpr FunctionFlag operator|(FunctionFlag a, FunctionFlag b) {
  return static_cast<FunctionFlag>(static_cast<uint32_t>(a) | static_cast<uint32_t>(b));
}

// A scalar function: the SQL arguments, in order. It reports its result or
// failure through the Context.
using ScalarFunction = std::function<void(Context& ctx, std::span<const Value> args)>;

// One group's computation of an aggregate (for window use, one partition's).
// Step is called for each row of the group, Value for the group's result; in
// window use Value is also asked for the current value of the frame, any
// number of times.
class AggregateFunction {
 public:
  virtual ~AggregateFunction() = default;
  virtual void Step(Context& ctx, std::span<const orvak::Value> args) = 0;
  virtual void Value(Context& ctx) = 0;
};

// An aggregate that can also take a row out of the window frame.
class WindowFunction : public AggregateFunction {
 public:
  virtual void Inverse(Context& ctx, std::span<const orvak::Value> args) = 0;
};

// Optional capability of an AggregateFunction instance, tested when the
// engine is done with the group: Close releases what the instance holds, and
// its error fails the group's final call.
class AggregateCloser {
 public:
  virtual Error Close() = 0;

 protected:
  ~AggregateCloser() = default;
};

// Makes a fresh instance for each group; it must not return null. Also called
// for a group that had no rows, to produce its Value.
using AggregateConstructor = std::function<std::unique_ptr<AggregateFunction>()>;

// Orders two keys: negative, zero or positive when a sorts before, equal to
// or after b. The keys are UTF-8 bytes, not NUL-terminated, viewed in place in
// the engine and valid only during the call. It must not throw: a comparison
// cannot fail, and one that throws anyway compares equal.
using CollatingFunction =
    std::function<int(std::span<const uint8_t> a, std::span<const uint8_t> b)>;

// Called when a statement names a collation the connection lacks; it is
// expected to register it on conn (with CreateCollation). Registering nothing
// leaves the statement failing with "no such collation sequence".
using CollationNeededFunction = std::function<void(Conn& conn, std::string_view name)>;

}  // namespace orvak

#pragma GCC visibility pop

#endif  // ORVAK_FUNC_H_
