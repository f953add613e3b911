// What a connection tells and sets of itself: counts of changes, rowids,
// transaction state, limits, configuration, counters, file names, file
// controls and column metadata. Each is the engine's own function, its
// pointer arguments passed through cells of the connection's arena; texts it
// answers point into engine memory, valid as long as SQLite keeps them.
#include <cstring>
#include <string_view>

#include "capi/capi.h"

namespace orvak::capi {

namespace {

// f(module, handle, arena) for an open db, with the connection held and an
// arena mark released after it; fallback when db is not open.
template <typename R, typename F>
R Engine(sqlite3* db, R fallback, F&& f) {
  // fallback serves two cases, a db that Query turns down and a connection InUse refuses, so
  // callers cannot tell them apart. The mark ends when f returns, so f may answer numbers or
  // engine text but no arena address.
  return Query(db, fallback, [&]() -> R {
    const internal::InUse use(db->s->use);
    if (use.refused()) return fallback;
    internal::Arena& arena = db->s->arena;
    auto mark = arena.Take();
    return f(ModuleOf(db), HandleOf(db), arena);
  });
}

// A schema name for the engine: 0 for none.
inline Ptr_t Name(internal::Arena& arena, const char* name) {
  // Only a null pointer becomes 0. An empty string is copied and reaches the engine as an empty
  // name, which is not the same as no name.
  return name == nullptr ? 0 : arena.String(name);
}

// Decides how sqlite3_file_control fills its cell and what it copies back. kText is output only:
// the engine leaves the address of a string in the cell.
enum class Arg { kNone, kInt, kInt64, kText, kUnknown };

// How file-control op passes its argument.
Arg FileControlArg(int op) {
  // A caller's pointer means nothing in the engine's memory, so an op can be forwarded only if the
  // size and direction of its argument are known. A new op has to be listed under the right kind;
  // until then it is kUnknown and does not reach the engine.
  switch (op) {
    case SQLITE_FCNTL_LOCKSTATE:
    case SQLITE_FCNTL_LAST_ERRNO:
    case SQLITE_FCNTL_CHUNK_SIZE:
    case SQLITE_FCNTL_PERSIST_WAL:
    case SQLITE_FCNTL_POWERSAFE_OVERWRITE:
    case SQLITE_FCNTL_HAS_MOVED:
    case SQLITE_FCNTL_DATA_VERSION:
    case SQLITE_FCNTL_RESERVE_BYTES:
    case SQLITE_FCNTL_LOCK_TIMEOUT:
    case SQLITE_FCNTL_EXTERNAL_READER:
    case SQLITE_FCNTL_BLOCK_ON_CONNECT:
      return Arg::kInt;
    case SQLITE_FCNTL_SIZE_HINT:
    case SQLITE_FCNTL_MMAP_SIZE:
    case SQLITE_FCNTL_SIZE_LIMIT:
      return Arg::kInt64;
    case SQLITE_FCNTL_VFSNAME:
    case SQLITE_FCNTL_TEMPFILENAME:
      return Arg::kText;
    case SQLITE_FCNTL_SYNC_OMITTED:
    case SQLITE_FCNTL_OVERWRITE:
    case SQLITE_FCNTL_SYNC:
    case SQLITE_FCNTL_COMMIT_PHASETWO:
    case SQLITE_FCNTL_BEGIN_ATOMIC_WRITE:
    case SQLITE_FCNTL_COMMIT_ATOMIC_WRITE:
    case SQLITE_FCNTL_ROLLBACK_ATOMIC_WRITE:
    case SQLITE_FCNTL_CKPT_DONE:
    case SQLITE_FCNTL_CKPT_START:
    case SQLITE_FCNTL_RESET_CACHE:
      return Arg::kNone;
    default:
      return Arg::kUnknown;
  }
}

// The on/off switches of sqlite3_db_config: (int, int*).
bool IsSwitch(int op) { return (op >= SQLITE_DBCONFIG_ENABLE_FKEY && op <= SQLITE_DBCONFIG_MAX); }

}  // namespace

}  // namespace orvak::capi

using orvak::capi::Engine;
using orvak::capi::Ptr_t;
using orvak::internal::Arena;

extern "C" {

// The 32-bit form: a count beyond the range of int does not fit, and sqlite3_changes64 is the one
// to use.
int sqlite3_changes(sqlite3* db) {
  return Engine(db, 0, [](Z_engine_instance_t* m, Ptr_t h, Arena&) {
    return static_cast<int>(ENGINE(sqlite3_changes)(m, h));
  });
}

sqlite3_int64 sqlite3_changes64(sqlite3* db) {
  return Engine(db, sqlite3_int64{0}, [](Z_engine_instance_t* m, Ptr_t h, Arena&) {
    return static_cast<sqlite3_int64>(ENGINE(sqlite3_changes64)(m, h));
  });
}

int sqlite3_total_changes(sqlite3* db) {
  return Engine(db, 0, [](Z_engine_instance_t* m, Ptr_t h, Arena&) {
    return static_cast<int>(ENGINE(sqlite3_total_changes)(m, h));
  });
}

sqlite3_int64 sqlite3_total_changes64(sqlite3* db) {
  return Engine(db, sqlite3_int64{0}, [](Z_engine_instance_t* m, Ptr_t h, Arena&) {
    return static_cast<sqlite3_int64>(ENGINE(sqlite3_total_changes64)(m, h));
  });
}

sqlite3_int64 sqlite3_last_insert_rowid(sqlite3* db) {
  return Engine(db, sqlite3_int64{0}, [](Z_engine_instance_t* m, Ptr_t h, Arena&) {
    return static_cast<sqlite3_int64>(ENGINE(sqlite3_last_insert_rowid)(m, h));
  });
}

// The 0 answered inside is a dummy, there because Engine needs a result type.
void sqlite3_set_last_insert_rowid(sqlite3* db, sqlite3_int64 rowid) {
  (void)Engine(db, 0, [&](Z_engine_instance_t* m, Ptr_t h, Arena&) {
    ENGINE(sqlite3_set_last_insert_rowid)(m, h, static_cast<u64>(rowid));
    return 0;
  });
}

// 0 means a transaction is open, and it is also the answer for a connection that cannot be
// queried.
int sqlite3_get_autocommit(sqlite3* db) {
  return Engine(db, 0, [](Z_engine_instance_t* m, Ptr_t h, Arena&) {
    return static_cast<int>(ENGINE(sqlite3_get_autocommit)(m, h));
  });
}

// A null schema is passed as 0, which asks for the highest state over all schemas. The fallback -1
// is also SQLite's answer for an unknown schema.
int sqlite3_txn_state(sqlite3* db, const char* zSchema) {
  return Engine(db, -1, [&](Z_engine_instance_t* m, Ptr_t h, Arena& a) {
    return static_cast<int>(ENGINE(sqlite3_txn_state)(m, h, orvak::capi::Name(a, zSchema)));
  });
}

// The casts keep the bits, so a negative newVal still works as a plain query: -1 travels as
// 4294967295 and the engine reads it as -1 again, leaving the limit unchanged.
int sqlite3_limit(sqlite3* db, int id, int newVal) {
  return Engine(db, -1, [&](Z_engine_instance_t* m, Ptr_t h, Arena&) {
    return static_cast<int>(
        ENGINE(sqlite3_limit)(m, h, static_cast<u32>(id), static_cast<u32>(newVal)));
  });
}

// The name's arena copy is gone when this returns, but the answered text is the engine's own and
// does not depend on it.
const char* sqlite3_db_filename(sqlite3* db, const char* zDbName) {
  return Engine(db, static_cast<const char*>(nullptr),
                [&](Z_engine_instance_t* m, Ptr_t h, Arena& a) {
                  return orvak::capi::TextAt(
                      db, ENGINE(sqlite3_db_filename)(m, h, orvak::capi::Name(a, zDbName)));
                });
}

const char* sqlite3_db_name(sqlite3* db, int N) {
  return Engine(
      db, static_cast<const char*>(nullptr), [&](Z_engine_instance_t* m, Ptr_t h, Arena&) {
        return orvak::capi::TextAt(db, ENGINE(sqlite3_db_name)(m, h, static_cast<u32>(N)));
      });
}

int sqlite3_db_readonly(sqlite3* db, const char* zDbName) {
  return Engine(db, -1, [&](Z_engine_instance_t* m, Ptr_t h, Arena& a) {
    return static_cast<int>(ENGINE(sqlite3_db_readonly)(m, h, orvak::capi::Name(a, zDbName)));
  });
}

// Engine runs inside Call, so its result, including the SQLITE_MISUSE given when InUse refuses,
// passes through Masked like other codes.
int sqlite3_db_cacheflush(sqlite3* db) {
  return orvak::capi::Call(db, [&] {
    return orvak::capi::Masked(
        db, Engine(db, SQLITE_MISUSE, [](Z_engine_instance_t* m, Ptr_t h, Arena&) {
          return static_cast<int>(ENGINE(sqlite3_db_cacheflush)(m, h));
        }));
  });
}

int sqlite3_db_release_memory(sqlite3* db) {
  return Engine(db, SQLITE_MISUSE, [](Z_engine_instance_t* m, Ptr_t h, Arena&) {
    return static_cast<int>(ENGINE(sqlite3_db_release_memory)(m, h));
  });
}

// op decides the types of the variable arguments, so each branch reads its own before entering the
// engine. The engine takes them as one block of 4-byte slots in its memory, whose address stands
// in for the argument list.
int sqlite3_db_config(sqlite3* db, int op, ...) {
  va_list ap;
  va_start(ap, op);
  // Stays the answer when db is not usable, whichever branch is taken.
  int rc = SQLITE_MISUSE;
  if (op == SQLITE_DBCONFIG_MAINDBNAME) {
    const char* name = va_arg(ap, const char*);
    rc = Engine(db, SQLITE_MISUSE, [&](Z_engine_instance_t* m, Ptr_t h, Arena& a) {
      // The engine keeps the name: a copy on its heap, which lives as long
      // as the engine.
      const Ptr_t args = a.New(4);
      orvak::capi::MemoryOf(db).Write32(args, name ? db->s->wrp->NewString(name) : 0);
      return static_cast<int>(ENGINE(sqlite3_db_config)(m, h, static_cast<u32>(op), args));
    });
  } else if (op == SQLITE_DBCONFIG_LOOKASIDE) {
    (void)va_arg(ap, void*);  // a buffer of the caller's cannot serve the engine
    // The buffer argument before these had to be read, though it is dropped, or sz and cnt would
    // be taken from the wrong places.
    const int sz = va_arg(ap, int);
    const int cnt = va_arg(ap, int);
    rc = Engine(db, SQLITE_MISUSE, [&](Z_engine_instance_t* m, Ptr_t h, Arena& a) {
      const Ptr_t args = a.New(12);
      orvak::internal::Memory& mem = orvak::capi::MemoryOf(db);
      // A null buffer makes the engine allocate its own. For sz 128 and cnt 500 the block holds 0,
      // 128 and 500 at offsets 0, 4 and 8.
      mem.Write32(args, 0);
      mem.Write32(args + 4, static_cast<u32>(sz));
      mem.Write32(args + 8, static_cast<u32>(cnt));
      return static_cast<int>(ENGINE(sqlite3_db_config)(m, h, static_cast<u32>(op), args));
    });
  } else if (orvak::capi::IsSwitch(op)) {
    const int onoff = va_arg(ap, int);
    int* pRes = va_arg(ap, int*);
    rc = Engine(db, SQLITE_MISUSE, [&](Z_engine_instance_t* m, Ptr_t h, Arena& a) {
      const Ptr_t args = a.New(8);
      // The engine always gets a cell of its own for the result, so the caller's pRes may be null.
      const Ptr_t res = a.New(4);
      orvak::internal::Memory& mem = orvak::capi::MemoryOf(db);
      mem.Write32(args, static_cast<u32>(onoff));
      // The second slot holds the cell's address, not its content, just as the C call passes an
      // int pointer.
      mem.Write32(args + 4, res);
      mem.Write32(res, 0);
      const int r = static_cast<int>(ENGINE(sqlite3_db_config)(m, h, static_cast<u32>(op), args));
      if (pRes != nullptr) *pRes = static_cast<int>(mem.Read32(res));
      return r;
    });
  } else if (orvak::capi::Usable(db)) {
    rc = SQLITE_ERROR;  // SQLite's answer to an unknown option
  }
  va_end(ap);
  return rc;
}

// Two 8-byte cells side by side carry the results: the current value at offset 0 and the
// high-water mark at offset 8. Once the engine is called both outputs are written whatever the
// code, as 0 if it wrote nothing; if it is not called they stay as they were.
int sqlite3_db_status64(sqlite3* db, int op, sqlite3_int64* pCur, sqlite3_int64* pHiwtr,
                        int resetFlg) {
  if (pCur == nullptr || pHiwtr == nullptr) return SQLITE_MISUSE;
  return Engine(db, SQLITE_MISUSE, [&](Z_engine_instance_t* m, Ptr_t h, Arena& a) {
    const Ptr_t cells = a.New(16);
    orvak::internal::Memory& mem = orvak::capi::MemoryOf(db);
    mem.Write64(cells, 0);
    mem.Write64(cells + 8, 0);
    const int rc = static_cast<int>(ENGINE(sqlite3_db_status64)(
        m, h, static_cast<u32>(op), cells, cells + 8, static_cast<u32>(resetFlg)));
    *pCur = static_cast<sqlite3_int64>(mem.Read64(cells));
    *pHiwtr = static_cast<sqlite3_int64>(mem.Read64(cells + 8));
    return rc;
  });
}

// Built on the 64-bit form through locals, so the caller's ints change only on SQLITE_OK, and
// values beyond int are cut down.
int sqlite3_db_status(sqlite3* db, int op, int* pCur, int* pHiwtr, int resetFlg) {
  if (pCur == nullptr || pHiwtr == nullptr) return SQLITE_MISUSE;
  sqlite3_int64 cur = 0, hi = 0;
  const int rc = sqlite3_db_status64(db, op, &cur, &hi, resetFlg);
  if (rc == SQLITE_OK) {
    *pCur = static_cast<int>(cur);
    *pHiwtr = static_cast<int>(hi);
  }
  return rc;
}

// Copies the argument into a cell, lets the engine work on it and copies it back, so an op may
// read, write or do both. With a chunk size of 4096 the cell holds 4096 during the call, and the
// caller's int gets whatever stands there afterwards.
int sqlite3_file_control(sqlite3* db, const char* zDbName, int op, void* pArg) {
  const orvak::capi::Arg kind = orvak::capi::FileControlArg(op);
  // Answered without asking the engine: SQLITE_NOTFOUND is SQLite's code for an op no file
  // handles.
  if (kind == orvak::capi::Arg::kUnknown)
    return orvak::capi::Usable(db) ? SQLITE_NOTFOUND : SQLITE_MISUSE;
  return Engine(db, SQLITE_MISUSE, [&](Z_engine_instance_t* m, Ptr_t h, Arena& a) {
    orvak::internal::Memory& mem = orvak::capi::MemoryOf(db);
    const Ptr_t name = orvak::capi::Name(a, zDbName);
    // Eight bytes hold the widest kind; the int and text kinds use the first four. Zeroing covers
    // the case where pArg is null or is only an output.
    const Ptr_t cell = a.New(8);
    mem.Write64(cell, 0);
    if (kind == orvak::capi::Arg::kInt && pArg != nullptr) {
      mem.Write32(cell, static_cast<u32>(*static_cast<int*>(pArg)));
    } else if (kind == orvak::capi::Arg::kInt64 && pArg != nullptr) {
      mem.Write64(cell, static_cast<u64>(*static_cast<sqlite3_int64*>(pArg)));
    }
    // Ops without an argument get a null pointer, and the caller's pArg is neither read nor
    // written.
    const Ptr_t arg = kind == orvak::capi::Arg::kNone ? 0 : cell;
    const int rc =
        static_cast<int>(ENGINE(sqlite3_file_control)(m, h, name, static_cast<u32>(op), arg));
    if (pArg == nullptr) return rc;
    if (kind == orvak::capi::Arg::kInt) {
      *static_cast<int*>(pArg) = static_cast<int>(mem.Read32(cell));
    } else if (kind == orvak::capi::Arg::kInt64) {
      *static_cast<sqlite3_int64*>(pArg) = static_cast<sqlite3_int64>(mem.Read64(cell));
    } else if (kind == orvak::capi::Arg::kText) {
      // The engine's text, on its heap: the caller frees the copy with
      // sqlite3_free, as SQLite's.
      const Ptr_t p = mem.Read32(cell);
      *static_cast<char**>(pArg) =
          p == 0 ? nullptr : orvak::capi::MallocCopy(mem.StringView(p, orvak::Stmt::kMaxLength));
      // Has to follow MallocCopy, whose source is the very block released here.
      if (p != 0) db->s->wrp->Free(p);
    }
    return rc;
  });
}

// Does by hand what Engine does, because a refusal must be answered with InUseError's code and not
// with a plain fallback.
int sqlite3_table_column_metadata(sqlite3* db, const char* zDbName, const char* zTableName,
                                  const char* zColumnName, char const** pzDataType,
                                  char const** pzCollSeq, int* pNotNull, int* pPrimaryKey,
                                  int* pAutoinc) {
  return orvak::capi::Call(db, [&] {
    const orvak::internal::InUse use(db->s->use);
    if (use.refused()) return orvak::capi::CodeOf(db, orvak::internal::InUseError());
    Arena& a = db->s->arena;
    auto mark = a.Take();
    orvak::internal::Memory& mem = orvak::capi::MemoryOf(db);
    // Five 4-byte cells, one per output: two text addresses at offsets 0 and 4, then three ints at
    // 8, 12 and 16. They are zeroed because they are read back even when the lookup fails, so the
    // flags then come out as 0.
    const Ptr_t cells = a.New(20);
    for (u32 i = 0; i < 5; i++) mem.Write32(cells + 4 * i, 0);
    const int rc = static_cast<int>(ENGINE(sqlite3_table_column_metadata)(
        orvak::capi::ModuleOf(db), orvak::capi::HandleOf(db), orvak::capi::Name(a, zDbName),
        orvak::capi::Name(a, zTableName), orvak::capi::Name(a, zColumnName), cells, cells + 4,
        cells + 8, cells + 12, cells + 16));
    // Each output is optional. The texts point into engine memory and not into the arena, so they
    // outlast the mark taken above.
    if (pzDataType != nullptr) *pzDataType = orvak::capi::TextAt(db, mem.Read32(cells));
    if (pzCollSeq != nullptr) *pzCollSeq = orvak::capi::TextAt(db, mem.Read32(cells + 4));
    if (pNotNull != nullptr) *pNotNull = static_cast<int>(mem.Read32(cells + 8));
    if (pPrimaryKey != nullptr) *pPrimaryKey = static_cast<int>(mem.Read32(cells + 12));
    if (pAutoinc != nullptr) *pAutoinc = static_cast<int>(mem.Read32(cells + 16));
    return orvak::capi::Masked(db, rc);
  });
}

}  // extern "C"
