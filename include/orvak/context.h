// The result side of a user function call.
//
// A Context is handed to every ScalarFunction, and to Step, Value and Inverse
// of aggregate and window functions (see func.h). It names the engine's
// record of the running call and is valid only during the callback that
// received it; keep no copy beyond it.
//
// A call that sets no result yields SQL NULL. Each setter replaces the result
// of an earlier one; ResultError makes the call fail, and the engine then
// fails the running statement with that code and message.
//
//   conn->CreateFunction("twice", 1, DETERMINISTIC,
//       [](Context& ctx, std::span<const Value> args) {
//         if (args[0].Type() != Datatype::INTEGER)
//           return ctx.ResultError(Error::String("twice: not an integer"));
//         ctx.ResultInt64(2 * args[0].Int64());
//       });
#ifndef ORVAK_CONTEXT_H_
#define ORVAK_CONTEXT_H_

#include <cstdint>
#include <span>
#include <string_view>

#include "orvak/error.h"

// What follows is orvak's API: exported from a shared liborvak, whose
// own code is otherwise hidden.
#pragma GCC visibility push(default)

namespace orvak {

class Conn;
class Value;
namespace internal {
struct ContextAccess;
}  // namespace internal

class Context {
 public:
  // Makes the call fail with err:
  //  - an error that is or wraps NOMEM fails with the engine's
  //    out-of-memory code (the statement then raises InternalError "sqlite3:
  //    out of memory"), one that is or wraps TOOBIG with "string or blob too
  //    big";
  //  - any other error fails with its message (the text of an error that is
  //    not an engine record) and its result code, ERROR when it has none;
  //    an error without a message (a bare code such as ERROR) fails with the
  //    code's own text, and an empty error as a bare ERROR.
  void ResultError(const Error& err) const;

  void ResultNull() const;
  void ResultInt64(int64_t v) const;
  void ResultInt(int v) const { ResultInt64(v); }
  void ResultFloat(double v) const;
  // Copies the bytes into the engine; empty text is '' and an empty blob is
  // x'', neither is NULL. Longer than 1000000000 bytes fails with TOOBIG.
  void ResultText(std::string_view text) const;
  void ResultBlob(std::span<const uint8_t> blob) const;
  // A blob of n zero bytes, made by the engine without a host buffer.
  void ResultZeroBlob(int64_t n) const;
  // A copy of v, which may be one of this call's arguments (type and subtype
  // included).
  void ResultValue(const Value& v) const;

  Conn& conn() const { return *c_; }
  uint32_t handle() const { return handle_; }

 private:
  // The driver makes the context of each call it runs.
  friend struct internal::ContextAccess;
  // handle is the engine address of its function-call context.
  Context(Conn* c, uint32_t handle) : c_(c), handle_(handle) {}

  Conn* c_;
  uint32_t handle_;
};

}  // namespace orvak

#pragma GCC visibility pop

#endif  // ORVAK_CONTEXT_H_
