// Results of user function calls. Text and blob results are copied once,
// straight into a buffer on the engine heap whose ownership passes to the
// engine; messages for ResultError go through the connection's arena, which
// the engine copies at once.
//
// A number or NULL result whose value cell holds nothing to release is set
// here as SQLite's setter would set it (the number and the flags, nothing
// else), without calling into the engine; a cell that holds something to
// release, and every other result, is the engine's to set.
#include "orvak/context.h"

#include <cmath>
#include <cstring>

#include "base/limits.h"
#include "driver/conn_state.h"
#include "engine/sqlite_abi.h"
#include "orvak/value.h"

namespace orvak {

using internal::ConnAccess;
using internal::ConnState;
using internal::ModuleOf;
using internal::Ptr_t;

namespace {

// The record of the value the result of call ctx goes to, when setting a
// number or NULL there releases nothing; else null.
uint8_t* PlainOut(Conn& c, uint32_t ctx) {
  internal::Memory& m = ConnAccess::State(c).wrp->memory();
  uint32_t out;
  std::memcpy(&out, m.Bytes(ctx + ORVAK_CONTEXT_OUT, 4).data(), 4);
  uint8_t* p = m.Bytes(out, ORVAK_MEM_READ_SIZE).data();
  uint16_t flags;
  std::memcpy(&flags, p + ORVAK_MEM_FLAGS, 2);
  return (flags & (ORVAK_MEM_AGG | ORVAK_MEM_DYN)) == 0 ? p : nullptr;
}

void SetFlags(uint8_t* p, uint16_t flags) { std::memcpy(p + ORVAK_MEM_FLAGS, &flags, 2); }

// Hands bytes to the engine as the result. An empty one still needs a
// buffer: address 0 would make the result NULL.
void ResultBytes(const Context& ctx, const void* data, size_t n, bool text) {
  if (n > static_cast<size_t>(internal::kMaxLength)) {
    ENGINE(sqlite3_result_error_toobig)(ModuleOf(ctx.conn()), ctx.handle());
    return;
  }
  internal::Wrapper& w = *ConnAccess::State(ctx.conn()).wrp;
  const Ptr_t p = w.TryNew(n == 0 ? 1 : n);
  if (p == 0) {
    ENGINE(sqlite3_result_error_nomem)(w.Module(), ctx.handle());
    return;
  }
  if (n != 0) std::memcpy(w.memory().Bytes(p, n).data(), data, n);
  if (text)
    ENGINE(sqlite3_result_text_host)(w.Module(), ctx.handle(), p, static_cast<uint32_t>(n));
  else
    ENGINE(sqlite3_result_blob_host)(w.Module(), ctx.handle(), p, static_cast<uint32_t>(n));
}

}  // namespace

void Context::ResultError(const Error& err) const {
  Z_engine_instance_t* m = ModuleOf(*c_);
  if (err.Is(ErrorCode::NOMEM)) {
    ENGINE(sqlite3_result_error_nomem)(m, handle_);
    return;
  }
  if (err.Is(ErrorCode::TOOBIG)) {
    ENGINE(sqlite3_result_error_toobig)(m, handle_);
    return;
  }
  auto [msg, code] = internal::errorCode(err, ErrorCode::ERROR);
  // A failure is reported even without a code or a message: the engine
  // would take a bare ERROR for no failure at all, so a message is always
  // set, the code's own text when the error has none.
  if (code == 0) code = static_cast<Res_t>(ErrorCode::ERROR);
  if (msg.empty()) msg = WithoutErrorPrefix(ErrorCodeString(code));
  ConnState& s = ConnAccess::State(*c_);
  auto mark = s.arena.Take();
  const Ptr_t text = s.arena.String(msg);
  ENGINE(sqlite3_result_error)(m, handle_, text, static_cast<uint32_t>(msg.size()));
  if (code != static_cast<Res_t>(ErrorCode::ERROR))
    ENGINE(sqlite3_result_error_code)(m, handle_, static_cast<uint32_t>(code));
}

void Context::ResultNull() const {
  if (uint8_t* p = PlainOut(*c_, handle_)) return SetFlags(p, ORVAK_MEM_NULL);
  ENGINE(sqlite3_result_null)(ModuleOf(*c_), handle_);
}

void Context::ResultInt64(int64_t v) const {
  if (uint8_t* p = PlainOut(*c_, handle_)) {
    std::memcpy(p + ORVAK_MEM_U, &v, sizeof v);
    return SetFlags(p, ORVAK_MEM_INT);
  }
  ENGINE(sqlite3_result_int64)(ModuleOf(*c_), handle_, static_cast<uint64_t>(v));
}

void Context::ResultFloat(double v) const {
  if (uint8_t* p = PlainOut(*c_, handle_)) {
    // SQLite keeps no NaN: the result is then NULL.
    if (std::isnan(v)) return SetFlags(p, ORVAK_MEM_NULL);
    std::memcpy(p + ORVAK_MEM_U, &v, sizeof v);
    return SetFlags(p, ORVAK_MEM_REAL);
  }
  ENGINE(sqlite3_result_double)(ModuleOf(*c_), handle_, v);
}

void Context::ResultText(std::string_view text) const {
  ResultBytes(*this, text.data(), text.size(), true);
}

void Context::ResultBlob(std::span<const uint8_t> blob) const {
  ResultBytes(*this, blob.data(), blob.size(), false);
}

void Context::ResultZeroBlob(int64_t n) const {
  // Sets TOOBIG itself past the engine's length limit.
  (void)ENGINE(sqlite3_result_zeroblob64)(ModuleOf(*c_), handle_,
                                          static_cast<uint64_t>(n < 0 ? 0 : n));
}

void Context::ResultValue(const Value& v) const {
  if (v.handle() == 0) {
    ResultNull();
    return;
  }
  ENGINE(sqlite3_result_value)(ModuleOf(*c_), handle_, v.handle());
}

}  // namespace orvak
