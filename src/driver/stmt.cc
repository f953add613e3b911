// Prepared statements: stepping, resetting, closing and binding (the column
// reads are in stmt_row.cc). Each operation is one engine call plus the
// connection's error mapping; every one checks first that the statement is
// still open, because a closed statement may have outlived its connection,
// and then holds the connection for its thread (InUse).
//
// Text and blobs go to the engine as copies: small ones on the arena, which
// the engine copies again into the parameter (SQLITE_TRANSIENT); large ones
// on the engine heap, owned by the engine from the bind on
// (sqlite3_bind_text_host and sqlite3_bind_blob_host free them even when
// binding fails).
#include "orvak/stmt.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>

#include "base/fault.h"
#include "base/limits.h"
#include "driver/bind_copy.h"
#include "driver/conn_state.h"
#include "driver/stmt_state.h"
#include "engine/sqlite_abi.h"

namespace orvak {

static_assert(Stmt::kMaxLength == internal::kMaxLength);

using internal::ConnAccess;
using internal::ConnState;
using internal::CopyText;
using internal::kSmallBindCopy;
using internal::kSqliteTransient;
using internal::ModuleOf;
using internal::Ptr_t;
using internal::StmtState;

namespace {

// RANGE as the engine reports it: a bare code of extended width.
constexpr ExtendedErrorCode kRange = static_cast<ExtendedErrorCode>(ErrorCode::RANGE);

inline internal::Wrapper& WrapperOf(Conn* c) { return *ConnAccess::State(*c).wrp; }

// The connection's error for a failed call, out of line: the error's
// arguments, built on the stack, would otherwise cost every call a frame.
[[gnu::noinline, gnu::cold]] Error Failed(Conn* c, Res_t rc) { return internal::ErrorOf(*c, rc); }

// The connection's error for rc; the common success needs no call.
inline Error Check(Conn* c, Res_t rc) {
  if (rc == 0) [[likely]]
    return {};
  return Failed(c, rc);
}

// Check for a call of st, whose connection is read only when it failed.
[[gnu::noinline, gnu::cold]] Error Failed(const StmtState& st, Res_t rc) {
  return internal::ErrorOf(*st.conn, rc);
}
inline Error Check(const StmtState& st, Res_t rc) {
  if (rc == 0) [[likely]]
    return {};
  return Failed(st, rc);
}

// A statement's error for a failed run or reset (ReportedErrorOf).
[[gnu::noinline, gnu::cold]] Error RunFailed(const StmtState& st, Res_t rc) {
  return internal::ReportedErrorOf(*st.conn, rc, st.sql);
}

// Sets the error of a Step that returns no row without a result of the
// engine's; out of line, as replacing an error is a call of its own.
[[gnu::noinline, gnu::cold]] bool StepRefused(StmtState& st, const Error& err) {
  st.err = err;
  return false;
}

[[gnu::noinline, gnu::cold]] void ClearError(StmtState& st) { st.err = {}; }

// The error of a Step the engine failed.
[[gnu::noinline, gnu::cold]] void StepFailed(StmtState& st, internal::Wrapper& w, Res_t rc) {
  st.err = internal::ReportedErrorOf(*st.conn, rc, st.sql);
  // Out of memory is raised here, by the call that ran out, and only here:
  // Reset and Close report it as NOMEM. A statement nested too deeply for
  // the engine's stack fails as such.
  if (internal::IsOutOfMemoryCode(rc)) [[unlikely]] {
    if (!internal::FailedForStack(w)) internal::FaultOutOfMemory();
    st.err = internal::NestedTooDeeply();
  }
}

std::string_view StringAt(Conn* c, Ptr_t p) {
  if (p == 0) return {};
  return WrapperOf(c).memory().StringView(p, Stmt::kMaxLength);
}

}  // namespace

internal::StmtState::~StmtState() {
  if (handle == 0) return;
  const internal::InUse use(ConnAccess::State(*conn).use, internal::InUse::kWait);
  (void)Close();
}

internal::StmtState::StmtState(Conn* c, std::string_view text, uint32_t h)
    : conn(c), state(&ConnAccess::State(*c)), sql(text), handle(h) {}

// The state's destructor has finalized the statement by the time this base
// one runs.
Stmt::~Stmt() = default;

// The storage of a statement comes from the global operator new, and goes
// back to it in Stmt's operator delete. (A new-expression of StmtState would
// pair, for a warning of GCC, with that operator.) The storage is taken
// before the text is copied, as the new-expression did.
std::unique_ptr<Stmt> internal::StmtState::Make(Conn* c, std::string_view text, uint32_t h) {
  void* at = ::operator new(sizeof(StmtState));
  try {
    return std::unique_ptr<Stmt>(::new (at) StmtState(c, text, h));
  } catch (...) {
    ::operator delete(at, sizeof(StmtState));
    throw;
  }
}

void Stmt::operator delete(Stmt* s, std::destroying_delete_t) {
  StmtState* st = &StmtState::Of(*s);
  st->~StmtState();
  ::operator delete(st, sizeof(StmtState));
}

const Error& Stmt::Err() const { return StmtState::Of(*this).err; }
const std::string& Stmt::SQL() const { return StmtState::Of(*this).sql; }
Conn& Stmt::conn() const { return *StmtState::Of(*this).conn; }

StmtRows::Iterator StmtRows::begin() {
  // After a row, Reset has nothing to report.
  if (StmtState::Of(*s_).running) (void)s_->Reset();
  Iterator it(s_);
  return ++it;
}

bool Stmt::Step() {
  StmtState& st = StmtState::Of(*this);
  if (st.handle == 0) [[unlikely]]
    return StepRefused(st, ErrorCode::MISUSE);
  ConnState& s = *st.state;
  if (s.interrupt.Ended()) [[unlikely]]
    return StepRefused(st, ErrorCode::INTERRUPT);
  const internal::InUse use(s.use);
  if (use.refused()) [[unlikely]]
    return StepRefused(st, internal::InUseError());
  internal::Wrapper& w = *s.wrp;
  // See errorFor: a cause belongs to one call.
  if (!w.sys_error().ok()) [[unlikely]]
    w.set_sys_error({});
  if (s.guards != 0 && !st.running) [[unlikely]]
    internal::NoteTransactionEnd(s);
  st.EndRow();
  const Res_t rc = ENGINE(sqlite3_step)(w.Module(), st.handle);
  if (rc == SQLITE_ROW) {
    st.running = true;
    if (!st.err.ok()) [[unlikely]]
      ClearError(st);
    st.StartRow();
    // Filled now, inside this call's hold on the connection, rather than
    // by the first read in a hold of its own.
    if (st.row_state == StmtState::RowState::kPending) (void)st.FillRow();
    return true;
  }
  st.running = false;
  if (rc == SQLITE_DONE) [[likely]] {
    if (!st.err.ok()) [[unlikely]]
      ClearError(st);
    return false;
  }
  StepFailed(st, w, rc);
  return false;
}

Error Stmt::Reset() {
  StmtState& st = StmtState::Of(*this);
  if (st.handle == 0) return ErrorCode::MISUSE;
  ORVAK_IN_USE(*st.state, internal::InUseError());
  st.EndRow();
  st.running = false;
  const Res_t rc = ENGINE(sqlite3_reset)(st.state->wrp->Module(), st.handle);
  if (!st.err.ok()) [[unlikely]]
    ClearError(st);
  if (rc == 0) [[likely]]
    return {};
  return RunFailed(st, rc);
}

Error Stmt::Close() {
  StmtState& st = StmtState::Of(*this);
  if (st.handle == 0) return {};
  ConnState& s = *st.state;
  ORVAK_IN_USE(s, internal::InUseError());
  st.EndRow();
  st.running = false;
  st.FreeRow();
  const Res_t rc = ENGINE(sqlite3_finalize)(s.wrp->Module(), st.handle);
  // The first occurrence takes the last entry's place; order is not kept.
  auto it = std::find(s.stmts.begin(), s.stmts.end(), this);
  if (it != s.stmts.end()) {
    *it = s.stmts.back();
    s.stmts.back() = nullptr;
    s.stmts.pop_back();
  }
  st.handle = 0;
  return rc == 0 ? Error() : internal::ReportedErrorOf(*st.conn, rc, st.sql);
}

Error Stmt::BindNull(int index) {
  StmtState& st = StmtState::Of(*this);
  if (st.handle == 0) return ErrorCode::MISUSE;
  ORVAK_IN_USE(*st.state, internal::InUseError());
  return Check(
      st, ENGINE(sqlite3_bind_null)(st.state->wrp->Module(), st.handle, static_cast<u32>(index)));
}

Error Stmt::BindInt64(int index, int64_t value) {
  StmtState& st = StmtState::Of(*this);
  if (st.handle == 0) return ErrorCode::MISUSE;
  ORVAK_IN_USE(*st.state, internal::InUseError());
  return Check(st, ENGINE(sqlite3_bind_int64)(st.state->wrp->Module(), st.handle,
                                              static_cast<u32>(index), static_cast<u64>(value)));
}

Error Stmt::BindDouble(int index, double value) {
  StmtState& st = StmtState::Of(*this);
  if (st.handle == 0) return ErrorCode::MISUSE;
  ORVAK_IN_USE(*st.state, internal::InUseError());
  return Check(st, ENGINE(sqlite3_bind_double)(st.state->wrp->Module(), st.handle,
                                               static_cast<u32>(index), value));
}

namespace {

// Text that does not take the fast way of BindText: a large one, copied onto
// the heap and handed over, or a small one while the arena is nearly full
// (a bind inside a callback of a call that took most of it).
[[gnu::noinline]] Error BindTextCopy(Conn* c, uint32_t handle, int index, std::string_view text) {
  ConnState& s = ConnAccess::State(*c);
  internal::Wrapper& w = *s.wrp;
  if (text.size() <= kSmallBindCopy) {
    auto mark = s.arena.Take();
    const Ptr_t p = s.arena.String(text);
    return Check(c, ENGINE(sqlite3_bind_text64)(w.Module(), handle, static_cast<u32>(index), p,
                                                text.size(), kSqliteTransient, SQLITE_UTF8));
  }
  const Ptr_t copy = w.NewString(text);  // the engine owns it from here on
  return Check(c, ENGINE(sqlite3_bind_text_host)(w.Module(), handle, static_cast<u32>(index), copy,
                                                 static_cast<u32>(text.size())));
}

// BindText of text too large for the arena: checked here, so that small
// text, which cannot be too big, is checked once.
[[gnu::noinline]] Error BindLargeText(const StmtState& st, int index, std::string_view text) {
  if (static_cast<int64_t>(text.size()) > Stmt::kMaxLength) return ErrorCode::TOOBIG;
  if (st.handle == 0) return ErrorCode::MISUSE;
  ORVAK_IN_USE(*st.state, internal::InUseError());
  return BindTextCopy(st.conn, st.handle, index, text);
}

}  // namespace

Error Stmt::BindText(int index, std::string_view text) {
  StmtState& st = StmtState::Of(*this);
  if (text.size() > kSmallBindCopy) [[unlikely]]
    return BindLargeText(st, index, text);
  if (st.handle == 0) return ErrorCode::MISUSE;
  // Small text: the bytes alone (the engine copies them with their size), on
  // the arena past what is in use, which the call reserves for itself, as a
  // callback the engine runs during it may take arena space too.
  ConnState& s = *st.state;
  ORVAK_IN_USE(s, internal::InUseError());
  internal::Arena& arena = s.arena;
  const int32_t used = arena.next();
  if (internal::Arena::kSize - used < static_cast<int32_t>(text.size()) || arena.base() == 0)
      [[unlikely]]
    return BindTextCopy(st.conn, st.handle, index, text);
  internal::Wrapper& w = *s.wrp;
  const Ptr_t p = arena.base() + static_cast<Ptr_t>(used);
  // Inside the arena's block, which is inside the memory: no bounds to check.
  CopyText(w.memory().base() + p, text);
  arena.set_next(used + static_cast<int32_t>(text.size()));
  const Res_t rc = ENGINE(sqlite3_bind_text64)(w.Module(), st.handle, static_cast<u32>(index), p,
                                               text.size(), kSqliteTransient, SQLITE_UTF8);
  arena.set_next(used);
  return Check(st, rc);
}

Error Stmt::BindBlob(int index, std::span<const uint8_t> blob) {
  StmtState& st = StmtState::Of(*this);
  if (static_cast<int64_t>(blob.size()) > kMaxLength) return ErrorCode::TOOBIG;
  if (st.handle == 0) return ErrorCode::MISUSE;
  ConnState& s = *st.state;
  ORVAK_IN_USE(s, internal::InUseError());
  internal::Wrapper& w = *s.wrp;
  // The engine needs a non-null address for an empty BLOB; a zero-length
  // zeroblob is the same value without an allocation.
  if (blob.empty())
    return Check(st,
                 ENGINE(sqlite3_bind_zeroblob)(w.Module(), st.handle, static_cast<u32>(index), 0));
  if (blob.size() <= kSmallBindCopy) {
    auto mark = s.arena.Take();
    const Ptr_t p = s.arena.New(static_cast<uint32_t>(blob.size()));
    std::memcpy(w.memory().Bytes(p, blob.size()).data(), blob.data(), blob.size());
    return Check(st, ENGINE(sqlite3_bind_blob64)(w.Module(), st.handle, static_cast<u32>(index), p,
                                                 blob.size(), kSqliteTransient));
  }
  const Ptr_t copy = w.New(blob.size());  // the engine owns it from here on
  std::memcpy(w.memory().Bytes(copy, blob.size()).data(), blob.data(), blob.size());
  return Check(st, ENGINE(sqlite3_bind_blob_host)(w.Module(), st.handle, static_cast<u32>(index),
                                                  copy, static_cast<u32>(blob.size())));
}

Error Stmt::BindZeroBlob(int index, int64_t n) {
  StmtState& st = StmtState::Of(*this);
  if (n > kMaxLength) return ErrorCode::TOOBIG;
  if (st.handle == 0) return ErrorCode::MISUSE;
  ORVAK_IN_USE(*st.state, internal::InUseError());
  // A negative size is SQLite's empty BLOB.
  return Check(st, ENGINE(sqlite3_bind_zeroblob64)(st.state->wrp->Module(), st.handle,
                                                   static_cast<u32>(index),
                                                   static_cast<u64>(std::max<int64_t>(n, 0))));
}

Error Stmt::ClearBindings() {
  StmtState& st = StmtState::Of(*this);
  if (st.handle == 0) return ErrorCode::MISUSE;
  ORVAK_IN_USE(*st.state, internal::InUseError());
  return Check(st, ENGINE(sqlite3_clear_bindings)(st.state->wrp->Module(), st.handle));
}

namespace {

// The index of name, or the "no such parameter" error.
Error ParamIndex(const Stmt& s, std::string_view name, int& index) {
  if (StmtState::Of(s).handle == 0) return ErrorCode::MISUSE;
  index = s.BindParameterIndex(name);
  if (index == 0) return Error::Wrap("sqlite3: no such parameter: " + std::string(name), kRange);
  return {};
}

}  // namespace

Error Stmt::BindNull(std::string_view name) {
  int i = 0;
  ORVAK_RETURN_IF_ERROR(ParamIndex(*this, name, i));
  return BindNull(i);
}

Error Stmt::BindInt64(std::string_view name, int64_t value) {
  int i = 0;
  ORVAK_RETURN_IF_ERROR(ParamIndex(*this, name, i));
  return BindInt64(i, value);
}

Error Stmt::BindDouble(std::string_view name, double value) {
  int i = 0;
  ORVAK_RETURN_IF_ERROR(ParamIndex(*this, name, i));
  return BindDouble(i, value);
}

Error Stmt::BindText(std::string_view name, std::string_view text) {
  if (static_cast<int64_t>(text.size()) > kMaxLength) return ErrorCode::TOOBIG;
  int i = 0;
  ORVAK_RETURN_IF_ERROR(ParamIndex(*this, name, i));
  return BindText(i, text);
}

Error Stmt::BindBlob(std::string_view name, std::span<const uint8_t> blob) {
  if (static_cast<int64_t>(blob.size()) > kMaxLength) return ErrorCode::TOOBIG;
  int i = 0;
  ORVAK_RETURN_IF_ERROR(ParamIndex(*this, name, i));
  return BindBlob(i, blob);
}

Error Stmt::BindZeroBlob(std::string_view name, int64_t n) {
  if (n > kMaxLength) return ErrorCode::TOOBIG;
  int i = 0;
  ORVAK_RETURN_IF_ERROR(ParamIndex(*this, name, i));
  return BindZeroBlob(i, n);
}

int Stmt::BindParameterCount() const {
  const StmtState& st = StmtState::Of(*this);
  if (st.handle == 0) return 0;
  ORVAK_IN_USE(*st.state, 0);
  return static_cast<int>(ENGINE(sqlite3_bind_parameter_count)(st.state->wrp->Module(), st.handle));
}

std::string_view Stmt::BindParameterName(int index) const {
  const StmtState& st = StmtState::Of(*this);
  if (st.handle == 0) return {};
  ORVAK_IN_USE(*st.state, {});
  return StringAt(st.conn, ENGINE(sqlite3_bind_parameter_name)(st.state->wrp->Module(), st.handle,
                                                               static_cast<u32>(index)));
}

int Stmt::BindParameterIndex(std::string_view name) const {
  const StmtState& st = StmtState::Of(*this);
  if (st.handle == 0 || static_cast<int64_t>(name.size()) > kMaxLength) return 0;
  ORVAK_IN_USE(*st.state, 0);
  internal::Arena& arena = st.state->arena;
  auto mark = arena.Take();
  const Ptr_t text = arena.String(name);
  return static_cast<int>(
      ENGINE(sqlite3_bind_parameter_index)(st.state->wrp->Module(), st.handle, text));
}

int Stmt::ColumnCount() const {
  const StmtState& st = StmtState::Of(*this);
  if (st.handle == 0) return 0;
  ORVAK_IN_USE(*st.state, 0);
  return static_cast<int>(ENGINE(sqlite3_column_count)(st.state->wrp->Module(), st.handle));
}

Error Stmt::CheckColumn(int col) const {
  const StmtState& st = StmtState::Of(*this);
  if (st.handle == 0) return ErrorCode::MISUSE;
  if (col < 0 || col >= ColumnCount()) return kRange;
  return {};
}

std::string_view Stmt::ColumnName(int col) const {
  const StmtState& st = StmtState::Of(*this);
  if (st.handle == 0) return {};
  ORVAK_IN_USE(*st.state, {});
  return StringAt(st.conn, ENGINE(sqlite3_column_name)(st.state->wrp->Module(), st.handle,
                                                       static_cast<u32>(col)));
}

std::string_view Stmt::ColumnDeclType(int col) const {
  const StmtState& st = StmtState::Of(*this);
  if (st.handle == 0) return {};
  ORVAK_IN_USE(*st.state, {});
  return StringAt(st.conn, ENGINE(sqlite3_column_decltype)(st.state->wrp->Module(), st.handle,
                                                           static_cast<u32>(col)));
}

bool Stmt::Busy() const {
  const StmtState& st = StmtState::Of(*this);
  if (st.handle == 0) return false;
  ORVAK_IN_USE(*st.state, false);
  return ENGINE(sqlite3_stmt_busy)(st.state->wrp->Module(), st.handle) != 0;
}

bool Stmt::ReadOnly() const {
  const StmtState& st = StmtState::Of(*this);
  if (st.handle == 0) return false;
  ORVAK_IN_USE(*st.state, false);
  return ENGINE(sqlite3_stmt_readonly)(st.state->wrp->Module(), st.handle) != 0;
}

}  // namespace orvak
