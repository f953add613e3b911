// Prepared statements.
//
// A Stmt is one prepared statement of a Conn: bind parameters, Step row by
// row, read the columns of each row, Reset for another run, Close. Conn::Prepare
// makes it; it must be closed (or destroyed) before its connection can close.
//
//   auto p = conn->Prepare("INSERT INTO t VALUES (?, ?)");
//   if (!p) return p.error();
//   Stmt& s = *p->stmt;
//   ORVAK_RETURN_IF_ERROR(s.BindInt64(1, 42));
//   ORVAK_RETURN_IF_ERROR(s.BindText(2, "x"));
//   while (s.Step()) { ... s.ColumnInt64(0) ... }
//   ORVAK_RETURN_IF_ERROR(s.Err());
//
// Indexes. Parameter indexes are SQLite's: the first parameter is 1. Column
// indexes start at 0.
//
// Errors. Binds, Reset, Close and ClearBindings return an error value: an
// index of 0 or past the last parameter is the bare ExtendedErrorCode RANGE
// ("sqlite3: column index out of range"); any call on a closed statement is
// MISUSE; text or blob longer than kMaxLength bytes is TOOBIG, refused before
// the engine sees it. Column reads never fail: outside a row, past the last
// column or on a closed statement they give the neutral value of their type
// (NULL_, 0, 0.0, an empty view), as SQLite does; CheckColumn tells such an
// index apart when it matters.
//
// Out of engine memory. The call that runs out (Step, a bind, or Prepare and
// Exec of the connection) raises InternalError "sqlite3: out of memory", once:
// Err, Reset and Close then report the bare NOMEM code as an error value,
// the destructors stay quiet, and the connection remains usable.
//
// Views. ColumnName, ColumnDeclType, BindParameterName, ColumnRawText and
// ColumnRawBlob point into engine memory and copy nothing. Engine memory never
// moves, so a view stays readable while the engine's heap grows; its content
// is valid until the engine changes the value: for column data until the next
// Step, Reset or Close (or a read of the same column as another type), for
// names until the statement closes.
//
// Used by one thread at a time, the thread of its connection.
#ifndef ORVAK_STMT_H_
#define ORVAK_STMT_H_

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "orvak/error.h"
#include "orvak/value.h"

namespace orvak {

class Conn;
namespace internal {
struct ConnAccess;
}

class Stmt {
 public:
  // The longest text or blob a statement accepts, in bytes.
  static constexpr int64_t kMaxLength = 1000000000;

  // Finalizes the statement quietly when Close was not called.
  ~Stmt();
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  // Runs to the next row: true when a row is ready, false when the statement
  // finished or failed; Err tells which. While the connection's interrupt
  // context has ended, Step fails with INTERRUPT without running.
  bool Step();
  // The error of the last Step, or none.
  const Error& Err() const { return err_; }
  // Back to the start, bindings kept; reports the last failed step again.
  Error Reset();
  // Finalizes the statement. The engine statement is gone even when an
  // error (that of the last failed step) is returned. Closing again does
  // nothing and returns no error.
  Error Close();

  // Binding. Text and blobs are copied into the engine, which owns the copy.
  Error BindNull(int index);
  Error BindInt64(int index, int64_t value);
  Error BindInt(int index, int value) { return BindInt64(index, value); }
  Error BindDouble(int index, double value);
  // Empty text binds an empty TEXT, not NULL.
  Error BindText(int index, std::string_view text);
  // An empty blob binds an empty BLOB, not NULL.
  Error BindBlob(int index, std::span<const uint8_t> blob);
  // A BLOB of n zero bytes, made by the engine without a copy.
  Error BindZeroBlob(int index, int64_t n);
  // Sets every parameter back to NULL.
  Error ClearBindings();

  // Binding by parameter name, with its prefix (":a", "@a", "$a", "?1"). A
  // name the statement does not have is RANGE, with the text "sqlite3: no
  // such parameter: " and the name.
  Error BindNull(std::string_view name);
  Error BindInt64(std::string_view name, int64_t value);
  Error BindInt(std::string_view name, int value) { return BindInt64(name, value); }
  Error BindDouble(std::string_view name, double value);
  Error BindText(std::string_view name, std::string_view text);
  Error BindBlob(std::string_view name, std::span<const uint8_t> blob);
  Error BindZeroBlob(std::string_view name, int64_t n);

  // The number of parameters: the largest index.
  int BindParameterCount() const;
  // The name of parameter index, with its prefix; empty for a nameless
  // ("?") parameter and for an index out of range.
  std::string_view BindParameterName(int index) const;
  // The index of the named parameter, or 0 when there is none.
  int BindParameterIndex(std::string_view name) const;

  // The number of result columns; 0 for a statement that returns no rows.
  int ColumnCount() const;
  // RANGE when col is not a column of this statement, MISUSE when closed.
  Error CheckColumn(int col) const;
  // The column's name and declared type; empty when there is none.
  std::string_view ColumnName(int col) const;
  std::string_view ColumnDeclType(int col) const;

  // The current row's columns.
  Datatype ColumnType(int col) const;
  bool ColumnNull(int col) const { return ColumnType(col) == Datatype::NULL_; }
  int64_t ColumnInt64(int col) const;
  int ColumnInt(int col) const { return static_cast<int>(ColumnInt64(col)); }
  double ColumnDouble(int col) const;
  // UTF-8 text (numbers converted); empty for NULL and empty text alike.
  std::string_view ColumnRawText(int col) const;
  // The bytes; empty for NULL and the empty BLOB alike.
  std::span<const uint8_t> ColumnRawBlob(int col) const;
  // The column as a borrowed Value, valid as the column views are.
  Value ColumnValue(int col) const;

  // True between a Step that returned a row and the statement's end or Reset.
  bool Busy() const;
  // True when the statement does not write the database itself.
  bool ReadOnly() const;

  // The whole text given to Prepare, including any tail after this statement.
  const std::string& SQL() const { return sql_; }

  Conn& conn() const { return *c_; }

 private:
  friend class Conn;
  friend struct internal::ConnAccess;
  Stmt(Conn* c, std::string sql, uint32_t handle) : c_(c), sql_(std::move(sql)), handle_(handle) {}

  // The index of name, or the "no such parameter" error.
  Error ParamIndex(std::string_view name, int& index) const;

  Conn* c_;
  Error err_;
  std::string sql_;
  uint32_t handle_;  // engine address of the statement; 0 once closed
};

}  // namespace orvak

#endif  // ORVAK_STMT_H_
