// Copies of a connection's databases as bytes: Serialize reads one out of
// the engine, Deserialize puts bytes in its place. A closed connection
// answers MISUSE, and so does one that another thread is inside.
#include <cstring>
#include <vector>

#include "base/fault.h"
#include "base/limits.h"
#include "driver/conn_state.h"
#include "engine/sqlite_abi.h"
#include "orvak/conn.h"

namespace orvak {

using internal::ConnAccess;
using internal::ConnState;
using internal::Ptr_t;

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
