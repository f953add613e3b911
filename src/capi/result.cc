// The results of a user function call, set on the engine's context record.
// Text and blobs are copied into the engine, so a destructor given for the
// caller's buffer is called as the setter returns.
//
// Numbers, NULL, UTF-8 text and blobs, a user function's results on every
// call, are set through the driver's Context, which writes a number or NULL
// straight into the result's record when that releases nothing, as SQLite's
// setter would, and hands bytes over in one copy.
#include <cstring>

#include "capi/capi.h"
#include "orvak/context.h"

namespace orvak::capi {

namespace {

constexpr u32 kTransient = static_cast<u32>(-1);  // SQLITE_TRANSIENT in the engine

// f(the driver's Context of ctx), inside the callback that received ctx.
template <typename F>
void ContextCall(sqlite3_context* ctx, F&& f) {
  if (ctx == nullptr || ctx->db == nullptr || ctx->db->conn == nullptr) [[unlikely]]
    return;
  try {
    f(internal::ContextAccess::Make(ctx->db->conn.get(), ctx->addr));
  } catch (const InternalError&) {
    ContextEngineCall(ctx, [](sqlite3*, Z_engine_instance_t* m, u32 c) {
      ENGINE(sqlite3_result_error_nomem)(m, c);
    });
  }
}

inline void Dispose(void (*xDel)(void*), const void* p) {
  if (p != nullptr && xDel != SQLITE_STATIC && xDel != SQLITE_TRANSIENT) xDel(const_cast<void*>(p));
}

// Bytes copied onto the connection's arena for the engine to copy again.
template <typename F>
void WithCopy(sqlite3* db, const void* z, uint64_t n, F&& f) {
  internal::Arena& arena = db->s->arena;
  auto mark = arena.Take();
  const Ptr_t p = arena.New(static_cast<uint32_t>(n) + 2);
  if (n != 0) std::memcpy(MemoryOf(db).Bytes(p, n).data(), z, n);
  std::memset(MemoryOf(db).Bytes(p + static_cast<uint32_t>(n), 2).data(), 0, 2);
  f(p);
}

void ResultText(sqlite3_context* ctx, const void* z, uint64_t n, void (*xDel)(void*), u32 enc) {
  if (enc == SQLITE_UTF8 && z != nullptr) {
    ContextCall(ctx, [&](const Context& c) {
      c.ResultText(std::string_view(static_cast<const char*>(z), n));
    });
    Dispose(xDel, z);
    return;
  }
  ContextEngineCall(ctx, [&](sqlite3* db, Z_engine_instance_t* m, u32 c) {
    if (z == nullptr) {
      ENGINE(sqlite3_result_null)(m, c);
    } else if (n > static_cast<uint64_t>(Stmt::kMaxLength)) {
      ENGINE(sqlite3_result_error_toobig)(m, c);
    } else {
      WithCopy(db, z, n, [&](Ptr_t p) {
        ENGINE(sqlite3_result_text64)(m, c, p, n, kTransient, enc);
      });
    }
  });
  Dispose(xDel, z);
}

// No bytes is NULL, as SQLite sets a result from a null buffer.
void ResultBlob(sqlite3_context* ctx, const void* z, uint64_t n, void (*xDel)(void*)) {
  if (z == nullptr) return sqlite3_result_null(ctx);
  ContextCall(
      ctx, [&](const Context& c) { c.ResultBlob(std::span(static_cast<const uint8_t*>(z), n)); });
  Dispose(xDel, z);
}

uint64_t Utf16Bytes(const void* z, int n) {
  if (z == nullptr) return 0;
  if (n >= 0) return static_cast<uint64_t>(n);
  const auto* t = static_cast<const char16_t*>(z);
  uint64_t len = 0;
  while (t[len / 2] != 0) len += 2;
  return len;
}

}  // namespace

}  // namespace orvak::capi

using orvak::capi::ContextCall;
using orvak::capi::ContextEngineCall;
using orvak::capi::Ptr_t;

extern "C" {

void sqlite3_result_null(sqlite3_context* ctx) {
  ContextCall(ctx, [](const orvak::Context& c) { c.ResultNull(); });
}

void sqlite3_result_int(sqlite3_context* ctx, int v) {
  ContextCall(ctx, [&](const orvak::Context& c) { c.ResultInt64(v); });
}

void sqlite3_result_int64(sqlite3_context* ctx, sqlite3_int64 v) {
  ContextCall(ctx, [&](const orvak::Context& c) { c.ResultInt64(v); });
}

// NaN is NULL, as in SQLite.
void sqlite3_result_double(sqlite3_context* ctx, double v) {
  ContextCall(ctx, [&](const orvak::Context& c) { c.ResultFloat(v); });
}

void sqlite3_result_text(sqlite3_context* ctx, const char* z, int n, void (*xDel)(void*)) {
  const uint64_t len = z == nullptr ? 0 : n < 0 ? std::strlen(z) : static_cast<uint64_t>(n);
  orvak::capi::ResultText(ctx, z, len, xDel, SQLITE_UTF8);
}

void sqlite3_result_text64(sqlite3_context* ctx, const char* z, sqlite3_uint64 n,
                           void (*xDel)(void*), unsigned char encoding) {
  if (encoding == SQLITE_UTF16 || encoding == SQLITE_UTF16_ALIGNED)
    encoding = orvak::capi::kUtf16Native;
  if (encoding != SQLITE_UTF8) n &= ~sqlite3_uint64{1};
  orvak::capi::ResultText(ctx, z, n, xDel, encoding);
}

void sqlite3_result_text16(sqlite3_context* ctx, const void* z, int n, void (*xDel)(void*)) {
  orvak::capi::ResultText(ctx, z, orvak::capi::Utf16Bytes(z, n), xDel, orvak::capi::kUtf16Native);
}
void sqlite3_result_text16le(sqlite3_context* ctx, const void* z, int n, void (*xDel)(void*)) {
  orvak::capi::ResultText(ctx, z, orvak::capi::Utf16Bytes(z, n), xDel, SQLITE_UTF16LE);
}
void sqlite3_result_text16be(sqlite3_context* ctx, const void* z, int n, void (*xDel)(void*)) {
  orvak::capi::ResultText(ctx, z, orvak::capi::Utf16Bytes(z, n), xDel, SQLITE_UTF16BE);
}

// A negative size sets nothing, as SQLite's API armor has it; the buffer
// goes to its destructor all the same.
void sqlite3_result_blob(sqlite3_context* ctx, const void* z, int n, void (*xDel)(void*)) {
  if (n < 0) return orvak::capi::Dispose(xDel, z);
  orvak::capi::ResultBlob(ctx, z, static_cast<uint64_t>(n), xDel);
}

void sqlite3_result_blob64(sqlite3_context* ctx, const void* z, sqlite3_uint64 n,
                           void (*xDel)(void*)) {
  orvak::capi::ResultBlob(ctx, z, n, xDel);
}

void sqlite3_result_zeroblob(sqlite3_context* ctx, int n) {
  ContextEngineCall(ctx, [&](sqlite3*, Z_engine_instance_t* m, u32 c) {
    ENGINE(sqlite3_result_zeroblob)(m, c, static_cast<u32>(n < 0 ? 0 : n));
  });
}

int sqlite3_result_zeroblob64(sqlite3_context* ctx, sqlite3_uint64 n) {
  int rc = SQLITE_MISUSE;
  ContextEngineCall(ctx, [&](sqlite3*, Z_engine_instance_t* m, u32 c) {
    rc = static_cast<int>(ENGINE(sqlite3_result_zeroblob64)(m, c, n));
  });
  return rc;
}

void sqlite3_result_value(sqlite3_context* ctx, sqlite3_value* v) {
  if (v == nullptr) return sqlite3_result_null(ctx);
  if (ctx != nullptr && ctx->db != nullptr && ctx->db->s != nullptr && v->conn == ctx->db->s->id) {
    ContextEngineCall(ctx, [&](sqlite3*, Z_engine_instance_t* m, u32 c) {
      ENGINE(sqlite3_result_value)(m, c, v->addr);
    });
    return;
  }
  // A value of another connection's engine, by its type.
  switch (sqlite3_value_type(v)) {
    case SQLITE_INTEGER:
      return sqlite3_result_int64(ctx, sqlite3_value_int64(v));
    case SQLITE_FLOAT:
      return sqlite3_result_double(ctx, sqlite3_value_double(v));
    case SQLITE_TEXT:
      return sqlite3_result_text(ctx, reinterpret_cast<const char*>(sqlite3_value_text(v)),
                                 sqlite3_value_bytes(v), SQLITE_TRANSIENT);
    case SQLITE_BLOB:
      return sqlite3_result_blob(ctx, sqlite3_value_blob(v), sqlite3_value_bytes(v),
                                 SQLITE_TRANSIENT);
    default:
      return sqlite3_result_null(ctx);
  }
}

void sqlite3_result_error(sqlite3_context* ctx, const char* z, int n) {
  ContextEngineCall(ctx, [&](sqlite3* db, Z_engine_instance_t* m, u32 c) {
    const char* msg = z != nullptr ? z : "";
    const uint64_t len = n < 0 ? std::strlen(msg) : static_cast<uint64_t>(n);
    orvak::capi::WithCopy(db, msg, len, [&](Ptr_t p) {
      ENGINE(sqlite3_result_error)(m, c, p, static_cast<u32>(len));
    });
  });
}

void sqlite3_result_error16(sqlite3_context* ctx, const void* z, int n) {
  ContextEngineCall(ctx, [&](sqlite3* db, Z_engine_instance_t* m, u32 c) {
    const uint64_t len = orvak::capi::Utf16Bytes(z != nullptr ? z : u"", n);
    orvak::capi::WithCopy(db, z, len, [&](Ptr_t p) {
      ENGINE(sqlite3_result_error16)(m, c, p, static_cast<u32>(len));
    });
  });
}

void sqlite3_result_error_code(sqlite3_context* ctx, int rc) {
  ContextEngineCall(ctx, [&](sqlite3*, Z_engine_instance_t* m, u32 c) {
    ENGINE(sqlite3_result_error_code)(m, c, static_cast<u32>(rc));
  });
}

void sqlite3_result_error_toobig(sqlite3_context* ctx) {
  ContextEngineCall(ctx, [](sqlite3*, Z_engine_instance_t* m, u32 c) {
    ENGINE(sqlite3_result_error_toobig)(m, c);
  });
}

void sqlite3_result_error_nomem(sqlite3_context* ctx) {
  ContextEngineCall(ctx, [](sqlite3*, Z_engine_instance_t* m, u32 c) {
    ENGINE(sqlite3_result_error_nomem)(m, c);
  });
}

void sqlite3_result_subtype(sqlite3_context* ctx, unsigned int subtype) {
  ContextEngineCall(ctx, [&](sqlite3*, Z_engine_instance_t* m, u32 c) {
    ENGINE(sqlite3_result_subtype)(m, c, subtype);
  });
}

sqlite3* sqlite3_context_db_handle(sqlite3_context* ctx) {
  return ctx == nullptr ? nullptr : ctx->db;
}

}  // extern "C"
