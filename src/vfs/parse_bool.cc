// ParseBool, the public reader of booleans in URI parameters and VFS
// pragmas (orvak/vfs/vfs.h); the bridge (psow) and the checksum wrapper
// (checksum_verification) use it too.
#include <optional>
#include <string>
#include <string_view>

#include "orvak/vfs/vfs.h"

namespace orvak::vfs {

// Only the first byte counts for digits, so "10" and "1x" are true; the
// words are compared ignoring ASCII case.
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

}  // namespace orvak::vfs
