// The columns of a statement's current row, and their names. Reads go
// through the statement's orvak::Stmt, which serves them from the row it
// fills when they convert nothing; text and blobs point into engine memory
// and stay valid as SQLite says: until the next step, reset or finalize, or a
// read that converts the column. The UTF-16 forms go to the engine, which
// converts the column in place, so the filled row forgets it first.
#include <span>
#include <string_view>

#include "capi/capi.h"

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
    internal::ConnAccess::ForgetColumn(*stmt->s, i);
    const internal::InUse use(stmt->db->s->use);
    if (use.refused()) return fallback;
    return f(ModuleOf(stmt->db), stmt->h, static_cast<u32>(i));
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

int sqlite3_column_type(sqlite3_stmt* stmt, int i) {
  return StmtQuery(stmt, SQLITE_NULL, [&] { return static_cast<int>(stmt->s->ColumnType(i)); });
}

sqlite3_int64 sqlite3_column_int64(sqlite3_stmt* stmt, int i) {
  return StmtQuery(stmt, sqlite3_int64{0}, [&] { return stmt->s->ColumnInt64(i); });
}

int sqlite3_column_int(sqlite3_stmt* stmt, int i) {
  return StmtQuery(stmt, 0, [&] { return static_cast<int>(stmt->s->ColumnInt64(i)); });
}

double sqlite3_column_double(sqlite3_stmt* stmt, int i) {
  return StmtQuery(stmt, 0.0, [&] { return stmt->s->ColumnDouble(i); });
}

const unsigned char* sqlite3_column_text(sqlite3_stmt* stmt, int i) {
  return StmtQuery(stmt, static_cast<const unsigned char*>(nullptr), [&] {
    return reinterpret_cast<const unsigned char*>(stmt->s->ColumnRawText(i).data());
  });
}

const void* sqlite3_column_blob(sqlite3_stmt* stmt, int i) {
  return StmtQuery(stmt, static_cast<const void*>(nullptr), [&]() -> const void* {
    const std::span<const uint8_t> b = stmt->s->ColumnRawBlob(i);
    return b.empty() ? nullptr : b.data();
  });
}

// The size of the column as text (numbers converted to text, as SQLite
// converts them) or as a blob.
int sqlite3_column_bytes(sqlite3_stmt* stmt, int i) {
  return StmtQuery(stmt, 0, [&] {
    orvak::Stmt& s = *stmt->s;
    switch (s.ColumnType(i)) {
      case orvak::Datatype::NULL_:
        return 0;
      case orvak::Datatype::BLOB:
        return static_cast<int>(s.ColumnRawBlob(i).size());
      case orvak::Datatype::INTEGER:
      case orvak::Datatype::FLOAT:
      case orvak::Datatype::TEXT:
        break;
    }
    return static_cast<int>(s.ColumnRawText(i).size());
  });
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
