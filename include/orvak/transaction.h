// Transaction and savepoint guards.
//
// A Transaction runs BEGIN when made and ROLLBACK when destroyed without a
// Commit, so an early return or an exception leaves the database as it was:
//
//   auto txn = orvak::Transaction::Begin(conn, orvak::TransactionMode::IMMEDIATE);
//   if (!txn) return txn.error();
//   ORVAK_RETURN_IF_ERROR(conn.Exec("INSERT INTO t VALUES (1)"));
//   ORVAK_RETURN_IF_ERROR(txn->Commit());
//
// A Savepoint does the same with SAVEPOINT, RELEASE and ROLLBACK TO, and may
// be nested inside a transaction or another savepoint.
//
// A guard ends only the transaction it began. A guard whose Commit (or
// Release) failed is still active while SQLite keeps the transaction open
// after the failure (BUSY, for instance), so the caller may try again or let
// the guard roll back. When the transaction has ended otherwise (by COMMIT or
// ROLLBACK in SQL, or by the engine, which rolls back by itself on INSERT OR
// ROLLBACK and on some BUSY, FULL, IOERR and NOMEM errors), the guard knows
// it, even when a newer transaction is open by then: it is no longer active,
// Commit fails with ERROR "cannot commit - no transaction is active"
// (Release with "no such savepoint"), and Rollback and the destructor do
// nothing. A savepoint released by SQL while its transaction goes on is not
// noticed: the guard's ROLLBACK TO then fails, quietly in the destructor, or
// ends a newer savepoint of the same name, if one is open by then (the names
// Begin makes up are never reused).
//
// Rollback and the destructors run whatever the connection's interrupt
// context: one that has ended refuses new work, never the undoing of it.
//
// A guard may outlive its connection: once the connection is closed or its
// Conn destroyed (which rolls the transaction back), Commit, Release and
// Rollback fail with MISUSE and the destructor does nothing. A guard that was
// moved from is inactive.
//
// Threads: used by the thread that is using the connection (see Conn); a
// destructor that finds another thread inside the connection waits for it.
#ifndef ORVAK_TRANSACTION_H_
#define ORVAK_TRANSACTION_H_

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "orvak/error.h"

// What follows is orvak's API: exported from a shared liborvak, whose
// own code is otherwise hidden.
#pragma GCC visibility push(default)

namespace orvak {

class Conn;

// How BEGIN takes its locks: DEFERRED on first use, IMMEDIATE the write lock
// at once, EXCLUSIVE readers out as well (in rollback-journal mode).
enum class TransactionMode { DEFERRED, IMMEDIATE, EXCLUSIVE };

class Transaction {
 public:
  static std::expected<Transaction, Error> Begin(Conn& c,
                                                 TransactionMode mode = TransactionMode::DEFERRED);

  Transaction(Transaction&& t) noexcept : conn_(std::exchange(t.conn_, 0)), begun_(t.begun_) {}
  Transaction& operator=(Transaction&& t) noexcept;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  // Rolls back quietly when still active.
  ~Transaction();

  // COMMIT; the guard is inactive afterwards unless it fails and the
  // transaction is still open.
  Error Commit();
  // ROLLBACK; the guard is inactive afterwards, even when it fails. Nothing
  // to do (no error) when the transaction has already ended.
  Error Rollback();
  // Whether the transaction this guard began is open and the guard may end
  // it.
  bool active() const;

 private:
  Transaction(uint64_t conn, uint64_t begun) : conn_(conn), begun_(begun) {}
  uint64_t conn_;   // the connection's id; 0 once inactive
  uint64_t begun_;  // the connection's count of ended transactions at Begin
};

class Savepoint {
 public:
  // SAVEPOINT name; the name is quoted as an identifier, so any text is
  // safe. An empty name gets one of the form "orvak_sp_N".
  static std::expected<Savepoint, Error> Begin(Conn& c, std::string_view name = {});

  Savepoint(Savepoint&& s) noexcept
      : conn_(std::exchange(s.conn_, 0)), begun_(s.begun_), name_(std::move(s.name_)) {}
  Savepoint& operator=(Savepoint&& s) noexcept;
  Savepoint(const Savepoint&) = delete;
  Savepoint& operator=(const Savepoint&) = delete;
  // Rolls back to the savepoint and releases it, quietly, when still active.
  ~Savepoint();

  // RELEASE: keeps the changes made since Begin in the enclosing
  // transaction (or commits them, when the savepoint began it).
  Error Release();
  // ROLLBACK TO and RELEASE: undoes the changes made since Begin.
  Error Rollback();
  // Whether the guard may still end its savepoint: it has not, and the
  // transaction the savepoint belongs to is open.
  bool active() const;
  const std::string& name() const { return name_; }

 private:
  Savepoint(uint64_t conn, uint64_t begun, std::string name)
      : conn_(conn), begun_(begun), name_(std::move(name)) {}
  uint64_t conn_;  // as in Transaction
  uint64_t begun_;
  std::string name_;  // quoted
};

}  // namespace orvak

#pragma GCC visibility pop

#endif  // ORVAK_TRANSACTION_H_
