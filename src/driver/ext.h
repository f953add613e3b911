// Process-wide state read when a connection opens: the extension registry
// and the default logger.
#ifndef ORVAK_SRC_DRIVER_EXT_H_
#define ORVAK_SRC_DRIVER_EXT_H_

#include "orvak/conn.h"

namespace orvak::internal {

// Registers the built-in functions, then runs every registered initialiser
// in order; the first error stops the walk and is the open's error.
Error initExtensions(Conn& c);

LogFunction DefaultLogger();

}  // namespace orvak::internal

#endif  // ORVAK_SRC_DRIVER_EXT_H_
