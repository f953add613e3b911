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

#include "conn_state.h"
#include "orvak/conn.h"

namespace orvak {

using internal::ConnAccess;
using internal::ConnState;

namespace {

// name as an SQL identifier: in double quotes, inner quotes doubled.
std::string QuoteIdentifier(std::string_view name) {
  std::string q = "\"";
  for (char ch : name) {
    // A quote inside the name is doubled, so a"b becomes "a""b" and cannot end the identifier
    // early.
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

// Shared by all connections and threads; generated names are orvak_sp_1, orvak_sp_2 and so on.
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

Transaction::~Transaction() {
  if (conn_ == 0) return;
  ConnState* s = internal::LiveConn(conn_);
  if (s == nullptr) return;
  const internal::InUse use(s->use, internal::InUse::kWait);
  (void)Rollback();
}

Error Transaction::Commit() {
  if (conn_ == 0) return ErrorCode::MISUSE;
  ConnState* s = internal::LiveConn(std::exchange(conn_, 0));
  if (s == nullptr) return ErrorCode::MISUSE;
  const internal::InUse use(s->use);
  if (use.refused()) {
    conn_ = s->id;
    return internal::InUseError();
  }
  switch (StandingOf(*s, begun_)) {
    case Standing::kOpen:
      break;
    case Standing::kEnded:
      Uncount(*s);
      return NoTransaction("cannot commit - no transaction is active", "COMMIT");
    case Standing::kNoConnection:
      Uncount(*s);
      return ErrorCode::MISUSE;
  }
  Error err = s->self->Exec("COMMIT");
  // SQLite keeps the transaction after some failures, and the guard with it.
  if (err && StandingOf(*s, begun_) == Standing::kOpen) {
    conn_ = s->id;
    return err;
  }
  Uncount(*s);
  return err;
}

Error Transaction::Rollback() {
  if (conn_ == 0) return {};
  ConnState* s = internal::LiveConn(std::exchange(conn_, 0));
  if (s == nullptr) return ErrorCode::MISUSE;
  const internal::InUse use(s->use);
  if (use.refused()) {
    conn_ = s->id;
    return internal::InUseError();
  }
  const Standing standing = StandingOf(*s, begun_);
  Uncount(*s);
  if (standing == Standing::kNoConnection) return ErrorCode::MISUSE;
  if (standing == Standing::kEnded) return {};
  return ExecUninterrupted(*s, "ROLLBACK");
}

bool Transaction::active() const {
  if (conn_ == 0) return false;
  ConnState* s = internal::LiveConn(conn_);
  if (s == nullptr) return false;
  ORVAK_IN_USE(*s, true);
  return StandingOf(*s, begun_) == Standing::kOpen;
}

std::expected<Savepoint, Error> Savepoint::Begin(Conn& c, std::string_view name) {
  std::string quoted = name.empty() ? QuoteIdentifier("orvak_sp_" + std::to_string(next_savepoint++))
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

Savepoint::~Savepoint() {
  if (conn_ == 0) return;
  ConnState* s = internal::LiveConn(conn_);
  if (s == nullptr) return;
  const internal::InUse use(s->use, internal::InUse::kWait);
  (void)Rollback();
}

Error Savepoint::Release() {
  if (conn_ == 0) return ErrorCode::MISUSE;
  ConnState* s = internal::LiveConn(std::exchange(conn_, 0));
  if (s == nullptr) return ErrorCode::MISUSE;
  const internal::InUse use(s->use);
  if (use.refused()) {
    conn_ = s->id;
    return internal::InUseError();
  }
  const std::string sql = "RELEASE " + name_;
  switch (StandingOf(*s, begun_)) {
    case Standing::kOpen:
      break;
    case Standing::kEnded:
      Uncount(*s);
      return NoTransaction("no such savepoint: " + UnquoteIdentifier(name_), sql);
    case Standing::kNoConnection:
      Uncount(*s);
      return ErrorCode::MISUSE;
  }
  Error err = s->self->Exec(sql);
  if (err && StandingOf(*s, begun_) == Standing::kOpen) {
    conn_ = s->id;
    return err;
  }
  Uncount(*s);
  return err;
}

Error Savepoint::Rollback() {
  if (conn_ == 0) return {};
  ConnState* s = internal::LiveConn(std::exchange(conn_, 0));
  if (s == nullptr) return ErrorCode::MISUSE;
  const internal::InUse use(s->use);
  if (use.refused()) {
    conn_ = s->id;
    return internal::InUseError();
  }
  const Standing standing = StandingOf(*s, begun_);
  Uncount(*s);
  if (standing == Standing::kNoConnection) return ErrorCode::MISUSE;
  if (standing == Standing::kEnded) return {};
  return ExecUninterrupted(*s, "ROLLBACK TO " + name_ + "; RELEASE " + name_);
}

bool Savepoint::active() const {
  if (conn_ == 0) return false;
  ConnState* s = internal::LiveConn(conn_);
  if (s == nullptr) return false;
  ORVAK_IN_USE(*s, true);
  return StandingOf(*s, begun_) == Standing::kOpen;
}

}  // namespace orvak
