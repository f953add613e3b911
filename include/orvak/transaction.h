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
// Both must be ended or destroyed before their connection. A guard whose
// Commit (or Release) failed is still active: SQLite leaves the transaction
// open after a failed COMMIT (BUSY, for instance), so the caller may try
// again or let the guard roll back. A guard that was moved from is inactive.
// Used by the thread of its connection.
#ifndef ORVAK_TRANSACTION_H_
#define ORVAK_TRANSACTION_H_

#include <expected>
#include <string>
#include <string_view>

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

  Transaction(Transaction&& t) noexcept : c_(t.c_) { t.c_ = nullptr; }
  Transaction& operator=(Transaction&& t) noexcept;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  // Rolls back quietly when still active.
  ~Transaction();

  // COMMIT; the guard is inactive afterwards unless it fails.
  Error Commit();
  // ROLLBACK; the guard is inactive afterwards, even when it fails (SQLite
  // has then rolled back already, or the connection is gone).
  Error Rollback();
  bool active() const { return c_ != nullptr; }

 private:
  explicit Transaction(Conn& c) : c_(&c) {}
  Conn* c_;
};

class Savepoint {
 public:
  // SAVEPOINT name; the name is quoted as an identifier, so any text is
  // safe. An empty name gets one of the form "orvak_sp_N".
  static std::expected<Savepoint, Error> Begin(Conn& c, std::string_view name = {});

  Savepoint(Savepoint&& s) noexcept : c_(s.c_), name_(std::move(s.name_)) { s.c_ = nullptr; }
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
  bool active() const { return c_ != nullptr; }
  const std::string& name() const { return name_; }

 private:
  Savepoint(Conn& c, std::string name) : c_(&c), name_(std::move(name)) {}
  Conn* c_;
  std::string name_;  // quoted
};

}  // namespace orvak

#pragma GCC visibility pop

#endif  // ORVAK_TRANSACTION_H_
