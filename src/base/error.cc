// Error values: construction, texts, matching and unwrapping.
#include "orvak/error.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

namespace orvak {

// Constant once an Error holds it and shared by the copies of that Error, so its address can serve
// as the error's identity in Is(const Error&).
struct Error::Rep {
  Error sys;        // kRecord: the system error; kWrapped, kSysError: the cause
  std::string msg;  // kRecord: the engine's message; kText, kWrapped, kSystem: the text
  std::string sql;
  int errnum = 0;
  std::vector<Error> members;  // kJoined
};

Error::Error(Kind kind, std::shared_ptr<const Rep> rep) : kind_(kind), rep_(std::move(rep)) {}

// Each call makes a new Rep, so two errors with the same text do not match each other.
Error Error::String(std::string text) {
  auto rep = std::make_shared<Rep>();
  rep->msg = std::move(text);
  return Error(Kind::kText, std::move(rep));
}

// The code is kept whole, extended bits included; Is and As mask it to the width they need. An
// empty sys is allowed and adds nothing to the text.
Error Error::Record(Error sys, std::string msg, std::string sql, Res_t code) {
  auto rep = std::make_shared<Rep>();
  rep->sys = std::move(sys);
  rep->msg = std::move(msg);
  rep->sql = std::move(sql);
  Error e(Kind::kRecord, std::move(rep));
  e.code_ = static_cast<uint32_t>(code);
  return e;
}

// The text is stored as given and Text() does not append the cause's, so a caller who wants both
// puts them both into text.
Error Error::Wrap(std::string text, Error cause) {
  auto rep = std::make_shared<Rep>();
  rep->msg = std::move(text);
  rep->sys = std::move(cause);
  return Error(Kind::kWrapped, std::move(rep));
}

Error Error::System(int errnum, std::string_view op) {
  auto rep = std::make_shared<Rep>();
  char buf[256];
  // The returned pointer may be to a fixed string rather than to buf, so only the pointer is used.
  const char* text = strerror_r(errnum, buf, sizeof buf);  // GNU: returns the text
  rep->msg = op.empty() ? std::string(text) : std::string(op) + ": " + text;
  rep->errnum = errnum;
  return Error(Kind::kSystem, std::move(rep));
}

// Has no Rep, so two such errors with equal codes match by value.
Error Error::VfsCode(uint32_t code) {
  Error e;
  e.kind_ = Kind::kVfsCode;
  e.code_ = code;
  return e;
}

// Pairs two views of one failure: code is what the engine gets, while Text() and Unwrap() give the
// system error.
Error Error::SysError(Error sys, uint32_t code) {
  auto rep = std::make_shared<Rep>();
  rep->sys = std::move(sys);
  Error e(Kind::kSysError, std::move(rep));
  e.code_ = code;
  return e;
}

// One static value, so the copies returned share a Rep and match each other by identity.
Error Error::EndOfFile() {
  static const Error eof(Kind::kEndOfFile, std::make_shared<Rep>(Rep{{}, "EOF", {}, 0, {}}));
  return eof;
}

// Empty errors are dropped, and a single remaining one is returned itself, keeping its kind and
// identity. A kJoined error therefore has at least two members, none of them empty.
Error Error::Join(std::initializer_list<Error> errs) {
  auto rep = std::make_shared<Rep>();
  for (const Error& e : errs)
    if (e) rep->members.push_back(e);
  if (rep->members.empty()) return {};
  if (rep->members.size() == 1) return rep->members[0];
  return Error(Kind::kJoined, std::move(rep));
}

std::string Error::Text() const {
  switch (kind_) {
    case Kind::kNone:
      return {};
    case Kind::kCode:
    case Kind::kExtendedCode:
    case Kind::kVfsCode:
      return std::string(ErrorCodeString(code_));
    case Kind::kText:
    case Kind::kWrapped:
    case Kind::kSystem:
    case Kind::kEndOfFile:
      return rep_->msg;
    case Kind::kSysError:
      return rep_->sys.Text();
    case Kind::kJoined: {
      std::string text;
      for (const Error& e : rep_->members) {
        if (!text.empty()) text.push_back('\n');
        text.append(e.Text());
      }
      return text;
    }
    // The parts run from general to specific, and empty ones leave no stray colon: "sqlite3: disk
    // I/O error: near "x": write: No space left on device".
    case Kind::kRecord: {
      std::string text(ErrorCodeString(static_cast<int32_t>(code_)));
      if (!rep_->msg.empty()) text.append(": ").append(rep_->msg);
      if (rep_->sys) text.append(": ").append(rep_->sys.Text());
      return text;
    }
  }
  return {};  // never: the switch names every kind
}

// Tries the engine's message first, then the text of the code, then the error's own text. A record
// with code 266 and no message gives "disk I/O error" and leaves its system error out. A wrapped
// error has code() 0, so its own text is used, not its cause's.
std::string ErrorMessage(const Error& err) {
  if (err.kind() == Error::Kind::kRecord && !err.msg().empty()) return std::string(err.msg());
  if (err.ok() || err.code() != 0)
    return std::string(WithoutErrorPrefix(ErrorCodeString(err.code())));
  return std::string(WithoutErrorPrefix(err.Text()));
}

// A joined error has no single cause and gives an empty error here, which is why the loops in Is
// and As handle kJoined before they unwrap.
Error Error::Unwrap() const {
  if (kind_ == Kind::kRecord || kind_ == Kind::kWrapped || kind_ == Kind::kSysError)
    return rep_->sys;
  return {};
}

// The code this error itself offers to a slot of the given width, without
// looking down the chain.
namespace {

// Kinds that carry a whole result code, primary and extended at once: the
// engine's report, and the VFS codes and SysErrors that stand for the code
// the engine is given.
bool WholeCode(Error::Kind kind) {
  return kind == Error::Kind::kExtendedCode || kind == Error::Kind::kRecord ||
         kind == Error::Kind::kVfsCode || kind == Error::Kind::kSysError;
}

}  // namespace

// For 2067 (0x813) a width of 8 gives 19 and a width of 16 gives 2067. A bare kCode is returned at
// either width, so extraction as an extended code succeeds where Is(ExtendedErrorCode) does not
// match.
std::optional<uint16_t> Error::CodeOfWidth(int bits) const {
  if (kind_ == Kind::kCode) return static_cast<uint16_t>(code_);
  if (WholeCode(kind_)) return static_cast<uint16_t>(code_ & (bits == 8 ? 0xff : 0xffff));
  return std::nullopt;
}

bool Error::Is(ErrorCode target) const {
  for (Error e = *this; e; e = e.Unwrap()) {
    // The chain ends at a joined error, so the answer of its members, each searched down its own
    // chain, is final.
    if (e.kind_ == Kind::kJoined)
      return std::ranges::any_of(e.rep_->members, [&](const Error& m) { return m.Is(target); });
    const bool coded = e.kind_ == Kind::kCode || WholeCode(e.kind_);
    if (coded && (e.code_ & 0xff) == static_cast<uint32_t>(target)) return true;
  }
  return false;
}

// A bare kCode is passed over, even when its number equals the target.
bool Error::Is(ExtendedErrorCode target) const {
  for (Error e = *this; e; e = e.Unwrap()) {
    if (e.kind_ == Kind::kJoined)
      return std::ranges::any_of(e.rep_->members, [&](const Error& m) { return m.Is(target); });
    if (WholeCode(e.kind_) && (e.code_ & 0xffff) == static_cast<uint32_t>(target)) return true;
  }
  return false;
}

bool Error::Is(vfs::ErrorCode target) const {
  const auto code = static_cast<uint32_t>(target);
  // A value that fits in one byte is a primary code and matches by the low byte, so IOERR also
  // matches an error holding IOERR_DATA. Larger values must match in all 16 bits.
  if (code <= 0xff) return Is(static_cast<ErrorCode>(code));
  return Is(static_cast<ExtendedErrorCode>(code & 0xffff));
}

bool Error::Is(const Error& target) const {
  // An empty target matches only an empty error; the loop below would never find it, as it stops
  // at the end of the chain.
  if (!target) return ok();
  for (Error e = *this; e; e = e.Unwrap()) {
    if (e.kind_ == Kind::kJoined)
      return std::ranges::any_of(e.rep_->members, [&](const Error& m) { return m.Is(target); });
    if (e.kind_ != target.kind_) continue;
    // Errors with a Rep match only when they share it; equal text or an equal code is not enough.
    if (e.rep_ && e.rep_ == target.rep_) return true;
    if (!e.rep_ && !target.rep_ && e.code_ == target.code_) return true;
  }
  return false;
}

// Returns the first code met going down the chain. In a joined error the members are tried in
// order, each to the end of its chain, before the next.
template <>
std::optional<ErrorCode> Error::As<ErrorCode>() const {
  for (Error e = *this; e; e = e.Unwrap()) {
    if (e.kind_ == Kind::kJoined) {
      for (const Error& m : e.rep_->members)
        if (auto c = m.As<ErrorCode>()) return c;
      return std::nullopt;
    }
    if (auto c = e.CodeOfWidth(8)) return static_cast<ErrorCode>(*c);
  }
  return std::nullopt;
}

template <>
std::optional<ExtendedErrorCode> Error::As<ExtendedErrorCode>() const {
  for (Error e = *this; e; e = e.Unwrap()) {
    if (e.kind_ == Kind::kJoined) {
      for (const Error& m : e.rep_->members)
        if (auto c = m.As<ExtendedErrorCode>()) return c;
      return std::nullopt;
    }
    if (auto c = e.CodeOfWidth(16)) return static_cast<ExtendedErrorCode>(*c);
  }
  return std::nullopt;
}

// The reference points into the shared Rep for a record and to a static empty error otherwise, so
// it must not outlive the last copy of the record.
const Error& Error::sys() const {
  static const Error none;
  return kind_ == Kind::kRecord ? rep_->sys : none;
}

// The view points into the Rep and is valid only while some copy of this error lives.
std::string_view Error::msg() const {
  return kind_ == Kind::kRecord ? std::string_view(rep_->msg) : std::string_view();
}

std::string_view Error::sql() const {
  return kind_ == Kind::kRecord ? std::string_view(rep_->sql) : std::string_view();
}

// Gives this error's own code without following the chain: 0 for a wrapped error, even if its
// cause has one. Use As to search further down.
Res_t Error::code() const {
  const bool coded = kind_ == Kind::kCode || kind_ == Kind::kExtendedCode ||
                     kind_ == Kind::kVfsCode || kind_ == Kind::kRecord || kind_ == Kind::kSysError;
  return coded ? static_cast<Res_t>(code_) : 0;
}

// A SysError gives 0 here; unwrap it first to reach the system error's number.
int Error::errnum() const { return kind_ == Kind::kSystem ? rep_->errnum : 0; }

}  // namespace orvak
