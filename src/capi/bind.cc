// Binding parameters. Text and blobs are copied into the engine (engine
// memory is not the caller's), so SQLite is done with the caller's buffer
// when the bind returns: a destructor given for it is called then, once,
// also when the bind fails, as SQLite calls it; never for a null buffer
// bound as NULL, nor for SQLITE_STATIC and SQLITE_TRANSIENT.
#include <cstring>
#include <span>
#include <string_view>

#include "capi/capi.h"
#include "driver/bind_copy.h"

namespace orvak::capi {

namespace {

constexpr u32 kTransient = static_cast<u32>(-1);  // SQLITE_TRANSIENT in the engine
using internal::kSmallBindCopy;

inline void Dispose(void (*xDel)(void*), const void* p) {
  if (xDel != SQLITE_STATIC && xDel != SQLITE_TRANSIENT) xDel(const_cast<void*>(p));
}

// Text in an encoding the driver's BindText does not take (UTF-16): copied
// as bytes for the engine, which converts it.
int BindEncoded(sqlite3* db, sqlite3_stmt* stmt, int i, const void* z, uint64_t n, u32 enc) {
  ConnState& s = *db->s;
  auto mark = s.arena.Take();
  const Ptr_t p = s.arena.New(static_cast<uint32_t>(n) + 2);
  if (n != 0) std::memcpy(MemoryOf(db).Bytes(p, n).data(), z, n);
  const Res_t rc = ENGINE(sqlite3_bind_text64)(ModuleOf(db), stmt->h, static_cast<u32>(i), p, n,
                                               kTransient, enc);
  return Masked(db, rc);
}

// Text and blobs up to kSmallBindCopy bytes are copied onto the arena, past what is in
// use (a callback of the engine may take arena space too), and the engine
// copies them again into the parameter, reusing its buffer from the last
// bind; larger ones are copied once onto the engine heap and handed over
// (the engine frees them, also when the bind fails). As orvak::Stmt binds.
int BindBytes(sqlite3* db, sqlite3_stmt* stmt, int i, const void* z, uint64_t n, bool text) {
  ConnState& s = *db->s;
  internal::Wrapper& w = *s.wrp;
  internal::Arena& arena = s.arena;
  const int32_t used = arena.next();
  Res_t rc;
  if (n <= kSmallBindCopy && internal::Arena::kSize - used >= static_cast<int32_t>(n) &&
      arena.base() != 0) [[likely]] {
    const Ptr_t p = arena.base() + static_cast<Ptr_t>(used);
    if (n != 0) std::memcpy(w.memory().Bytes(p, n).data(), z, n);
    arena.set_next(used + static_cast<int32_t>(n));
    rc = text ? ENGINE(sqlite3_bind_text64)(w.Module(), stmt->h, static_cast<u32>(i), p, n,
                                            kTransient, SQLITE_UTF8)
              : ENGINE(sqlite3_bind_blob64)(w.Module(), stmt->h, static_cast<u32>(i), p, n,
                                            kTransient);
    arena.set_next(used);
  } else if (n <= kSmallBindCopy) {
    // The arena nearly full (a bind inside a callback of a call that took
    // most of it): its overflow.
    auto mark = arena.Take();
    const Ptr_t p = arena.New(static_cast<uint32_t>(n));
    if (n != 0) std::memcpy(w.memory().Bytes(p, n).data(), z, n);
    rc = text ? ENGINE(sqlite3_bind_text64)(w.Module(), stmt->h, static_cast<u32>(i), p, n,
                                            kTransient, SQLITE_UTF8)
              : ENGINE(sqlite3_bind_blob64)(w.Module(), stmt->h, static_cast<u32>(i), p, n,
                                            kTransient);
  } else {
    const Ptr_t copy = w.New(n + 1);  // the engine owns it from here on
    std::memcpy(w.memory().Bytes(copy, n).data(), z, n);
    w.memory().Bytes(copy + static_cast<Ptr_t>(n), 1)[0] = 0;
    rc = text ? ENGINE(sqlite3_bind_text_host)(w.Module(), stmt->h, static_cast<u32>(i), copy,
                                               static_cast<u32>(n))
              : ENGINE(sqlite3_bind_blob_host)(w.Module(), stmt->h, static_cast<u32>(i), copy,
                                               static_cast<u32>(n));
  }
  return Masked(db, static_cast<int>(rc));
}

int BindNull(sqlite3* db, sqlite3_stmt* stmt, int i) {
  return Masked(
      db, static_cast<int>(ENGINE(sqlite3_bind_null)(ModuleOf(db), stmt->h, static_cast<u32>(i))));
}

int TooBig(sqlite3* db) {
  SetOwnError(db, SQLITE_TOOBIG);
  return SQLITE_TOOBIG;
}

int BindText(sqlite3_stmt* stmt, int i, const char* z, uint64_t n, void (*xDel)(void*),
             unsigned char enc) {
  const int rc = StmtCall(stmt, [&](sqlite3* db) {
    if (z == nullptr) return BindNull(db, stmt, i);
    if (n > static_cast<uint64_t>(Stmt::kMaxLength)) return TooBig(db);
    if (enc == SQLITE_UTF8) [[likely]]
      return BindBytes(db, stmt, i, z, n, true);
    if (enc == SQLITE_UTF16 || enc == SQLITE_UTF16_ALIGNED) enc = kUtf16Native;
    if (enc != SQLITE_UTF16LE && enc != SQLITE_UTF16BE) {
      SetOwnError(db, SQLITE_MISUSE);
      return SQLITE_MISUSE;
    }
    return BindEncoded(db, stmt, i, z, n & ~uint64_t{1}, enc);
  });
  if (z != nullptr || rc != SQLITE_OK) Dispose(xDel, z);
  return rc;
}

int BindBlob(sqlite3_stmt* stmt, int i, const void* z, uint64_t n, void (*xDel)(void*)) {
  const int rc = StmtCall(stmt, [&](sqlite3* db) {
    if (z == nullptr) return BindNull(db, stmt, i);
    if (n > static_cast<uint64_t>(Stmt::kMaxLength)) return TooBig(db);
    // The engine wants a non-null address for an empty BLOB: a zero-length
    // zeroblob is the same value without one.
    if (n == 0)
      return Masked(db, static_cast<int>(ENGINE(sqlite3_bind_zeroblob)(ModuleOf(db), stmt->h,
                                                                       static_cast<u32>(i), 0)));
    return BindBytes(db, stmt, i, z, n, false);
  });
  if (z != nullptr || rc != SQLITE_OK) Dispose(xDel, z);
  return rc;
}

}  // namespace

}  // namespace orvak::capi

using orvak::capi::Masked;
using orvak::capi::ModuleOf;
using orvak::capi::StmtCall;
using orvak::capi::StmtQuery;

extern "C" {

int sqlite3_bind_null(sqlite3_stmt* stmt, int i) {
  return StmtCall(stmt, [&](sqlite3* db) { return orvak::capi::BindNull(db, stmt, i); });
}

int sqlite3_bind_int64(sqlite3_stmt* stmt, int i, sqlite3_int64 v) {
  return StmtCall(stmt, [&](sqlite3* db) {
    return Masked(db, static_cast<int>(ENGINE(sqlite3_bind_int64)(
                          ModuleOf(db), stmt->h, static_cast<u32>(i), static_cast<u64>(v))));
  });
}

int sqlite3_bind_int(sqlite3_stmt* stmt, int i, int v) { return sqlite3_bind_int64(stmt, i, v); }

int sqlite3_bind_double(sqlite3_stmt* stmt, int i, double v) {
  return StmtCall(stmt, [&](sqlite3* db) {
    return Masked(db, static_cast<int>(ENGINE(sqlite3_bind_double)(ModuleOf(db), stmt->h,
                                                                   static_cast<u32>(i), v)));
  });
}

// The common bind, short text with SQLITE_TRANSIENT or SQLITE_STATIC, on
// the arena without a call; any other takes BindText.
int sqlite3_bind_text(sqlite3_stmt* stmt, int i, const char* z, int n, void (*xDel)(void*)) {
  if (stmt != nullptr && z != nullptr && n >= 0 &&
      static_cast<uint32_t>(n) <= orvak::internal::kSmallBindCopy &&
      (xDel == SQLITE_TRANSIENT || xDel == SQLITE_STATIC)) [[likely]] {
    sqlite3* db = stmt->db;
    orvak::capi::Entry entry(db);
    if (!entry.refused()) [[likely]] {
      orvak::capi::ClearOwnError(db);
      orvak::internal::ConnState& s = *db->s;
      orvak::internal::Arena& arena = s.arena;
      const int32_t used = arena.next();
      if (orvak::internal::Arena::kSize - used >= n && arena.base() != 0) [[likely]] {
        orvak::internal::Wrapper& w = *s.wrp;
        const orvak::capi::Ptr_t p = arena.base() + static_cast<orvak::capi::Ptr_t>(used);
        try {
          if (n != 0)
            orvak::internal::CopyText(w.memory().Bytes(p, static_cast<uint32_t>(n)).data(),
                                      std::string_view(z, static_cast<size_t>(n)));
          arena.set_next(used + n);
          const int rc = static_cast<int>(ENGINE(sqlite3_bind_text64)(
              w.Module(), stmt->h, static_cast<u32>(i), p, static_cast<u64>(n),
              orvak::capi::kTransient, SQLITE_UTF8));
          arena.set_next(used);
          return Masked(db, rc);
        } catch (const orvak::InternalError&) {
          arena.set_next(used);
          return orvak::capi::OutOfMemory(db);
        }
      }
    }
  }
  const uint64_t len = z == nullptr ? 0 : n < 0 ? std::strlen(z) : static_cast<uint64_t>(n);
  return orvak::capi::BindText(stmt, i, z, len, xDel, SQLITE_UTF8);
}

int sqlite3_bind_text64(sqlite3_stmt* stmt, int i, const char* z, sqlite3_uint64 n,
                        void (*xDel)(void*), unsigned char encoding) {
  return orvak::capi::BindText(stmt, i, z, n, xDel, encoding);
}

int sqlite3_bind_text16(sqlite3_stmt* stmt, int i, const void* z, int n, void (*xDel)(void*)) {
  uint64_t len = static_cast<uint64_t>(n);
  if (z != nullptr && n < 0) {
    const auto* t = static_cast<const char16_t*>(z);
    len = 0;
    while (t[len / 2] != 0) len += 2;
  }
  return orvak::capi::BindText(stmt, i, static_cast<const char*>(z), len, xDel,
                               orvak::capi::kUtf16Native);
}

int sqlite3_bind_blob(sqlite3_stmt* stmt, int i, const void* z, int n, void (*xDel)(void*)) {
  // A negative size is misuse, and the destructor is not called.
  if (n < 0) return SQLITE_MISUSE;
  return orvak::capi::BindBlob(stmt, i, z, static_cast<uint64_t>(n), xDel);
}

int sqlite3_bind_blob64(sqlite3_stmt* stmt, int i, const void* z, sqlite3_uint64 n,
                        void (*xDel)(void*)) {
  return orvak::capi::BindBlob(stmt, i, z, n, xDel);
}

int sqlite3_bind_zeroblob(sqlite3_stmt* stmt, int i, int n) {
  return StmtCall(stmt, [&](sqlite3* db) {
    return Masked(
        db, static_cast<int>(ENGINE(sqlite3_bind_zeroblob)(
                ModuleOf(db), stmt->h, static_cast<u32>(i), static_cast<u32>(n < 0 ? 0 : n))));
  });
}

int sqlite3_bind_zeroblob64(sqlite3_stmt* stmt, int i, sqlite3_uint64 n) {
  return StmtCall(stmt, [&](sqlite3* db) {
    return Masked(db, static_cast<int>(ENGINE(sqlite3_bind_zeroblob64)(ModuleOf(db), stmt->h,
                                                                       static_cast<u32>(i), n)));
  });
}

int sqlite3_bind_value(sqlite3_stmt* stmt, int i, const sqlite3_value* v) {
  sqlite3_value* value = const_cast<sqlite3_value*>(v);
  switch (sqlite3_value_type(value)) {
    case SQLITE_INTEGER:
      return sqlite3_bind_int64(stmt, i, sqlite3_value_int64(value));
    case SQLITE_FLOAT:
      return sqlite3_bind_double(stmt, i, sqlite3_value_double(value));
    case SQLITE_BLOB: {
      const void* p = sqlite3_value_blob(value);
      const int n = sqlite3_value_bytes(value);
      if (p == nullptr) return sqlite3_bind_zeroblob(stmt, i, n);
      return sqlite3_bind_blob(stmt, i, p, n, SQLITE_TRANSIENT);
    }
    case SQLITE_TEXT: {
      const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(value));
      return sqlite3_bind_text(stmt, i, p, sqlite3_value_bytes(value), SQLITE_TRANSIENT);
    }
    default:
      return sqlite3_bind_null(stmt, i);
  }
}

// The engine cannot hold a host pointer: the parameter is NULL, as a pointer
// reads to SQL, and SQLite is done with the pointer at once.
int sqlite3_bind_pointer(sqlite3_stmt* stmt, int i, void* p, const char* type,
                         void (*xDel)(void*)) {
  (void)type;
  const int rc = sqlite3_bind_null(stmt, i);
  if (xDel != nullptr) xDel(p);
  return rc;
}

int sqlite3_bind_parameter_count(sqlite3_stmt* stmt) {
  return StmtQuery(stmt, 0, [&] { return stmt->s->BindParameterCount(); });
}

const char* sqlite3_bind_parameter_name(sqlite3_stmt* stmt, int i) {
  return StmtQuery(stmt, static_cast<const char*>(nullptr),
                   [&] { return stmt->s->BindParameterName(i).data(); });
}

int sqlite3_bind_parameter_index(sqlite3_stmt* stmt, const char* zName) {
  if (zName == nullptr) return 0;
  return StmtQuery(stmt, 0, [&] { return stmt->s->BindParameterIndex(zName); });
}

}  // extern "C"
