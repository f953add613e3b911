// Readers of small texts from URI parameters and pragmas.
#ifndef ORVAK_INTERNAL_UTIL_PARSE_H_
#define ORVAK_INTERNAL_UTIL_PARSE_H_

#include <optional>
#include <string_view>

namespace orvak::internal {

// A boolean: a first byte '0' is false and '1' to '9' true (only that byte
// counts, so "10" and "1x" are true); otherwise, ignoring ASCII case, the
// whole text "true", "yes", "on", "false", "no" or "off". No value for
// anything else, the empty text included.
std::optional<bool> ParseBool(std::string_view text);

}  // namespace orvak::internal

#endif  // ORVAK_INTERNAL_UTIL_PARSE_H_
