// The query of a "file:" URI, decoded.
#ifndef ORVAK_SRC_URI_H_
#define ORVAK_SRC_URI_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvak::internal {

// One pair of a URI's query.
struct URIParam {
  std::string key;  // percent-decoded
  // Percent-decoded; none when the pair cannot be read: it holds ";" or a
  // control character, or its value a bad escape.
  std::optional<std::string> value;
  std::string_view pair;  // the pair as written, a view into the URI
};

// The query's pairs in order: the text after the first "?" up to any "#",
// split at "&", each pair at its first "=", keys and values percent-decoded
// with "+" read as a blank. Empty pairs are dropped, and so are pairs whose
// key cannot be read (a bad escape, ";" or a control character in it): they
// name no parameter. A pair whose value cannot be read is kept without a
// value, so that a caller looking for its key can refuse it.
std::vector<URIParam> ParseURIQuery(std::string_view uri);

// Percent-decodes text, "+" as a blank; no value for a bad escape.
std::optional<std::string> QueryUnescape(std::string_view text);

}  // namespace orvak::internal

#endif  // ORVAK_SRC_URI_H_
