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
// index of 0 or past the last parameter is RANGE, the code alone as its
// extended code ("sqlite3: column index out of range"); any call on a closed
// statement is MISUSE; text or blob longer than kMaxLength bytes is TOOBIG,
// refused before the engine sees it. Column reads never fail: outside a row,
// past the last column or on a closed statement they give the neutral value
// of their type (NULL_, 0, 0.0, an empty view), as SQLite does; CheckColumn
// tells such an index apart when it matters.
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
// Errors of a run. The error of a Step that failed (Err, and Reset and
// Close, which report it again) is the engine's record: its sql() is the
// statement's text from the place where the engine located the error, or
// from the statement's start when it located none.
//
// Threads. Used by the thread that is using its connection; see Conn's
// thread rules. A call that would enter the engine while another thread is
// inside the connection is refused: the calls with an error value return
// MISUSE ("sqlite3: connection in use by another thread"), Step returns
// false with that error in Err, and the queries answer as on a closed
// statement. The destructor waits for the other thread instead.
#ifndef ORVAK_STMT_H_
#define ORVAK_STMT_H_

#include <concepts>
#include <cstdint>
#include <expected>
#include <iterator>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "orvak/error.h"
#include "orvak/value.h"

// What follows is orvak's API: exported from a shared liborvak, whose
// own code is otherwise hidden.
#pragma GCC visibility push(default)

namespace orvak {

class Conn;
class Stmt;
namespace internal {
struct StmtState;
template <typename T>
inline constexpr bool kIsOptional = false;
template <typename T>
inline constexpr bool kIsOptional<std::optional<T>> = true;
}  // namespace internal

// SQLite's statement counters (sqlite3_stmt_status), SQLite's values.
enum class StmtStatus : int32_t {
  FULLSCAN_STEP = 1,
  SORT = 2,
  AUTOINDEX = 3,
  VM_STEP = 4,
  REPREPARE = 5,
  RUN = 6,
  FILTER_MISS = 7,
  FILTER_HIT = 8,
  MEMUSED = 99,
};

// The rows of a statement for a range-for loop: each iteration is one Step
// that returned a row, and the loop ends when Step returns false. Check the
// statement's Err after the loop. Every loop starts at the first row: a
// statement stopped in the middle of its rows (by a break, or by Steps of
// its own) is reset first, its bindings kept.
//
//   for (Stmt& row : stmt.Rows()) sum += row.Get<int64_t>(0);
//   ORVAK_RETURN_IF_ERROR(stmt.Err());
class StmtRows {
 public:
  class Iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = Stmt;
    using difference_type = std::ptrdiff_t;
    Iterator() = default;
    Stmt& operator*() const { return *s_; }
    Iterator& operator++();
    void operator++(int) { ++*this; }
    bool operator==(std::default_sentinel_t) const { return s_ == nullptr; }

   private:
    friend class StmtRows;
    explicit Iterator(Stmt* s) : s_(s) {}
    Stmt* s_ = nullptr;  // null at the end
  };
  explicit StmtRows(Stmt& s) : s_(&s) {}
  // Resets a statement stopped in the middle of its rows, then steps to the
  // first row.
  Iterator begin();
  std::default_sentinel_t end() const { return {}; }

 private:
  Stmt* s_;
};

class Stmt {
 public:
  // The longest text or blob a statement accepts, in bytes.
  static constexpr int64_t kMaxLength = 1000000000;

  // Finalizes the statement quietly when Close was not called. Conn::Prepare
  // makes a Stmt as part of a larger object that holds its state, so a Stmt
  // is destroyed by delete (as std::unique_ptr<Stmt> does) through this
  // operator, which destroys and frees the whole.
  void operator delete(Stmt* s, std::destroying_delete_t);
  ~Stmt();
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  // Runs to the next row: true when a row is ready, false when the statement
  // finished or failed; Err tells which. While the connection's interrupt
  // context has ended, Step fails with INTERRUPT without running. A Step
  // after the last row, or after a failure, starts the statement again.
  bool Step();
  // The error of the last Step, or none.
  const Error& Err() const;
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

  // Typed reads of the current row's column col, converted as SQLite
  // converts: T is bool, an integer type (from the 64-bit value, cut to T's
  // width as a C cast does), float or double, std::string_view or
  // std::span<const uint8_t> (views, valid as the column views are),
  // std::string or std::vector<uint8_t> (copies), or std::optional of any of
  // these, empty for NULL. Without optional, NULL reads as the neutral value.
  // Character types (char, wchar_t, char8_t, char16_t, char32_t) are not
  // integers here and do not compile: read text as a string.
  template <typename T>
  T Get(int col) const;

  // The rows, for a range-for loop; see StmtRows.
  StmtRows Rows() { return StmtRows(*this); }

  // Binds value to parameter index by its C++ type: std::nullptr_t and an
  // empty std::optional bind NULL; bool and integer types an INTEGER (an
  // unsigned value above INT64_MAX is MISMATCH); a char a TEXT of that one
  // character ('x' binds 'x', not 120; signed and unsigned char, int8_t and
  // uint8_t, are integers); the other character types (wchar_t, char8_t,
  // char16_t, char32_t) do not compile; float and double a FLOAT; anything
  // that converts to std::string_view a TEXT; std::span<const uint8_t> and
  // std::vector<uint8_t> a BLOB.
  template <typename T>
  Error Bind(int index, const T& value);
  // Binds args to the parameters 1, 2, ... in order; the first error stops.
  template <typename... Args>
  Error BindAll(const Args&... args);

  // Where a result column comes from, when it is a column of a table: its
  // name in the table, the table and the database ("main", "temp", or the
  // name of an attached database); empty for an expression. Valid until the
  // statement closes.
  std::string_view ColumnOriginName(int col) const;
  std::string_view ColumnTableName(int col) const;
  std::string_view ColumnDatabaseName(int col) const;

  // The statement's SQL with its bound parameters written in, as
  // sqlite3_expanded_sql makes it. MISUSE on a closed statement.
  std::expected<std::string, Error> ExpandedSQL() const;
  // The statement's SQL normalized: literals as "?", keywords upper case,
  // blanks folded. Valid until the statement closes; empty when closed.
  std::string_view NormalizedSQL() const;
  // A statement counter; reset sets it back to zero after reading it. 0 on
  // a closed statement.
  int64_t Status(StmtStatus op, bool reset = false);

  // True between a Step that returned a row and the statement's end or Reset.
  bool Busy() const;
  // True when the statement does not write the database itself.
  bool ReadOnly() const;

  // The whole text given to Prepare, including any tail after this statement.
  const std::string& SQL() const;

  Conn& conn() const;

 private:
  // The statement's fields are the driver's (internal::StmtState).
  friend struct internal::StmtState;
  Stmt() = default;
};

inline StmtRows::Iterator& StmtRows::Iterator::operator++() {
  if (!s_->Step()) s_ = nullptr;
  return *this;
}

namespace internal {
// The character types, which Bind and Get do not take for integers.
template <typename T>
inline constexpr bool kIsCharacter =
    std::is_same_v<T, char> || std::is_same_v<T, wchar_t> || std::is_same_v<T, char8_t> ||
    std::is_same_v<T, char16_t> || std::is_same_v<T, char32_t>;
}  // namespace internal

template <typename T>
T Stmt::Get(int col) const {
  static_assert(!internal::kIsCharacter<T>, "Stmt::Get: read text as std::string or string_view");
  if constexpr (internal::kIsOptional<T>) {
    if (ColumnNull(col)) return std::nullopt;
    return Get<typename T::value_type>(col);
  } else if constexpr (std::is_same_v<T, bool>) {
    return ColumnInt64(col) != 0;
  } else if constexpr (std::is_integral_v<T>) {
    return static_cast<T>(ColumnInt64(col));
  } else if constexpr (std::is_floating_point_v<T>) {
    return static_cast<T>(ColumnDouble(col));
  } else if constexpr (std::is_same_v<T, std::string_view>) {
    return ColumnRawText(col);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return std::string(ColumnRawText(col));
  } else if constexpr (std::is_same_v<T, std::span<const uint8_t>>) {
    return ColumnRawBlob(col);
  } else if constexpr (std::is_same_v<T, std::vector<uint8_t>>) {
    const std::span<const uint8_t> b = ColumnRawBlob(col);
    return std::vector<uint8_t>(b.begin(), b.end());
  } else {
    static_assert(!sizeof(T), "Stmt::Get: no column read for this type");
  }
}

template <typename T>
Error Stmt::Bind(int index, const T& value) {
  if constexpr (internal::kIsOptional<T>) {
    return value ? Bind(index, *value) : BindNull(index);
  } else if constexpr (std::is_same_v<T, std::nullptr_t>) {
    return BindNull(index);
  } else if constexpr (std::is_same_v<T, char>) {
    return BindText(index, std::string_view(&value, 1));
  } else if constexpr (internal::kIsCharacter<T>) {
    static_assert(!sizeof(T), "Stmt::Bind: bind a character as UTF-8 text");
  } else if constexpr (std::is_integral_v<T>) {
    if constexpr (std::is_unsigned_v<T> && sizeof(T) >= sizeof(int64_t)) {
      if (value > static_cast<T>(INT64_MAX)) return ErrorCode::MISMATCH;
    }
    return BindInt64(index, static_cast<int64_t>(value));
  } else if constexpr (std::is_floating_point_v<T>) {
    return BindDouble(index, static_cast<double>(value));
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return BindText(index, std::string_view(value));
  } else if constexpr (std::is_convertible_v<const T&, std::span<const uint8_t>>) {
    return BindBlob(index, std::span<const uint8_t>(value));
  } else {
    static_assert(!sizeof(T), "Stmt::Bind: no binding for this type");
  }
}

template <typename... Args>
Error Stmt::BindAll(const Args&... args) {
  Error err;
  int index = 0;
  ((err ? void() : void(err = Bind(++index, args))), ...);
  return err;
}

}  // namespace orvak

#pragma GCC visibility pop

#endif  // ORVAK_STMT_H_
