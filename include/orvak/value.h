// Engine values.
//
// A Value is a view of one value inside a connection's engine: an argument
// handed to a user function or a virtual table, or a column of a statement's
// current row. Each read sees the engine's value as it is then; the text and
// blob views point straight into engine memory and copy nothing.
//
// Lifetime. A Value borrows its engine value unless it came from Dup: it is
// valid only while the engine keeps that value (a callback argument until the
// callback returns, a column until the statement steps, resets or closes),
// and Close merely forgets it. A Value from Dup owns an engine copy, which
// Close (or the destructor) frees. Copying a Value yields a borrowing view,
// never a second owner, so an engine copy is freed exactly once.
//
// Once its connection has closed, or its Conn object has been destroyed, a
// Value reads as the empty value (Type NULL_, 0, empty views), Dup gives the
// empty value, and an owned copy is already gone with the engine; Close and
// the destructor then do nothing. A Value knows its connection by an id that
// never names another one, so it may safely outlive the Conn.
//
// Used by the thread that is using its connection. A read that must call
// into the engine while another thread is inside the connection is refused
// and answers as the empty value (see Conn's thread rules).
#ifndef ORVAK_VALUE_H_
#define ORVAK_VALUE_H_

#include <cstdint>
#include <span>
#include <string_view>

#include "orvak/error.h"

// What follows is orvak's API: exported from a shared liborvak, whose
// own code is otherwise hidden.
#pragma GCC visibility push(default)

namespace orvak {

namespace internal {
struct ValueAccess;
}  // namespace internal

// SQLite's fundamental datatypes, with SQLite's values. NULL is a macro of
// the C library, so SQL NULL is spelled NULL_.
enum class Datatype : int32_t {
  INTEGER = 1,
  FLOAT = 2,
  TEXT = 3,
  BLOB = 4,
  NULL_ = 5,
};

class Value {
 public:
  // A view that refers to nothing: Type is NULL_, the views are empty.
  Value() = default;

  // Copies and moves. A copy borrows; a move carries ownership along.
  Value(const Value& v) : conn_(v.conn_), handle_(v.handle_) {}
  Value& operator=(const Value& v);
  Value(Value&& v) noexcept;
  Value& operator=(Value&& v) noexcept;
  // Frees an owned engine copy quietly.
  ~Value();

  // An owned copy in the same engine; it survives the original until the
  // connection closes. Out of engine memory is InternalError.
  Value Dup() const;

  Datatype Type() const;
  // The value converted as SQLite converts: 0 for NULL and for text that is
  // not a number.
  int64_t Int64() const;
  double Double() const;
  // The value as UTF-8 text, converting numbers (which changes the engine's
  // copy of the value in place, as in SQLite). Empty for NULL and for the
  // empty text: tell them apart by Type. The view ends before the NUL that
  // SQLite keeps after the text.
  std::string_view RawText() const;
  // The value's bytes; empty for NULL and for the empty BLOB.
  std::span<const uint8_t> RawBlob() const;

  // Frees an owned copy, or forgets a borrowed value; the value then refers
  // to nothing.
  void Close();

  uint32_t handle() const { return handle_; }
  bool owned() const { return owned_; }

 private:
  // The driver makes the values it hands out (callback arguments, columns).
  friend struct internal::ValueAccess;
  // Borrows the engine value at address handle in the engine of the
  // connection whose id is conn; handle 0 is the empty view.
  Value(uint64_t conn, uint32_t handle) : conn_(conn), handle_(handle) {}

  uint64_t conn_ = 0;    // the connection's id; 0 for none
  uint32_t handle_ = 0;  // engine address of the value; 0 for none
  bool owned_ = false;   // made by Dup: this Value frees it
};

}  // namespace orvak

#pragma GCC visibility pop

#endif  // ORVAK_VALUE_H_
