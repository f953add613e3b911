// The columns of a statement's current row, and their names. A read that
// converts nothing is served from the filled row (row.h) when there is one,
// without a call; any other goes to the engine, and one that may convert the
// column in place (text or bytes of another type, UTF-16, a value) makes the
// filled row forget the column first. Text and blobs point into engine
// memory and stay valid as SQLite says: until the next step, reset or
// finalize, or a read that converts the column.
#include <bit>
#include <span>
#include <string_view>

#include "capi/capi.h"
#include "capi/row.h"

namespace orvak::capi {

namespace {

// A host pointer to engine memory at p, with n bytes there; null for 0.
inline const void* HostAt(sqlite3* db, Ptr_t p, uint64_t n) {
  return p == 0 ? nullptr : MemoryOf(db).Bytes(p, n).data();
}

// The engine's answer for column i, through f(module, stmt, i), once the
// filled row has forgotten the column; fallback when another thread is in.
template <typename R, typename F>
R EngineColumn(sqlite3_stmt* stmt, int i, R fallback, F&& f) {
  return StmtQuery(stmt, fallback, [&]() -> R {
    ForgetEntry(stmt, i);
    const internal::InUse use(stmt->db->s->use);
    if (use.refused()) return fallback;
    return f(ModuleOf(stmt->db), stmt->h, static_cast<u32>(i));
  });
}

// f(module, statement) for a read the filled row does not serve.
template <typename R, typename F>
R EngineRead(sqlite3_stmt* stmt, R fallback, F&& f) {
  return StmtQuery(stmt, fallback, [&]() -> R { return f(ModuleOf(stmt->db), stmt->h); });
}

// The host pointer of the engine's packed answer (address in the low half,
// size in the high half), with extra bytes after it in engine memory; the
// size is kept for sqlite3_column_bytes.
const void* Sized(sqlite3_stmt* stmt, int i, u64 packed, uint32_t extra) {
  const auto p = static_cast<Ptr_t>(packed);
  const auto n = static_cast<uint32_t>(packed >> 32);
  stmt->sized_col = i;
  stmt->sized_bytes = p == 0 ? 0 : n;
  return HostAt(stmt->db, p, uint64_t{n} + extra);
}

[[gnu::noinline]] int SlowType(sqlite3_stmt* stmt, int i) {
  return EngineRead(stmt, SQLITE_NULL, [&](Z_engine_instance_t* m, u32 h) {
    return static_cast<int>(ENGINE(sqlite3_column_type)(m, h, static_cast<u32>(i)));
  });
}

[[gnu::noinline]] sqlite3_int64 SlowInt64(sqlite3_stmt* stmt, int i) {
  return EngineRead(stmt, sqlite3_int64{0}, [&](Z_engine_instance_t* m, u32 h) {
    return static_cast<sqlite3_int64>(ENGINE(sqlite3_column_int64)(m, h, static_cast<u32>(i)));
  });
}

[[gnu::noinline]] double SlowDouble(sqlite3_stmt* stmt, int i) {
  return EngineRead(stmt, 0.0, [&](Z_engine_instance_t* m, u32 h) {
    return ENGINE(sqlite3_column_double)(m, h, static_cast<u32>(i));
  });
}

[[gnu::noinline]] const unsigned char* SlowText(sqlite3_stmt* stmt, int i) {
  return EngineRead(stmt, static_cast<const unsigned char*>(nullptr),
                    [&](Z_engine_instance_t* m, u32 h) -> const unsigned char* {
                      ForgetEntry(stmt, i);
                      const u64 packed =
                          ENGINE(sqlite3_column_text_host)(m, h, static_cast<u32>(i));
                      return static_cast<const unsigned char*>(Sized(stmt, i, packed, 1));
                    });
}

[[gnu::noinline]] const void* SlowBlob(sqlite3_stmt* stmt, int i) {
  return EngineRead(
      stmt, static_cast<const void*>(nullptr), [&](Z_engine_instance_t* m, u32 h) -> const void* {
        ForgetEntry(stmt, i);
        const u64 packed = ENGINE(sqlite3_column_blob_host)(m, h, static_cast<u32>(i));
        return Sized(stmt, i, packed, 0);
      });
}

// A number becomes text too, and keeps its type and value: the filled
// entry stays right.
[[gnu::noinline]] int SlowBytes(sqlite3_stmt* stmt, int i) {
  return EngineRead(stmt, 0, [&](Z_engine_instance_t* m, u32 h) {
    return static_cast<int>(ENGINE(sqlite3_column_bytes)(m, h, static_cast<u32>(i)));
  });
}

// A name of column i from the engine (the UTF-16 forms).
const void* Name16(sqlite3_stmt* stmt, int i, u32 (*name)(Z_engine_instance_t*, u32, u32)) {
  return StmtQuery(stmt, static_cast<const void*>(nullptr), [&]() -> const void* {
    const internal::InUse use(stmt->db->s->use);
    if (use.refused()) return nullptr;
    return HostAt(stmt->db, name(ModuleOf(stmt->db), stmt->h, static_cast<u32>(i)), 2);
  });
}

}  // namespace

}  // namespace orvak::capi

using orvak::capi::StmtQuery;

extern "C" {

// Each read's fast way is a leaf, the filled row; the engine's way is a
// function of its own, so that the fast way needs no frame.
int sqlite3_column_type(sqlite3_stmt* stmt, int i) {
  if (stmt == nullptr) return SQLITE_NULL;
  if (const uint8_t* e = orvak::capi::FilledEntry(stmt, i))
    return static_cast<int>(orvak::capi::EntryType(e));
  return orvak::capi::SlowType(stmt, i);
}

sqlite3_int64 sqlite3_column_int64(sqlite3_stmt* stmt, int i) {
  if (stmt == nullptr) return 0;
  if (const uint8_t* e = orvak::capi::FilledEntry(stmt, i)) {
    const uint32_t t = orvak::capi::EntryType(e);
    if (t == SQLITE_INTEGER) return static_cast<sqlite3_int64>(orvak::capi::EntryValue(e));
    if (t == SQLITE_NULL) return 0;
  }
  return orvak::capi::SlowInt64(stmt, i);
}

int sqlite3_column_int(sqlite3_stmt* stmt, int i) {
  return static_cast<int>(sqlite3_column_int64(stmt, i));
}

double sqlite3_column_double(sqlite3_stmt* stmt, int i) {
  if (stmt == nullptr) return 0;
  if (const uint8_t* e = orvak::capi::FilledEntry(stmt, i)) {
    const uint32_t t = orvak::capi::EntryType(e);
    if (t == SQLITE_FLOAT) return std::bit_cast<double>(orvak::capi::EntryValue(e));
    if (t == SQLITE_INTEGER)
      return static_cast<double>(static_cast<int64_t>(orvak::capi::EntryValue(e)));
    if (t == SQLITE_NULL) return 0;
  }
  return orvak::capi::SlowDouble(stmt, i);
}

const unsigned char* sqlite3_column_text(sqlite3_stmt* stmt, int i) {
  if (stmt == nullptr) return nullptr;
  if (const uint8_t* e = orvak::capi::FilledEntry(stmt, i)) {
    const uint32_t t = orvak::capi::EntryType(e);
    if (t == SQLITE_TEXT) {
      stmt->sized_col = i;
      stmt->sized_bytes = orvak::capi::EntrySize(e);
      return orvak::capi::EntryBytes(stmt, e, 1);  // and the NUL after the text
    }
    if (t == SQLITE_NULL) return nullptr;
  }
  return orvak::capi::SlowText(stmt, i);
}

const void* sqlite3_column_blob(sqlite3_stmt* stmt, int i) {
  if (stmt == nullptr) return nullptr;
  if (const uint8_t* e = orvak::capi::FilledEntry(stmt, i)) {
    const uint32_t t = orvak::capi::EntryType(e);
    if (t == SQLITE_BLOB) {
      stmt->sized_col = i;
      stmt->sized_bytes = orvak::capi::EntrySize(e);
      return orvak::capi::EntryBytes(stmt, e, 0);
    }
    if (t == SQLITE_NULL) return nullptr;
  }
  return orvak::capi::SlowBlob(stmt, i);
}

// The size of the column as text (numbers converted to text, as SQLite
// converts them) or as a blob: the size of the text or blob just read, when
// it was read last.
int sqlite3_column_bytes(sqlite3_stmt* stmt, int i) {
  if (stmt == nullptr) return 0;
  if (stmt->sized_col == i) return static_cast<int>(stmt->sized_bytes);
  if (const uint8_t* e = orvak::capi::FilledEntry(stmt, i)) {
    const uint32_t t = orvak::capi::EntryType(e);
    if (t == SQLITE_TEXT || t == SQLITE_BLOB) return static_cast<int>(orvak::capi::EntrySize(e));
    if (t == SQLITE_NULL) return 0;
  }
  return orvak::capi::SlowBytes(stmt, i);
}

const void* sqlite3_column_text16(sqlite3_stmt* stmt, int i) {
  return orvak::capi::EngineColumn(stmt, i, static_cast<const void*>(nullptr),
                                   [&](Z_engine_instance_t* m, u32 h, u32 col) -> const void* {
                                     const u32 p = ENGINE(sqlite3_column_text16)(m, h, col);
                                     if (p == 0) return nullptr;
                                     const u32 n = ENGINE(sqlite3_column_bytes16)(m, h, col);
                                     return orvak::capi::HostAt(stmt->db, p, uint64_t{n} + 2);
                                   });
}

int sqlite3_column_bytes16(sqlite3_stmt* stmt, int i) {
  return orvak::capi::EngineColumn(stmt, i, 0, [](Z_engine_instance_t* m, u32 h, u32 col) {
    return static_cast<int>(ENGINE(sqlite3_column_bytes16)(m, h, col));
  });
}

sqlite3_value* sqlite3_column_value(sqlite3_stmt* stmt, int i) {
  return orvak::capi::EngineColumn(stmt, i, static_cast<sqlite3_value*>(nullptr),
                                   [&](Z_engine_instance_t* m, u32 h, u32 col) -> sqlite3_value* {
                                     const auto n =
                                         static_cast<uint32_t>(ENGINE(sqlite3_column_count)(m, h));
                                     if (col >= n) return nullptr;
                                     if (n > stmt->ncols) {
                                       stmt->cols = std::make_unique<sqlite3_value[]>(n);
                                       stmt->ncols = n;
                                     }
                                     sqlite3_value& v = stmt->cols[col];
                                     v.conn = stmt->db->s->id;
                                     v.addr = ENGINE(sqlite3_column_value)(m, h, col);
                                     v.owned = false;
                                     return &v;
                                   });
}

const char* sqlite3_column_name(sqlite3_stmt* stmt, int i) {
  return StmtQuery(stmt, static_cast<const char*>(nullptr),
                   [&] { return stmt->s->ColumnName(i).data(); });
}

const char* sqlite3_column_decltype(sqlite3_stmt* stmt, int i) {
  return StmtQuery(stmt, static_cast<const char*>(nullptr),
                   [&] { return stmt->s->ColumnDeclType(i).data(); });
}

const char* sqlite3_column_database_name(sqlite3_stmt* stmt, int i) {
  return StmtQuery(stmt, static_cast<const char*>(nullptr),
                   [&] { return stmt->s->ColumnDatabaseName(i).data(); });
}

const char* sqlite3_column_table_name(sqlite3_stmt* stmt, int i) {
  return StmtQuery(stmt, static_cast<const char*>(nullptr),
                   [&] { return stmt->s->ColumnTableName(i).data(); });
}

const char* sqlite3_column_origin_name(sqlite3_stmt* stmt, int i) {
  return StmtQuery(stmt, static_cast<const char*>(nullptr),
                   [&] { return stmt->s->ColumnOriginName(i).data(); });
}

const void* sqlite3_column_name16(sqlite3_stmt* stmt, int i) {
  return orvak::capi::Name16(stmt, i, ENGINE(sqlite3_column_name16));
}

const void* sqlite3_column_decltype16(sqlite3_stmt* stmt, int i) {
  return orvak::capi::Name16(stmt, i, ENGINE(sqlite3_column_decltype16));
}

const void* sqlite3_column_database_name16(sqlite3_stmt* stmt, int i) {
  return orvak::capi::Name16(stmt, i, ENGINE(sqlite3_column_database_name16));
}

const void* sqlite3_column_table_name16(sqlite3_stmt* stmt, int i) {
  return orvak::capi::Name16(stmt, i, ENGINE(sqlite3_column_table_name16));
}

const void* sqlite3_column_origin_name16(sqlite3_stmt* stmt, int i) {
  return orvak::capi::Name16(stmt, i, ENGINE(sqlite3_column_origin_name16));
}

}  // extern "C"
