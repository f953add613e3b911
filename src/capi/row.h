// A statement's filled row (see sqlite3_stmt): the entries of its columns as
// glue_stmt.c's sqlite3_row_host writes them, 16 bytes each: the type (0 for
// a column to be read by its own call), the size of text and blobs, and the
// integer, the double's bits or the address.
#ifndef ORVAK_SRC_CAPI_ROW_H_
#define ORVAK_SRC_CAPI_ROW_H_

#include <cstdint>
#include <cstring>

#include "capi/capi.h"

namespace orvak::capi {

inline constexpr uint32_t kEntry = 16;

inline uint32_t EntryType(const uint8_t* e) {
  uint32_t v;
  std::memcpy(&v, e, sizeof v);
  return v;
}
inline uint32_t EntrySize(const uint8_t* e) {
  uint32_t v;
  std::memcpy(&v, e + 4, sizeof v);
  return v;
}
inline uint64_t EntryValue(const uint8_t* e) {
  uint64_t v;
  std::memcpy(&v, e + 8, sizeof v);
  return v;
}

// The entry of column col of the filled row, or null when the column is to
// be read by its own engine call (no row filled, a column the fill left, or
// col out of range). Counts the read, for the choice to fill the next row.
inline const uint8_t* FilledEntry(sqlite3_stmt* st, int col) {
  ++st->reads;
  if (static_cast<uint32_t>(col) < st->row_cols) [[likely]] {
    const uint8_t* e = st->row + size_t{static_cast<uint32_t>(col)} * kEntry;
    if (EntryType(e) != 0) [[likely]]
      return e;
  }
  return nullptr;
}

// Host pointer to an entry's bytes with extra bytes after them in engine
// memory; null for the null address.
inline const uint8_t* EntryBytes(const sqlite3_stmt* st, const uint8_t* e, uint32_t extra) {
  const uint64_t p = EntryValue(e);
  if (p == 0) return nullptr;
  if (p + EntrySize(e) + extra > st->size) [[unlikely]]
    return nullptr;  // only a damaged engine
  return st->base + p;
}

// Column col is to be read by its own call from now on: a read that may
// convert it in place.
inline void ForgetEntry(sqlite3_stmt* st, int col) {
  if (static_cast<uint32_t>(col) < st->row_cols)
    std::memset(st->row + size_t{static_cast<uint32_t>(col)} * kEntry, 0, sizeof(uint32_t));
  st->sized_col = -1;
}

// The row ends (step, reset, finalize).
inline void EndRow(sqlite3_stmt* st) {
  st->row_cols = 0;
  st->sized_col = -1;
  if (st->reads != 0) {
    st->last_reads = st->reads;
    st->reads = 0;
  }
}

// Whether a new row is worth filling: the last row read was read through
// enough of its columns (a row read a column or two at a time is not).
inline bool WorthFilling(const sqlite3_stmt* st) {
  return st->last_reads >= 2 && uint64_t{st->last_reads} * 4 >= st->width;
}

// Fills the current row; false when it cannot (no engine memory for the
// buffer), and the columns are read by their own calls (stmt.cc).
bool FillRow(sqlite3_stmt* st);
// Frees the buffer of the filled row.
void FreeRow(sqlite3_stmt* st);

}  // namespace orvak::capi

#endif  // ORVAK_SRC_CAPI_ROW_H_
