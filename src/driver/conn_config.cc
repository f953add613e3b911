// A connection's limits, switches, counters and metadata, and copies of its
// databases as bytes. Each is one engine call with its out-values in arena
// cells; a closed connection answers MISUSE or the neutral value its
// declaration gives, and so does one that another thread is inside.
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
  if (name.empty() && empty_is_null) return 0;
  return arena.String(name);
}

}  // namespace

int Conn::Limit(LimitCategory category, int value) {
  if (s_->handle == 0) return -1;
  ORVAK_IN_USE(*s_, -1);
  return static_cast<int>(ENGINE(sqlite3_limit)(s_->wrp->Module(), s_->handle,
                                                static_cast<u32>(category),
                                                static_cast<u32>(value < 0 ? -1 : value)));
}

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
  const Ptr_t cells = s_->arena.New(16);
  mem.Write64(cells, 0);
  mem.Write64(cells + 8, 0);
  const Res_t rc = ENGINE(sqlite3_db_status64)(s_->wrp->Module(), s_->handle, static_cast<u32>(op),
                                               cells, cells + 8, reset ? 1 : 0);
  if (Error err = internal::ErrorOf(*this, rc)) return std::unexpected(err);
  return StatusCounter{static_cast<int64_t>(mem.Read64(cells)),
                       static_cast<int64_t>(mem.Read64(cells + 8))};
}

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
  const Ptr_t cells = s_->arena.New(5 * internal::PtrLen);
  for (u32 i = 0; i < 5; i++) mem.Write32(cells + 4 * i, 0);
  const Res_t rc =
      ENGINE(sqlite3_table_column_metadata)(s_->wrp->Module(), s_->handle, db, tab, col, cells,
                                            cells + 4, cells + 8, cells + 12, cells + 16);
  if (Error err = internal::ErrorOf(*this, rc)) return std::unexpected(err);
  auto text = [&](Ptr_t cell) {
    const Ptr_t p = mem.Read32(cell);
    return p == 0 ? std::string() : mem.ReadString(p, internal::kMaxName);
  };
  return ColumnMetadata{text(cells), text(cells + 4), mem.Read32(cells + 8) != 0,
                        mem.Read32(cells + 12) != 0, mem.Read32(cells + 16) != 0};
}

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
  const int32_t r = static_cast<int32_t>(
      ENGINE(sqlite3_db_readonly)(s_->wrp->Module(), s_->handle, s_->arena.String(schema)));
  if (r < 0) return std::nullopt;
  return r != 0;
}

std::expected<std::vector<uint8_t>, Error> Conn::Serialize(std::string_view schema) {
  if (s_->handle == 0) return std::unexpected(ErrorCode::MISUSE);
  ORVAK_IN_USE(*s_, std::unexpected(internal::InUseError()));
  internal::Wrapper& w = *s_->wrp;
  internal::Memory& mem = w.memory();
  auto mark = s_->arena.Take();
  const Ptr_t name = s_->arena.String(schema);
  // sqlite3_serialize answers null both for a schema that does not exist and
  // for an empty database: ask for the schema first.
  if (static_cast<int32_t>(ENGINE(sqlite3_txn_state)(w.Module(), s_->handle, name)) < 0)
    return std::unexpected(Error::Record({}, "unknown database " + std::string(schema), "",
                                         static_cast<Res_t>(ErrorCode::ERROR)));
  const Ptr_t size = s_->arena.New(8);
  mem.Write64(size, 0);
  // sqlite3_serialize reports a failure only through the connection's error
  // code, which an empty exec clears first; and it zero-fills a page it
  // cannot read, which only the file layer's record of failed reads reveals.
  (void)ENGINE(sqlite3_exec)(w.Module(), s_->handle, s_->arena.String(""), 0, 0, 0);
  w.set_sys_error({});
  w.set_read_failure(0);
  // A copy, which the host frees: no SQLITE_SERIALIZE_NOCOPY.
  const Ptr_t p = ENGINE(sqlite3_serialize)(w.Module(), s_->handle, name, size, /*mFlags=*/0);
  const int64_t n = static_cast<int64_t>(mem.Read64(size));
  if (Error sys = w.sys_error()) {
    w.Free(p);
    w.set_sys_error({});
    return std::unexpected(
        Error::SysError(std::move(sys), static_cast<uint32_t>(ErrorCode::IOERR)));
  }
  if (const int32_t failed = w.read_failure(); failed != 0) {
    w.Free(p);
    return std::unexpected(Error(static_cast<ExtendedErrorCode>(failed)));
  }
  if (p == 0) {
    // Size -1: no page count, because the schema has no file yet (an unused
    // temp schema) or because reading it failed.
    const Res_t rc = static_cast<Res_t>(ENGINE(sqlite3_extended_errcode)(w.Module(), s_->handle));
    if (n < 0 && rc != 0) return std::unexpected(internal::ErrorOf(*this, rc));
    if (n > 0) internal::FaultOutOfMemory();
    return std::vector<uint8_t>();
  }
  const std::span<const uint8_t> bytes = mem.Bytes(p, static_cast<uint64_t>(n));
  std::vector<uint8_t> out(bytes.begin(), bytes.end());
  w.Free(p);
  return out;
}

Error Conn::Deserialize(std::string_view schema, std::span<const uint8_t> bytes, bool read_only) {
  if (s_->handle == 0) return ErrorCode::MISUSE;
  ORVAK_IN_USE(*s_, internal::InUseError());
  internal::Wrapper& w = *s_->wrp;
  auto mark = s_->arena.Take();
  const Ptr_t name = s_->arena.String(schema);
  // The engine owns the copy from here on (FREEONCLOSE), and frees it even
  // when deserializing fails.
  const Ptr_t p = w.New(bytes.empty() ? 1 : bytes.size());
  if (!bytes.empty())
    std::memcpy(w.memory().Bytes(p, bytes.size()).data(), bytes.data(), bytes.size());
  const u32 flags = SQLITE_DESERIALIZE_FREEONCLOSE |
                    (read_only ? SQLITE_DESERIALIZE_READONLY : SQLITE_DESERIALIZE_RESIZEABLE);
  const Res_t rc = ENGINE(sqlite3_deserialize)(w.Module(), s_->handle, name, p, bytes.size(),
                                               bytes.size(), flags);
  return internal::ErrorOf(*this, rc);
}

}  // namespace orvak
