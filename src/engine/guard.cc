// DieAtEdge, the end of the process for a fault at the engine's edge. The
// death tests that reach it (func_test.cc, vfs/bridge_test.cc,
// vfs/bridge_exception_test.cc) leave no coverage counts: it aborts.
#include "engine/guard.h"

#include <cstdio>
#include <cstdlib>

namespace orvak::internal {

void DieAtEdge(const char* what) noexcept {
  std::fprintf(stderr, "orvak: fatal error in an engine callback: %s\n", what);
  std::abort();
}

}  // namespace orvak::internal
