// What a Stmt holds, kept out of the public header so that it can change
// without changing the library's ABI.
//
// The state and the Stmt a user holds are one object in one allocation:
// Conn::Prepare makes a StmtState, of which Stmt is the empty base, and
// Stmt's destroying operator delete destroys and frees it as a StmtState.
// A member of Stmt reaches the state by a cast that costs no instruction,
// at the offsets its own fields had; a separate object behind a pointer
// would cost a load in every call.
#ifndef ORVAK_SRC_DRIVER_STMT_STATE_H_
#define ORVAK_SRC_DRIVER_STMT_STATE_H_

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "orvak/error.h"
#include "orvak/stmt.h"

namespace orvak::internal {

struct ConnState;

struct StmtState final : Stmt {
  // A new statement of c, prepared from text, of engine address h (the
  // only way one is made: Stmt's operator delete frees what this allocates).
  static std::unique_ptr<Stmt> Make(Conn* c, std::string_view text, uint32_t h);
  // Finalizes the statement quietly when Close was not called.
  ~StmtState();

  static StmtState& Of(Stmt& s) { return static_cast<StmtState&>(s); }
  static const StmtState& Of(const Stmt& s) { return static_cast<const StmtState&>(s); }

  // The current row as one engine call reads it (stmt_row.cc): the entry of
  // column col, or null when the column is to be read by its own call.
  const uint8_t* RowEntry(int col) const;
  const uint8_t* PendingEntry(int col) const;
  bool FillRow() const;
  std::span<const uint8_t> EntryBytes(const uint8_t* e, uint32_t extra) const;
  // Column col was read by its own call, which may have converted it.
  void Forget(int col) const;
  // Step, Reset and Close end the row. A Step that has one makes it pending,
  // and fills it, when the last row read was read through enough of its
  // columns; rows read a column or two at a time are not worth filling
  // whole. A row that cannot be filled (no engine memory for the buffer) is
  // read column by column.
  void StartRow() {
    row_state = last_reads >= 2 && uint64_t{last_reads} * 4 >= row_width ? RowState::kPending
                                                                         : RowState::kNone;
  }
  void EndRow() {
    row_state = RowState::kNone;
    row_cols = 0;
    if (reads != 0) {
      last_reads = reads;
      reads = 0;
    }
  }
  void FreeRow() const;

  Conn* conn;
  // conn's state, which lives as long as conn: one load fewer per call.
  ConnState* state;
  Error err;        // the error of the last Step, or none
  std::string sql;  // the whole text given to Prepare
  uint32_t handle;  // engine address of the statement; 0 once closed

  enum class RowState : uint8_t { kNone, kPending, kFilled };
  mutable RowState row_state = RowState::kNone;
  mutable uint32_t row_cols = 0;          // columns of the filled row; 0 while none is
  mutable uint32_t row_width = 0;         // columns of the last row filled
  mutable uint32_t row_cap = 0;           // entries the buffer holds
  mutable uint32_t row_buf = 0;           // engine address of the entries, or 0
  mutable uint8_t* row = nullptr;         // the same entries in host memory
  mutable const uint8_t* base = nullptr;  // engine memory, and its size when filled
  mutable uint64_t size = 0;
  mutable uint32_t reads = 0;  // column reads on the current row
  uint32_t last_reads = 0;     // column reads on the last row that had any
  bool running = false;        // the last Step returned a row, and no Reset since

 private:
  StmtState(Conn* c, std::string_view text, uint32_t h);
};

}  // namespace orvak::internal

#endif  // ORVAK_SRC_DRIVER_STMT_STATE_H_
