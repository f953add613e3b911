// errorCode: how the callbacks that run user code (functions, hooks,
// virtual tables) turn a host error into an engine result code.
//
// The VFS bridge has a rule of its own (vfsErrorCode in vfs/bridge.h): its
// type tests are exact, so a code wrapped inside another error takes the
// operation's default there, and it also records the system error.
#ifndef ORVAK_SRC_DRIVER_RESULT_CODE_H_
#define ORVAK_SRC_DRIVER_RESULT_CODE_H_

#include <string>
#include <utility>

#include "orvak/error.h"

namespace orvak::internal {

// (message, code): ("", 0) for no error; a record's message and code; a bare
// code of either width with no message; any other error's text with the
// ExtendedErrorCode it yields by extraction, else def.
std::pair<std::string, Res_t> errorCode(const Error& err, ErrorCode def);

}  // namespace orvak::internal

#endif  // ORVAK_SRC_DRIVER_RESULT_CODE_H_
