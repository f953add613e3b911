// The query of a "file:" URI, decoded.
#ifndef ORVAK_SRC_URI_H_
#define ORVAK_SRC_URI_H_

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvak::internal {

// The query's pairs in order: split at "&", each pair at its first "=", keys
// and values percent-decoded with "+" read as a blank. A pair containing ";"
// or a bad escape is skipped. No value when the URI does not parse (a control
// character, or a bad escape before the query).
std::optional<std::vector<std::pair<std::string, std::string>>> ParseURIQuery(std::string_view uri);

// Percent-decodes text, "+" as a blank; no value for a bad escape.
std::optional<std::string> QueryUnescape(std::string_view text);

}  // namespace orvak::internal

#endif  // ORVAK_SRC_URI_H_
