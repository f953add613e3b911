#include "vfs/parse_bool.h"

#include <string>

#include "orvak/vfs/vfs.h"

namespace orvak::internal {

std::optional<bool> ParseBool(std::string_view text) {
  if (text.empty()) return std::nullopt;
  if (text[0] == '0') return false;
  if (text[0] >= '1' && text[0] <= '9') return true;
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower == "true" || lower == "yes" || lower == "on") return true;
  if (lower == "false" || lower == "no" || lower == "off") return false;
  return std::nullopt;
}

}  // namespace orvak::internal

namespace orvak::vfs {

std::optional<bool> ParseBool(std::string_view text) { return orvak::internal::ParseBool(text); }

}  // namespace orvak::vfs
