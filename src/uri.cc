// Decoding of the query of a "file:" URI (uri.h).
#include "uri.h"

namespace orvak::internal {
namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Whether a key or value as written may be decoded: ";" (which some readers
// take for a separator) and control characters make a pair ambiguous.
bool Readable(std::string_view text) {
  // The cast keeps bytes from 0x80 up, as in UTF-8 text, from turning negative where char is
  // signed and being taken for control characters.
  for (const char c : text)
    if (c == ';' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  return true;
}

}  // namespace

std::optional<std::string> QueryUnescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      // Both digits must be there: "%4" at the end of the text is a bad escape.
      if (i + 2 >= text.size()) return std::nullopt;
      const int hi = HexDigit(text[i + 1]), lo = HexDigit(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // For "%2F" this is 2 * 16 + 15 = 47, a slash.
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::vector<URIParam> ParseURIQuery(std::string_view uri) {
  std::vector<URIParam> params;
  const size_t q = uri.find('?');
  if (q == std::string_view::npos) return params;
  std::string_view query = uri.substr(q + 1);
  // Without a "#", find gives npos and substr keeps the whole query.
  query = query.substr(0, query.find('#'));
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    const std::string_view raw_key = pair.substr(0, eq);
    const std::string_view raw_value =
        eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    // The test is on the text as written, so "%3B" passes and decodes to ";" while a bare ";" is
    // refused.
    std::optional<std::string> key = Readable(raw_key) ? QueryUnescape(raw_key) : std::nullopt;
    if (!key) continue;
    // For "file:x?a=1&&b=%zz#f" this stores a with "1" and b without a value; pair stays a view,
    // so uri's text has to outlive the result.
    params.push_back(
        {std::move(*key), Readable(raw_value) ? QueryUnescape(raw_value) : std::nullopt, pair});
  }
  return params;
}

}  // namespace orvak::internal
