// The SQL functions that every connection carries.
#ifndef ORVAK_SRC_DRIVER_FUNC_BUILTIN_H_
#define ORVAK_SRC_DRIVER_FUNC_BUILTIN_H_

#include "orvak/conn.h"

namespace orvak::internal {

Error RegisterBuiltinFunctions(Conn& c);

}  // namespace orvak::internal

#endif  // ORVAK_SRC_DRIVER_FUNC_BUILTIN_H_
