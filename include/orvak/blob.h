// Incremental I/O on one BLOB or TEXT value of a table (sqlite3_blob_*).
//
//   auto blob = orvak::Blob::Open(conn, "main", "files", "data", rowid, /*writable=*/true);
//   if (!blob) return blob.error();
//   ORVAK_RETURN_IF_ERROR((*blob)->Write(chunk, offset));
//
// A Blob reads and writes a value in place without loading it whole; its
// size is fixed (make room first, with zeroblob(n) in SQL). It is a
// statement of its connection: Conn::Close is BUSY while one is open, and
// destroying the connection closes it. A change to its row by any statement
// expires it: later calls fail with ABORT, and Reopen moves it to a row.
// Every call on a closed Blob is MISUSE, also once its Conn is destroyed.
// Used by the thread that is using its connection: see Conn's thread rules
// (a call refused there is MISUSE, Size answers 0, and the destructor waits).
#ifndef ORVAK_BLOB_H_
#define ORVAK_BLOB_H_

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string_view>

#include "orvak/error.h"

// What follows is orvak's API: exported from a shared liborvak, whose
// own code is otherwise hidden.
#pragma GCC visibility push(default)

namespace orvak {

class Conn;
namespace internal {
struct ConnAccess;
}

class Blob {
 public:
  // Opens column of the row rowid of table in database schema ("main",
  // "temp" or an attached name), for reading and, when writable, writing.
  static std::expected<std::unique_ptr<Blob>, Error> Open(Conn& c, std::string_view schema,
                                                          std::string_view table,
                                                          std::string_view column, int64_t rowid,
                                                          bool writable);
  // Closes quietly when Close was not called.
  ~Blob();
  Blob(const Blob&) = delete;
  Blob& operator=(const Blob&) = delete;

  // The value's size in bytes; 0 when closed.
  int64_t Size() const;
  // Fills out with the bytes from offset on; ERROR when they run past the
  // end (nothing is read then), ABORT once the Blob has expired.
  Error Read(std::span<uint8_t> out, int64_t offset);
  // Writes data at offset; ERROR when it runs past the end, ABORT once the
  // Blob has expired, READONLY for a Blob opened for reading.
  Error Write(std::span<const uint8_t> data, int64_t offset);
  // Moves to the same column of row rowid. On failure the Blob is expired
  // but stays open: Size is then 0, and Read and Write fail with ABORT
  // within the value it had, with ERROR past its end, as in SQLite.
  Error Reopen(int64_t rowid);
  // Closes the handle; the error of a failed write is reported here too.
  Error Close();

 private:
  friend struct internal::ConnAccess;
  Blob(Conn* c, uint32_t handle) : c_(c), handle_(handle) {}

  Conn* c_;
  uint32_t handle_;  // engine address of the blob handle; 0 once closed
};

}  // namespace orvak

#pragma GCC visibility pop

#endif  // ORVAK_BLOB_H_
