// Transaction and savepoint guards, in SQL: the engine keeps the state, the
// guard only remembers that it has something to end.
#include "orvak/transaction.h"

#include <atomic>
#include <utility>

#include "orvak/conn.h"

namespace orvak {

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

// Shared by all connections and threads; generated names are orvak_sp_1, orvak_sp_2 and so on.
std::atomic<uint64_t> next_savepoint{1};

}  // namespace

std::expected<Transaction, Error> Transaction::Begin(Conn& c, TransactionMode mode) {
  const char* sql = "BEGIN DEFERRED";
  if (mode == TransactionMode::IMMEDIATE) sql = "BEGIN IMMEDIATE";
  if (mode == TransactionMode::EXCLUSIVE) sql = "BEGIN EXCLUSIVE";
  if (Error err = c.Exec(sql)) return std::unexpected(err);
  return Transaction(c);
}

Transaction& Transaction::operator=(Transaction&& t) noexcept {
  // Without this test a self-move would roll back the guard's own transaction.
  if (this != &t) {
    (void)Rollback();
    c_ = std::exchange(t.c_, nullptr);
  }
  return *this;
}

Transaction::~Transaction() { (void)Rollback(); }

Error Transaction::Commit() {
  if (c_ == nullptr) return ErrorCode::MISUSE;
  // On a failed COMMIT c_ stays set, so the caller can try again and the destructor still rolls
  // back.
  if (Error err = c_->Exec("COMMIT")) return err;
  c_ = nullptr;
  return {};
}

Error Transaction::Rollback() {
  if (c_ == nullptr) return {};
  // The guard lets go before any SQL runs, so a second call or the destructor does nothing, even
  // if ROLLBACK fails.
  Conn* c = std::exchange(c_, nullptr);
  // A statement error may have rolled the transaction back already.
  if (c->GetAutocommit()) return {};
  return c->Exec("ROLLBACK");
}

std::expected<Savepoint, Error> Savepoint::Begin(Conn& c, std::string_view name) {
  std::string quoted = name.empty() ? QuoteIdentifier("orvak_sp_" + std::to_string(next_savepoint++))
                                    : QuoteIdentifier(name);
  if (Error err = c.Exec("SAVEPOINT " + quoted)) return std::unexpected(err);
  return Savepoint(c, std::move(quoted));
}

Savepoint& Savepoint::operator=(Savepoint&& s) noexcept {
  if (this != &s) {
    (void)Rollback();
    c_ = std::exchange(s.c_, nullptr);
    name_ = std::move(s.name_);
  }
  return *this;
}

Savepoint::~Savepoint() { (void)Rollback(); }

Error Savepoint::Release() {
  if (c_ == nullptr) return ErrorCode::MISUSE;
  if (Error err = c_->Exec("RELEASE " + name_)) return err;
  c_ = nullptr;
  return {};
}

Error Savepoint::Rollback() {
  if (c_ == nullptr) return {};
  Conn* c = std::exchange(c_, nullptr);
  // In autocommit mode no transaction is open, so the savepoint is already gone.
  if (c->GetAutocommit()) return {};
  // ROLLBACK TO undoes the changes but leaves the savepoint open; RELEASE then removes it, and
  // ends the transaction if the savepoint had started one.
  if (Error err = c->Exec("ROLLBACK TO " + name_)) return err;
  return c->Exec("RELEASE " + name_);
}

}  // namespace orvak
