// Reading the columns of a statement's current row.
//
// A Step that returns a row fills the whole row in one more engine call
// (sqlite3_row_host: per column its type and, where no conversion is needed,
// its value, text or bytes) into a buffer in engine memory that the
// statement keeps, and the row's reads are served from there. A statement
// whose last row was read through only a few of its columns reads each
// column by its own call instead, as filling a wide row costs more than a
// couple of reads (StmtState::StartRow decides at each Step).
//
// The fill serves only reads that convert nothing: the type; an INTEGER as an
// integer or a double (a plain cast, as SQLite makes it); a FLOAT as a double;
// TEXT as text; a BLOB as bytes; NULL as anything. Every other read goes to the
// engine as before. A text or blob read of another type, and a Value of the
// column, can change the column (a BLOB read as text becomes TEXT, its bytes
// may move), so such a read drops the column from the filled row and later
// reads of it go to the engine too. Text and blobs come back as views of
// engine memory, address and size from one engine call that asks for the
// address first, the order in which SQLite keeps the pair consistent. Only
// the reads that call into the engine hold the connection (InUse); a read of
// the filled row reads memory alone.
#include <bit>
#include <cstring>

#include "driver/conn_state.h"
#include "driver/stmt_state.h"
#include "engine/sqlite_abi.h"
#include "orvak/stmt.h"

namespace orvak {

using internal::ConnAccess;
using internal::ModuleOf;
using internal::Ptr_t;
using internal::StmtState;

namespace {

// The fields of an entry of the filled row (ORVAK_ROW_ENTRY bytes, glue/abi.h).
inline uint32_t TypeOf(const uint8_t* e) {
  uint32_t v;
  std::memcpy(&v, e + ORVAK_ROW_TYPE, sizeof v);
  return v;
}
inline uint32_t BytesOf(const uint8_t* e) {
  uint32_t v;
  std::memcpy(&v, e + ORVAK_ROW_BYTES, sizeof v);
  return v;
}
inline uint64_t ValueOf(const uint8_t* e) {
  uint64_t v;
  std::memcpy(&v, e + ORVAK_ROW_VALUE, sizeof v);
  return v;
}

inline internal::Wrapper& ConnWrapper(Conn* c) { return *ConnAccess::State(*c).wrp; }

// The view of n bytes at p, with extra bytes after them that must lie in
// engine memory too; empty for the null address.
std::span<const uint8_t> View(Conn* c, Ptr_t p, uint32_t n, uint32_t extra) {
  if (p == 0) return {};
  return ConnWrapper(c).memory().Bytes(p, uint64_t{n} + extra).first(n);
}

// The same from the engine's packed answer (address in the low half, size in
// the high half).
std::span<const uint8_t> Unpack(Conn* c, u64 packed, uint32_t extra) {
  return View(c, static_cast<Ptr_t>(packed), static_cast<uint32_t>(packed >> 32), extra);
}

}  // namespace

// The filled entry of column col, the common case inline: row_cols is 0
// while no row is filled (pending, or after Step, Reset and Close), and the
// first read of a pending row fills it (PendingEntry).
inline const uint8_t* StmtState::RowEntry(int col) const {
  ++reads;
  if (static_cast<uint32_t>(col) < row_cols) [[likely]] {
    const uint8_t* e = row + size_t{static_cast<uint32_t>(col)} * ORVAK_ROW_ENTRY;
    if (TypeOf(e) != 0) [[likely]]
      return e;
    return nullptr;
  }
  if (row_state != RowState::kPending) return nullptr;  // read by its own call
  // Never reached as Step stands: it fills a pending row before it returns.
  return PendingEntry(col);
}

bool StmtState::FillRow() const {
  row_state = RowState::kNone;  // this row's columns by their own calls, unless filled
  internal::Wrapper& w = ConnWrapper(conn);
  u32 n = ENGINE(sqlite3_row_host)(w.Module(), handle, row_buf, row_cap);
  if (n > row_cap) {
    FreeRow();
    const Ptr_t buf = w.TryNew(uint64_t{n} * ORVAK_ROW_ENTRY);
    if (buf == 0) return false;
    row = w.memory().Bytes(buf, uint64_t{n} * ORVAK_ROW_ENTRY).data();
    row_buf = buf;
    row_cap = n;
    n = ENGINE(sqlite3_row_host)(w.Module(), handle, row_buf, row_cap);
    if (n > row_cap) return false;
  }
  // Engine memory only grows and never moves: addresses below this size stay
  // valid for the row.
  base = w.memory().base();
  size = w.memory().size();
  row_cols = n;
  row_width = n;
  row_state = RowState::kFilled;
  return true;
}

const uint8_t* StmtState::PendingEntry(int col) const {
  // Refused, the row stays pending, and the read's own call is refused too.
  ORVAK_IN_USE(ConnAccess::State(*conn), nullptr);
  if (!FillRow() || static_cast<uint32_t>(col) >= row_cols)  // the engine's RANGE
    return nullptr;
  const uint8_t* e = row + size_t{static_cast<uint32_t>(col)} * ORVAK_ROW_ENTRY;
  return TypeOf(e) != 0 ? e : nullptr;
}

// The view of an entry's n bytes at p, and extra bytes after them that must
// lie in engine memory too; empty for the null address.
inline std::span<const uint8_t> StmtState::EntryBytes(const uint8_t* e, uint32_t extra) const {
  const uint64_t p = ValueOf(e);
  const uint32_t n = BytesOf(e);
  if (p == 0) return {};
  if (p + n + extra > size) [[unlikely]]
    return View(conn, static_cast<Ptr_t>(p), n, extra);  // faults: only a damaged engine
  return {base + p, n};
}

void StmtState::FreeRow() const {
  if (row_buf != 0) ConnWrapper(conn).Free(row_buf);
  row_buf = 0;
  row_cap = 0;
  row = nullptr;
}

void StmtState::Forget(int col) const {
  if (static_cast<uint32_t>(col) < row_cols)
    std::memset(row + size_t{static_cast<uint32_t>(col)} * ORVAK_ROW_ENTRY + ORVAK_ROW_TYPE, 0,
                sizeof(uint32_t));
}

// Each read tries the filled row first: without a row filled (and on a closed
// statement) that is no entry.
Datatype Stmt::ColumnType(int col) const {
  const StmtState& st = StmtState::Of(*this);
  if (const uint8_t* e = st.RowEntry(col)) return static_cast<Datatype>(TypeOf(e));
  if (st.handle == 0) return Datatype::NULL_;
  ORVAK_IN_USE(ConnAccess::State(*st.conn), Datatype::NULL_);
  return static_cast<Datatype>(
      ENGINE(sqlite3_column_type)(ModuleOf(st.conn), st.handle, static_cast<u32>(col)));
}

int64_t Stmt::ColumnInt64(int col) const {
  const StmtState& st = StmtState::Of(*this);
  if (const uint8_t* e = st.RowEntry(col)) {
    const uint32_t t = TypeOf(e);
    if (t == SQLITE_INTEGER) return static_cast<int64_t>(ValueOf(e));
    if (t == SQLITE_NULL) return 0;
  }
  if (st.handle == 0) return 0;
  ORVAK_IN_USE(ConnAccess::State(*st.conn), 0);
  return static_cast<int64_t>(
      ENGINE(sqlite3_column_int64)(ModuleOf(st.conn), st.handle, static_cast<u32>(col)));
}

double Stmt::ColumnDouble(int col) const {
  const StmtState& st = StmtState::Of(*this);
  if (const uint8_t* e = st.RowEntry(col)) {
    const uint32_t t = TypeOf(e);
    if (t == SQLITE_FLOAT) return std::bit_cast<double>(ValueOf(e));
    if (t == SQLITE_INTEGER) return static_cast<double>(static_cast<int64_t>(ValueOf(e)));
    if (t == SQLITE_NULL) return 0;
  }
  if (st.handle == 0) return 0;
  ORVAK_IN_USE(ConnAccess::State(*st.conn), 0);
  return ENGINE(sqlite3_column_double)(ModuleOf(st.conn), st.handle, static_cast<u32>(col));
}

std::string_view Stmt::ColumnRawText(int col) const {
  const StmtState& st = StmtState::Of(*this);
  std::span<const uint8_t> bytes;
  const uint8_t* e = st.RowEntry(col);
  const uint32_t t = e ? TypeOf(e) : 0;
  if (t == SQLITE_TEXT) {
    bytes = st.EntryBytes(e, 1);  // and the NUL after the text
  } else if (t != SQLITE_NULL) {
    if (st.handle == 0) return {};
    ORVAK_IN_USE(ConnAccess::State(*st.conn), {});
    st.Forget(col);
    const u64 packed =
        ENGINE(sqlite3_column_text_host)(ModuleOf(st.conn), st.handle, static_cast<u32>(col));
    bytes = Unpack(st.conn, packed, 1);
  }
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

std::span<const uint8_t> Stmt::ColumnRawBlob(int col) const {
  const StmtState& st = StmtState::Of(*this);
  const uint8_t* e = st.RowEntry(col);
  const uint32_t t = e ? TypeOf(e) : 0;
  if (t == SQLITE_BLOB) return st.EntryBytes(e, 0);
  if (t == SQLITE_NULL) return {};
  if (st.handle == 0) return {};
  ORVAK_IN_USE(ConnAccess::State(*st.conn), {});
  st.Forget(col);
  const u64 packed =
      ENGINE(sqlite3_column_blob_host)(ModuleOf(st.conn), st.handle, static_cast<u32>(col));
  return Unpack(st.conn, packed, 0);
}

Value Stmt::ColumnValue(int col) const {
  const StmtState& st = StmtState::Of(*this);
  (void)st.RowEntry(col);  // a pending row is filled first, so that the drop holds
  if (st.handle == 0) return {};
  ORVAK_IN_USE(ConnAccess::State(*st.conn), {});
  st.Forget(col);
  return internal::ValueAccess::Borrow(
      *st.conn, ENGINE(sqlite3_column_value)(ModuleOf(st.conn), st.handle, static_cast<u32>(col)));
}

}  // namespace orvak
