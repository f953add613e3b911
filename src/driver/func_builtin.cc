// base64, the SQL function every connection carries.
//
// base64(blob) is the blob's standard base64 text (RFC 4648 alphabet, '='
// padding); base64(text) is the blob the text decodes to. Decoding is
// lenient: blanks around the text and '=' at its end are dropped, CR and LF
// inside are skipped, and decoding stops quietly at any other character
// outside the alphabet. Only NULL gives NULL: an empty blob gives the empty
// text, and a text that decodes to nothing the empty blob. Output goes
// straight into an engine buffer that the engine takes over, so the result is
// never copied again.
#include "driver/func_builtin.h"

#include <array>
#include <cstring>

#include "base/limits.h"
#include "driver/conn_state.h"
#include "driver/user_callback.h"

namespace orvak::internal {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr uint8_t kSkip = 0xfe;  // CR and LF inside the text
constexpr uint8_t kStop = 0xff;  // any other character outside the alphabet

constexpr std::array<uint8_t, 256> DecodeTable() {
  std::array<uint8_t, 256> t{};
  for (auto& v : t) v = kStop;
  for (uint8_t i = 0; i < 64; i++) t[static_cast<uint8_t>(kAlphabet[i])] = i;
  t['\r'] = kSkip;
  t['\n'] = kSkip;
  return t;
}
constexpr std::array<uint8_t, 256> kDecode = DecodeTable();

bool IsBlank(uint8_t ch) {
  return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\v' || ch == '\f' || ch == '\r';
}

void Encode(std::span<const uint8_t> in, uint8_t* out) {
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    const uint32_t v = uint32_t{in[i]} << 16 | uint32_t{in[i + 1]} << 8 | in[i + 2];
    *out++ = kAlphabet[v >> 18];
    *out++ = kAlphabet[(v >> 12) & 63];
    *out++ = kAlphabet[(v >> 6) & 63];
    *out++ = kAlphabet[v & 63];
  }
  const size_t rest = in.size() - i;
  if (rest == 0) return;
  const uint32_t v = uint32_t{in[i]} << 16 | (rest == 2 ? uint32_t{in[i + 1]} << 8 : 0);
  *out++ = kAlphabet[v >> 18];
  *out++ = kAlphabet[(v >> 12) & 63];
  *out++ = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
  *out++ = '=';
}

// Decodes into out, which holds room for the decoded-length bound; returns
// the number of bytes written.
size_t Decode(std::string_view in, uint8_t* out) {
  uint8_t* start = out;
  uint32_t acc = 0;
  int held = 0;  // characters in acc
  for (const char ch : in) {
    const uint8_t v = kDecode[static_cast<uint8_t>(ch)];
    if (v == kSkip) continue;
    if (v == kStop) {
      held = 0;  // only complete groups before the stop count
      break;
    }
    acc = acc << 6 | v;
    if (++held == 4) {
      *out++ = static_cast<uint8_t>(acc >> 16);
      *out++ = static_cast<uint8_t>(acc >> 8);
      *out++ = static_cast<uint8_t>(acc);
      acc = 0;
      held = 0;
    }
  }
  // A final group of two or three characters gives one or two bytes; its
  // leftover low bits are ignored.
  if (held == 2) {
    *out++ = static_cast<uint8_t>(acc >> 4);
  } else if (held == 3) {
    *out++ = static_cast<uint8_t>(acc >> 10);
    *out++ = static_cast<uint8_t>(acc >> 2);
  }
  return static_cast<size_t>(out - start);
}

// A result buffer of n bytes, or 0 when the engine cannot allocate it. An
// empty result still gets a buffer: the engine takes a null one for NULL, and
// empty input must give the empty text or blob.
Ptr_t NewResult(Wrapper& w, uint64_t n) { return w.TryNew(n == 0 ? 1 : n); }

void Base64(Conn& c, Context& ctx, const Value& x) {
  Wrapper& w = *ConnAccess::State(c).wrp;
  const Datatype type = x.Type();
  if (type == Datatype::NULL_) return;
  if (type == Datatype::BLOB) {
    const std::span<const uint8_t> in = x.RawBlob();
    const uint64_t n = (in.size() + 2) / 3 * 4;
    if (n > static_cast<uint64_t>(kMaxLength)) return ctx.ResultError(ErrorCode::TOOBIG);
    const Ptr_t p = NewResult(w, n);
    if (p == 0) return ctx.ResultError(ErrorCode::NOMEM);
    Encode(in, w.memory().Bytes(p, n).data());
    ENGINE(sqlite3_result_text_host)(w.Module(), ctx.handle(), p, static_cast<uint32_t>(n));
    return;
  }
  if (type == Datatype::TEXT) {
    std::string_view in = x.RawText();
    while (!in.empty() && IsBlank(static_cast<uint8_t>(in.front()))) in.remove_prefix(1);
    while (!in.empty() && IsBlank(static_cast<uint8_t>(in.back()))) in.remove_suffix(1);
    while (!in.empty() && in.back() == '=') in.remove_suffix(1);
    const uint64_t m = in.size();
    const uint64_t n = m / 4 * 3 + (m % 4) * 6 / 8;
    if (n > static_cast<uint64_t>(kMaxLength)) return ctx.ResultError(ErrorCode::TOOBIG);
    const Ptr_t p = NewResult(w, n);
    if (p == 0) return ctx.ResultError(ErrorCode::NOMEM);
    const size_t got = Decode(in, w.memory().Bytes(p, n).data());
    ENGINE(sqlite3_result_blob_host)(w.Module(), ctx.handle(), p, static_cast<uint32_t>(got));
    return;
  }
  ctx.ResultError(Error::String("base64: accepts only blob or text"));
}

}  // namespace

Error RegisterBuiltinFunctions(Conn& c) {
  Conn* conn = &c;
  return c.CreateFunction(
      "base64", 1, DETERMINISTIC,
      [conn](Context& ctx, std::span<const Value> args) { Base64(*conn, ctx, args[0]); });
}

}  // namespace orvak::internal
