// The raisers of internal faults (fault.h).
#include "base/fault.h"

namespace orvak::internal {

// An empty file name leaves out the whole parenthesis, line number included.
std::string AssertErr(std::source_location where) {
  std::string text = "sqlite3: assertion failed";
  if (where.file_name() != nullptr && where.file_name()[0] != '\0') {
    text.append(" (").append(where.file_name()).append(":");
    text.append(std::to_string(where.line())).append(")");
  }
  return text;
}

// The text is copied into the exception, so the view need not outlive the throw.
void Fault(std::string_view text) { throw InternalError(std::string(text)); }

void FaultOutOfMemory() { throw OutOfMemoryError(); }

}  // namespace orvak::internal
