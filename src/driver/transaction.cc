// Transaction and savepoint guards, in SQL: the engine keeps the state, the
// guard remembers which transaction it began. Each active guard is counted
// in its connection (ConnState::guards), so that every statement starting
// meanwhile first asks whether the connection is back in autocommit mode and
// counts an ended transaction if so; a guard whose count at Begin is no
// longer the connection's has lost its transaction, and never ends a newer
// one. A guard holds its connection by id, so it finds none once the Conn is
// destroyed.
#include "orvak/transaction.h"

#include <atomic>
#include <utility>

#include "driver/conn_state.h"
#include "orvak/conn.h"

namespace orvak {

using internal::ConnAccess;
using internal::ConnState;

namespace {

// name as an SQL identifier: in double quotes, inner quotes doubled.
std::string QuoteIdentifier(std::string_view name) {
  std::string q = "\"";
  for (char ch : name) {
    if (ch == '"') q += '"';
    q += ch;
  }
  return q += '"';
}

// The name inside a quoted identifier, as SQLite names it in a message.
std::string UnquoteIdentifier(std::string_view quoted) {
  std::string name;
  for (size_t i = 1; i + 1 < quoted.size(); ++i) {
    name += quoted[i];
    if (quoted[i] == '"') ++i;
  }
  return name;
}

std::atomic<uint64_t> next_savepoint{1};

// Where a guard's transaction stands.
enum class Standing { kOpen, kEnded, kNoConnection };

// Called while the guard is still counted and holds the connection.
Standing StandingOf(ConnState& s, uint64_t begun) {
  if (s.handle == 0) return Standing::kNoConnection;
  internal::NoteTransactionEnd(s);
  return s.txn_ends == begun ? Standing::kOpen : Standing::kEnded;
}

// The guard's part in its connection ends.
void Uncount(ConnState& s) { --s.guards; }

// Runs sql with no interrupt context, and puts the connection's context back
// afterwards: a rollback must run even after the context has ended, which
// refuses every other call.
Error ExecUninterrupted(ConnState& s, const std::string& sql) {
  struct Restore {
    ConnState& s;
    Interrupt ctx;
    ~Restore() { s.interrupt = std::move(ctx); }
  } restore{s, std::exchange(s.interrupt, Interrupt())};
  return s.self->Exec(sql);
}

// What the engine says to a COMMIT or RELEASE without its transaction.
Error NoTransaction(std::string msg, std::string sql) {
  return Error::Record({}, std::move(msg), std::move(sql), static_cast<Res_t>(ErrorCode::ERROR));
}

// The ends that the two guards share. conn is the guard's connection id,
// 0 once it has ended; begun its count of ended transactions at Begin.

// Runs sql (COMMIT or RELEASE), which ends the guard unless SQLite keeps the
// transaction after a failure. gone: the engine's message when the
// transaction has ended already.
Error Finish(uint64_t& conn, uint64_t begun, const std::string& sql, std::string gone) {
  if (conn == 0) return ErrorCode::MISUSE;
  ConnState* s = internal::LiveConn(std::exchange(conn, 0));
  if (s == nullptr) return ErrorCode::MISUSE;
  const internal::InUse use(s->use);
  if (use.refused()) {
    conn = s->id;
    return internal::InUseError();
  }
  switch (StandingOf(*s, begun)) {
    case Standing::kOpen:
      break;
    case Standing::kEnded:
      Uncount(*s);
      return NoTransaction(std::move(gone), sql);
    case Standing::kNoConnection:
      Uncount(*s);
      return ErrorCode::MISUSE;
  }
  Error err = s->self->Exec(sql);
  if (err && StandingOf(*s, begun) == Standing::kOpen) {
    conn = s->id;
    return err;
  }
  Uncount(*s);
  return err;
}

// Rolls the guard's transaction back with sql, unless it has ended already.
Error Abandon(uint64_t& conn, uint64_t begun, const std::string& sql) {
  if (conn == 0) return {};
  ConnState* s = internal::LiveConn(std::exchange(conn, 0));
  if (s == nullptr) return ErrorCode::MISUSE;
  const internal::InUse use(s->use);
  if (use.refused()) {
    conn = s->id;
    return internal::InUseError();
  }
  const Standing standing = StandingOf(*s, begun);
  Uncount(*s);
  if (standing == Standing::kNoConnection) return ErrorCode::MISUSE;
  if (standing == Standing::kEnded) return {};
  return ExecUninterrupted(*s, sql);
}

bool IsActive(uint64_t conn, uint64_t begun) {
  if (conn == 0) return false;
  ConnState* s = internal::LiveConn(conn);
  if (s == nullptr) return false;
  ORVAK_IN_USE(*s, true);
  return StandingOf(*s, begun) == Standing::kOpen;
}

// A destroyed guard that is still active rolls back, after waiting for a
// call of another thread to leave.
template <typename Guard>
void RollbackAtEnd(uint64_t conn, Guard& guard) {
  if (conn == 0) return;
  ConnState* s = internal::LiveConn(conn);
  if (s == nullptr) return;
  const internal::InUse use(s->use, internal::InUse::kWait);
  (void)guard.Rollback();
}

}  // namespace

std::expected<Transaction, Error> Transaction::Begin(Conn& c, TransactionMode mode) {
  const char* sql = "BEGIN DEFERRED";
  if (mode == TransactionMode::IMMEDIATE) sql = "BEGIN IMMEDIATE";
  if (mode == TransactionMode::EXCLUSIVE) sql = "BEGIN EXCLUSIVE";
  ConnState& s = ConnAccess::State(c);
  ORVAK_IN_USE(s, std::unexpected(internal::InUseError()));
  if (Error err = c.Exec(sql)) return std::unexpected(err);
  ++s.guards;
  return Transaction(s.id, s.txn_ends);
}

Transaction& Transaction::operator=(Transaction&& t) noexcept {
  if (this != &t) {
    (void)Rollback();
    conn_ = std::exchange(t.conn_, 0);
    begun_ = t.begun_;
  }
  return *this;
}

Transaction::~Transaction() { RollbackAtEnd(conn_, *this); }

Error Transaction::Commit() {
  return Finish(conn_, begun_, "COMMIT", "cannot commit - no transaction is active");
}

Error Transaction::Rollback() { return Abandon(conn_, begun_, "ROLLBACK"); }

bool Transaction::active() const { return IsActive(conn_, begun_); }

std::expected<Savepoint, Error> Savepoint::Begin(Conn& c, std::string_view name) {
  std::string quoted = name.empty()
                           ? QuoteIdentifier("orvak_sp_" + std::to_string(next_savepoint++))
                           : QuoteIdentifier(name);
  ConnState& s = ConnAccess::State(c);
  ORVAK_IN_USE(s, std::unexpected(internal::InUseError()));
  if (Error err = c.Exec("SAVEPOINT " + quoted)) return std::unexpected(err);
  ++s.guards;
  return Savepoint(s.id, s.txn_ends, std::move(quoted));
}

Savepoint& Savepoint::operator=(Savepoint&& s) noexcept {
  if (this != &s) {
    (void)Rollback();
    conn_ = std::exchange(s.conn_, 0);
    begun_ = s.begun_;
    name_ = std::move(s.name_);
  }
  return *this;
}

Savepoint::~Savepoint() { RollbackAtEnd(conn_, *this); }

Error Savepoint::Release() {
  return Finish(conn_, begun_, "RELEASE " + name_,
                "no such savepoint: " + UnquoteIdentifier(name_));
}

Error Savepoint::Rollback() {
  return Abandon(conn_, begun_, "ROLLBACK TO " + name_ + "; RELEASE " + name_);
}

bool Savepoint::active() const { return IsActive(conn_, begun_); }

}  // namespace orvak
