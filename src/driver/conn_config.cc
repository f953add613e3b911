// A connection's limits, switches, counters and metadata. Each is one engine
// call with its out-values in arena cells; a closed connection answers
// MISUSE or the neutral value its declaration gives, and so does one that
// another thread is inside.
#include <cstring>
#include <string>

#include "base/fault.h"
#include "base/limits.h"
#include "driver/conn_state.h"
#include "engine/sqlite_abi.h"
#include "orvak/conn.h"

namespace orvak {

using internal::ConnAccess;
using internal::ConnState;
using internal::Ptr_t;

namespace {

// A schema name for the engine: a NUL-terminated copy on the arena, or the
// null address for an empty name where the engine reads that as "any".
Ptr_t SchemaName(internal::Arena& arena, std::string_view name, bool empty_is_null) {
  // Address 0 is the engine's NULL, which is different from the address of an empty string: NULL
  // leaves the schema open, while an empty string is itself a name to be matched.
  if (name.empty() && empty_is_null) return 0;
  return arena.String(name);
}

}  // namespace

// Returns the limit in force before the call. Every negative value is passed as -1, which the
// engine takes as a query that changes nothing, so Limit(category, -5) only reads. A result of -1
// means no limit was read.
int Conn::Limit(LimitCategory category, int value) {
  if (s_->handle == 0) return -1;
  ORVAK_IN_USE(*s_, -1);
  return static_cast<int>(ENGINE(sqlite3_limit)(s_->wrp->Module(), s_->handle,
                                                static_cast<u32>(category),
                                                static_cast<u32>(value < 0 ? -1 : value)));
}

// Sets or queries one on/off switch and returns its state after the call. A negative value
// queries, zero turns it off and any other value turns it on, so -7 goes to the engine as -1 and 5
// as 1.
std::expected<bool, Error> Conn::DbConfig(DbConfigOption option, int value) {
  if (s_->handle == 0) return std::unexpected(ErrorCode::MISUSE);
  ORVAK_IN_USE(*s_, std::unexpected(internal::InUseError()));
  internal::Memory& mem = s_->wrp->memory();
  auto mark = s_->arena.Take();
  // The variadic arguments (int on/off, int* result) as wasm32 passes them:
  // in memory, each at its natural alignment.
  const Ptr_t args = s_->arena.New(2 * internal::IntLen);
  const Ptr_t result = s_->arena.New(internal::IntLen);
  mem.Write32(args, static_cast<u32>(value < 0 ? -1 : (value ? 1 : 0)));
  // The second variadic argument is a pointer, so the address of the result cell is stored here,
  // not its content. The engine follows it to write the switch's state.
  mem.Write32(args + internal::IntLen, result);
  mem.Write32(result, 0);
  const Res_t rc =
      ENGINE(sqlite3_db_config)(s_->wrp->Module(), s_->handle, static_cast<u32>(option), args);
  if (Error err = internal::ErrorOf(*this, rc)) return std::unexpected(err);
  return mem.Read32(result) != 0;
}

std::expected<StatusCounter, Error> Conn::Status(DbStatus op, bool reset) {
  if (s_->handle == 0) return std::unexpected(ErrorCode::MISUSE);
  ORVAK_IN_USE(*s_, std::unexpected(internal::InUseError()));
  internal::Memory& mem = s_->wrp->memory();
  auto mark = s_->arena.Take();
  // Two 64-bit out-cells side by side: the current value at offset 0 and the high-water mark at
  // offset 8. With reset set, the engine reports the old mark before lowering it.
  const Ptr_t cells = s_->arena.New(16);
  mem.Write64(cells, 0);
  mem.Write64(cells + 8, 0);
  const Res_t rc = ENGINE(sqlite3_db_status64)(s_->wrp->Module(), s_->handle, static_cast<u32>(op),
                                               cells, cells + 8, reset ? 1 : 0);
  if (Error err = internal::ErrorOf(*this, rc)) return std::unexpected(err);
  return StatusCounter{static_cast<int64_t>(mem.Read64(cells)),
                       static_cast<int64_t>(mem.Read64(cells + 8))};
}

// An empty schema makes the engine search every attached database for the table. Table and column
// are always passed as strings, even when empty.
std::expected<ColumnMetadata, Error> Conn::TableColumnMetadata(std::string_view schema,
                                                               std::string_view table,
                                                               std::string_view column) {
  if (s_->handle == 0) return std::unexpected(ErrorCode::MISUSE);
  ORVAK_IN_USE(*s_, std::unexpected(internal::InUseError()));
  internal::Memory& mem = s_->wrp->memory();
  auto mark = s_->arena.Take();
  const Ptr_t db = SchemaName(s_->arena, schema, true);
  const Ptr_t tab = s_->arena.String(table);
  const Ptr_t col = s_->arena.String(column);
  // Five 4-byte cells, at offsets 0 to 16: pointers to the declared type and the collation name,
  // then the flags for NOT NULL, primary key and autoincrement. They are zeroed first, so a
  // pointer the engine leaves unset reads as null and becomes an empty string below.
  const Ptr_t cells = s_->arena.New(5 * internal::PtrLen);
  for (u32 i = 0; i < 5; i++) mem.Write32(cells + 4 * i, 0);
  const Res_t rc =
      ENGINE(sqlite3_table_column_metadata)(s_->wrp->Module(), s_->handle, db, tab, col, cells,
                                            cells + 4, cells + 8, cells + 12, cells + 16);
  if (Error err = internal::ErrorOf(*this, rc)) return std::unexpected(err);
  // The texts belong to the engine and may not outlive its next call, so they are copied out
  // before returning.
  auto text = [&](Ptr_t cell) {
    const Ptr_t p = mem.Read32(cell);
    return p == 0 ? std::string() : mem.ReadString(p, internal::kMaxName);
  };
  return ColumnMetadata{text(cells), text(cells + 4), mem.Read32(cells + 8) != 0,
                        mem.Read32(cells + 12) != 0, mem.Read32(cells + 16) != 0};
}

// An empty result has several causes: a closed or busy connection, an unknown schema, or a
// temporary or in-memory database, which has no file name.
std::string Conn::Filename(std::string_view schema) const {
  if (s_->handle == 0) return {};
  ORVAK_IN_USE(*s_, {});
  internal::Memory& mem = s_->wrp->memory();
  auto mark = s_->arena.Take();
  const Ptr_t p =
      ENGINE(sqlite3_db_filename)(s_->wrp->Module(), s_->handle, s_->arena.String(schema));
  return p == 0 ? std::string() : mem.ReadString(p, internal::kMaxName);
}

std::optional<bool> Conn::ReadOnly(std::string_view schema) const {
  if (s_->handle == 0) return std::nullopt;
  ORVAK_IN_USE(*s_, std::nullopt);
  auto mark = s_->arena.Take();
  // The engine answers -1 for an unknown schema, which arrives as the unsigned 0xFFFFFFFF. The
  // cast restores the sign, without which the test below could not tell it from read-only.
  const int32_t r = static_cast<int32_t>(
      ENGINE(sqlite3_db_readonly)(s_->wrp->Module(), s_->handle, s_->arena.String(schema)));
  if (r < 0) return std::nullopt;
  return r != 0;
}

}  // namespace orvak
