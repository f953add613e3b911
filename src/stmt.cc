// Prepared statements: stepping, resetting, closing and binding. Each
// operation is one engine call plus the connection's error mapping.
#include "orvak/stmt.h"

#include <algorithm>

#include "conn_state.h"

namespace orvak {

using internal::ConnAccess;
using internal::ConnState;

namespace {
// In bytes; it also keeps the length well inside the u32 that BindText passes on.
constexpr int64_t kMaxText = 1000000000;
}

Stmt::~Stmt() { (void)Close(); }

// True means a row is ready (100). False means either the end of the rows (101), which clears
// err_, or a failure, which sets it, so callers must look at err_ to tell them apart. An ended
// interrupt is reported even before a closed handle.
bool Stmt::Step() {
  ConnState& s = ConnAccess::State(*c_);
  if (s.interrupt.Ended()) {
    err_ = ErrorCode::INTERRUPT;
    return false;
  }
  if (handle_ == 0) {
    err_ = ErrorCode::MISUSE;
    return false;
  }
  const Res_t rc = ENGINE(sqlite3_step)(s.wrp->Module(), handle_);
  if (rc == 100) {
    err_ = {};
    return true;
  }
  err_ = rc == 101 ? Error() : internal::ErrorOf(*c_, rc);
  return false;
}

Error Stmt::Reset() {
  if (handle_ == 0) return ErrorCode::MISUSE;
  const Res_t rc = ENGINE(sqlite3_reset)(ConnAccess::State(*c_).wrp->Module(), handle_);
  // sqlite3_reset returns the last step's failure again, so the caller still gets it from rc
  // although err_ is cleared.
  err_ = {};
  return internal::ErrorOf(*c_, rc);
}

Error Stmt::Close() {
  if (handle_ == 0) return {};
  ConnState& s = ConnAccess::State(*c_);
  const Res_t rc = ENGINE(sqlite3_finalize)(s.wrp->Module(), handle_);
  // Swap-remove: order of the remaining statements is not kept.
  auto it = std::find(s.stmts.begin(), s.stmts.end(), this);
  if (it != s.stmts.end()) {
    *it = s.stmts.back();
    s.stmts.pop_back();
  }
  // Cleared whatever rc says, because sqlite3_finalize destroys the statement even when it returns
  // an error; a second Close, such as the destructor's, then does nothing.
  handle_ = 0;
  return internal::ErrorOf(*c_, rc);
}

Error Stmt::BindInt64(int index, int64_t value) {
  if (handle_ == 0) return ErrorCode::MISUSE;
  // The cast keeps the bits: -1 travels as 2^64 - 1.
  const Res_t rc = ENGINE(sqlite3_bind_int64)(ConnAccess::State(*c_).wrp->Module(), handle_,
                                              static_cast<u32>(index), static_cast<u64>(value));
  return internal::ErrorOf(*c_, rc);
}

Error Stmt::BindText(int index, std::string_view text) {
  // Checked before anything is copied into the engine.
  if (static_cast<int64_t>(text.size()) > kMaxText) return ErrorCode::TOOBIG;
  if (handle_ == 0) return ErrorCode::MISUSE;
  internal::Wrapper& w = *ConnAccess::State(*c_).wrp;
  const internal::Ptr_t copy = w.NewString(text);  // the engine owns it from here on
  const Res_t rc = ENGINE(sqlite3_bind_text_host)(w.Module(), handle_, static_cast<u32>(index),
                                                  copy, static_cast<u32>(text.size()));
  return internal::ErrorOf(*c_, rc);
}

}  // namespace orvak
