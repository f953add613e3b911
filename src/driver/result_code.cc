// errorCode (result_code.h).
#include "driver/result_code.h"

namespace orvak::internal {

std::pair<std::string, Res_t> errorCode(const Error& err, ErrorCode def) {
  if (!err) return {"", 0};
  if (err.kind() == Error::Kind::kRecord) return {std::string(err.msg()), err.code()};
  if (err.kind() == Error::Kind::kCode || err.kind() == Error::Kind::kExtendedCode)
    return {"", err.code()};
  // The search reaches wrapped codes: an IOERR_READ inside another error gives 266, while a plain
  // string has none and takes def.
  auto code = err.As<ExtendedErrorCode>();
  return {err.Text(), code ? static_cast<Res_t>(*code) : static_cast<Res_t>(def)};
}

}  // namespace orvak::internal
