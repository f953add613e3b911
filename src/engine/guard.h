// The one exception policy of the engine's edge. Nothing may unwind through
// the engine's frames, so every engine callback runs its body inside AtEdge,
// and every piece of user code a callback runs (a function, a hook, a
// virtual-table method, an operation of a VFS or of its files) inside
// GuardUser:
//  - exhausted engine memory inside user code (a statement the callback
//    ran, say) becomes the engine's out-of-memory code, which the statement
//    running the callback then raises once;
//  - any other InternalError is a programming error and ends the process
//    where it is caught, with its text on standard error;
//  - any other exception from user code becomes an error value with its
//    text ("sqlite3: unknown exception in " and what, for one that is not a
//    std::exception), which the callback reports to the engine;
//  - any other exception that reaches AtEdge came from host code, and ends
//    the process like an InternalError.
#ifndef ORVAK_SRC_ENGINE_GUARD_H_
#define ORVAK_SRC_ENGINE_GUARD_H_

#include <exception>
#include <string>
#include <string_view>
#include <type_traits>

#include "orvak/error.h"

namespace orvak::internal {

// Writes what to standard error, as "orvak: fatal error in an engine
// callback: " what, and aborts.
[[noreturn]] void DieAtEdge(const char* what) noexcept;

template <typename F>
auto AtEdge(F&& body) noexcept -> decltype(body()) {
  try {
    return body();
  } catch (const std::exception& e) {  // a fault of ours: death tests only
    DieAtEdge(e.what());
  } catch (...) {  // never: host code throws InternalError alone
    DieAtEdge("unknown exception");
  }
}

// Runs user code: its Error (body returns an Error or nothing), or the error
// its exception becomes.
template <typename F>
Error GuardUser(std::string_view what, F&& body) noexcept {
  try {
    if constexpr (std::is_void_v<decltype(body())>) {
      body();
      return Error();
    } else {
      return body();
    }
  } catch (const OutOfMemoryError&) {
    return ErrorCode::NOMEM;
  } catch (const InternalError& e) {
    DieAtEdge(e.what());
  } catch (const std::exception& e) {
    return Error::String(e.what());
  } catch (...) {
    return Error::String("sqlite3: unknown exception in " + std::string(what));
  }
}

}  // namespace orvak::internal

#endif  // ORVAK_SRC_ENGINE_GUARD_H_
