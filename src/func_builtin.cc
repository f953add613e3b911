#include "func_builtin.h"

namespace orvak::internal {

// base64 arrives with user functions; until then a connection carries only
// the engine's own functions.
Error RegisterBuiltinFunctions(Conn&) { return {}; }

}  // namespace orvak::internal
