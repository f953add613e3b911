// UTF-16 and UTF-8 for the C API's *16 functions that the engine does not
// serve itself (file names, its own messages).
#ifndef ORVAK_SRC_CAPI_TEXT_H_
#define ORVAK_SRC_CAPI_TEXT_H_

#include <string>
#include <string_view>

namespace orvak::capi {

// UTF-16 in the machine's order, n bytes or up to its 0 terminator when n is
// negative, as UTF-8; an unpaired surrogate becomes U+FFFD.
std::string Utf16ToUtf8(const char16_t* text, int n);
// UTF-8 as UTF-16; a malformed byte becomes U+FFFD.
std::u16string Utf8ToUtf16(std::string_view text);

}  // namespace orvak::capi

#endif  // ORVAK_SRC_CAPI_TEXT_H_
