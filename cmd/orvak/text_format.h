// Format("a {} b {}", x, y): each "{}" replaced by the next argument as
// text. g++ 12 has no <format>; the shell needs only this much of it.
#ifndef ORVAK_CMD_ORVAK_TEXT_FORMAT_H_
#define ORVAK_CMD_ORVAK_TEXT_FORMAT_H_

#include <concepts>
#include <string>
#include <string_view>

namespace orvak::shell {

namespace internal {
inline std::string Text(std::string_view s) { return std::string(s); }
inline std::string Text(const char* s) { return s; }
inline std::string Text(const std::string& s) { return s; }
template <std::integral T>
std::string Text(T v) {
  return std::to_string(v);
}

inline void FormatInto(std::string& out, std::string_view fmt) { out += fmt; }

template <typename T, typename... Rest>
void FormatInto(std::string& out, std::string_view fmt, const T& first, const Rest&... rest) {
  const size_t at = fmt.find("{}");
  if (at == std::string_view::npos) {  // more arguments than {}: the caller's mistake
    out += fmt;
    return;
  }
  out += fmt.substr(0, at);
  out += Text(first);
  FormatInto(out, fmt.substr(at + 2), rest...);
}
}  // namespace internal

template <typename... Args>
std::string Format(std::string_view fmt, const Args&... args) {
  std::string out;
  internal::FormatInto(out, fmt, args...);
  return out;
}

}  // namespace orvak::shell

#endif  // ORVAK_CMD_ORVAK_TEXT_FORMAT_H_
