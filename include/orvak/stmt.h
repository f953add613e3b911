// Prepared statements.
//
// A Stmt is one prepared statement of a Conn: bind parameters, Step row by
// row, Reset for another run, Close. Conn::Prepare makes it; it must be
// closed (or destroyed) before its connection can close. Parameter indexes are
// SQLite's: the first parameter is 1.
//
//   auto p = conn->Prepare("INSERT INTO t VALUES (?, ?)");
//   if (!p) return p.error();
//   Stmt& s = *p->stmt;
//   ORVAK_RETURN_IF_ERROR(s.BindInt64(1, 42));
//   ORVAK_RETURN_IF_ERROR(s.BindText(2, "x"));
//   while (s.Step()) { ... }
//   ORVAK_RETURN_IF_ERROR(s.Err());
//
// Used by one thread at a time, the thread of its connection.
#ifndef ORVAK_STMT_H_
#define ORVAK_STMT_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "orvak/error.h"

namespace orvak {

class Conn;
namespace internal {
struct ConnAccess;
}

class Stmt {
 public:
  // Finalizes the statement quietly when Close was not called.
  ~Stmt();
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  // Runs to the next row: true when a row is ready, false when the statement
  // finished or failed; Err tells which.
  bool Step();
  // The error of the last Step, or none.
  const Error& Err() const { return err_; }
  // Back to the start, bindings kept; reports the last failed step again.
  Error Reset();
  // Finalizes the statement. The engine statement is gone even when an
  // error (that of the last failed step) is returned. Closing again does
  // nothing.
  Error Close();

  Error BindInt64(int index, int64_t value);
  Error BindInt(int index, int value) { return BindInt64(index, value); }
  // Copies text into the engine; empty text binds an empty TEXT, not NULL.
  Error BindText(int index, std::string_view text);

  // The whole text given to Prepare, including any tail after this statement.
  const std::string& SQL() const { return sql_; }

  Conn& conn() const { return *c_; }

 private:
  friend class Conn;
  friend struct internal::ConnAccess;
  Stmt(Conn* c, std::string sql, uint32_t handle) : c_(c), sql_(std::move(sql)), handle_(handle) {}

  Conn* c_;
  Error err_;
  std::string sql_;
  uint32_t handle_;  // engine address of the statement; 0 once closed
};

}  // namespace orvak

#endif  // ORVAK_STMT_H_
