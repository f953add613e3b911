// Fixed internal-fault texts and the helpers that raise them.
#ifndef ORVAK_SRC_BASE_FAULT_H_
#define ORVAK_SRC_BASE_FAULT_H_

#include <source_location>
#include <string>
#include <string_view>

#include "orvak/error.h"

namespace orvak::internal {

// "sqlite3: assertion failed (file:line)", the text of a broken invariant.
std::string AssertErr(std::source_location where = std::source_location::current());

// Raises an internal fault; never returns.
[[noreturn]] void Fault(std::string_view text);
// Raises exhausted engine memory (OutOfMemoryError); never returns.
[[noreturn]] void FaultOutOfMemory();

// Raises AssertErr() at the caller's location unless cond holds.
inline void Check(bool cond, std::source_location where = std::source_location::current()) {
  if (!cond) [[unlikely]]
    Fault(AssertErr(where));  // only on a programming error
}

}  // namespace orvak::internal

#endif  // ORVAK_SRC_BASE_FAULT_H_
