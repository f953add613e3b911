// Values handed to the user (column values, callback arguments, copies of
// sqlite3_value_dup): each read is the engine's own accessor on the engine's
// value, so types and conversions are SQLite's. A value whose connection has
// closed reads as NULL.
#include "capi/capi.h"

namespace orvak::capi {

namespace {

// f(state, module, address) for v's engine value; fallback for a null or
// empty value, a connection that has gone, or one another thread is inside.
template <typename R, typename F>
R ValueCall(const sqlite3_value* v, R fallback, F&& f) {
  if (v == nullptr || v->addr == 0) return fallback;
  // A value holds its connection's id and not a pointer, so a value that outlives the connection
  // is noticed here instead of being followed into freed memory.
  ConnState* s = internal::LiveConn(v->conn);
  if (s == nullptr || s->wrp == nullptr || s->wrp->Module() == nullptr) return fallback;
  const internal::InUse use(s->use);
  if (use.refused()) return fallback;
  try {
    // f runs while use is still held, so a read that takes several engine calls, such as text and
    // then its length, is covered as a whole.
    return f(*s, s->wrp->Module(), v->addr);
  } catch (const InternalError&) {
    // The callers are C functions that return a plain value and have no result code to carry the
    // error, so it ends here as the fallback.
    return fallback;
  }
}

// Address 0 is the engine's null and must be mapped by hand, as it would otherwise become a
// pointer to the start of engine memory. n has to cover any terminator the user will read.
inline const void* Host(ConnState& s, Ptr_t p, uint64_t n) {
  return p == 0 ? nullptr : s.wrp->memory().Bytes(p, n).data();
}

// UTF-16 text of v in encoding enc, with its two terminating zero bytes.
const void* Text16(sqlite3_value* v, u32 (*text)(Z_engine_instance_t*, u32)) {
  return ValueCall(v, static_cast<const void*>(nullptr),
                   [&](ConnState& s, Z_engine_instance_t* m, u32 a) -> const void* {
                     const u32 p = text(m, a);
                     if (p == 0) return nullptr;
                     // The length is asked for after the text, because the text call may convert
                     // the value and only then does the count describe the converted form. It is
                     // in bytes without the terminator: "ab" gives 4 + 2 = 6.
                     return Host(s, p, uint64_t{ENGINE(sqlite3_value_bytes16)(m, a)} + 2);
                   });
}

}  // namespace

}  // namespace orvak::capi

using orvak::capi::ConnState;
using orvak::capi::ValueCall;

extern "C" {

int sqlite3_value_type(sqlite3_value* v) {
  return ValueCall(v, SQLITE_NULL, [](ConnState&, Z_engine_instance_t* m, u32 a) {
    return static_cast<int>(ENGINE(sqlite3_value_type)(m, a));
  });
}

// This can change the value: text that looks like a number is converted, so sqlite3_value_type may
// answer differently afterwards.
int sqlite3_value_numeric_type(sqlite3_value* v) {
  return ValueCall(v, SQLITE_NULL, [](ConnState&, Z_engine_instance_t* m, u32 a) {
    return static_cast<int>(ENGINE(sqlite3_value_numeric_type)(m, a));
  });
}

sqlite3_int64 sqlite3_value_int64(sqlite3_value* v) {
  return ValueCall(v, sqlite3_int64{0}, [](ConnState&, Z_engine_instance_t* m, u32 a) {
    return static_cast<sqlite3_int64>(ENGINE(sqlite3_value_int64)(m, a));
  });
}

// A wider integer keeps only its low 32 bits: 4294967298 reads as 2.
int sqlite3_value_int(sqlite3_value* v) {
  return ValueCall(v, 0, [](ConnState&, Z_engine_instance_t* m, u32 a) {
    return static_cast<int>(ENGINE(sqlite3_value_int)(m, a));
  });
}

double sqlite3_value_double(sqlite3_value* v) {
  return ValueCall(v, 0.0, [](ConnState&, Z_engine_instance_t* m, u32 a) {
    return ENGINE(sqlite3_value_double)(m, a);
  });
}

const unsigned char* sqlite3_value_text(sqlite3_value* v) {
  return ValueCall(
      v, static_cast<const unsigned char*>(nullptr),
      [](ConnState& s, Z_engine_instance_t* m, u32 a) {
        const u32 p = ENGINE(sqlite3_value_text)(m, a);
        if (p == 0) return static_cast<const unsigned char*>(nullptr);
        // Text first, then its length, as in Text16: the integer 123 becomes "123" in the first
        // call, and the count is then 3, plus 1 for the terminator.
        const u32 n = ENGINE(sqlite3_value_bytes)(m, a);
        return static_cast<const unsigned char*>(orvak::capi::Host(s, p, uint64_t{n} + 1));
      });
}

const void* sqlite3_value_blob(sqlite3_value* v) {
  return ValueCall(v, static_cast<const void*>(nullptr),
                   [](ConnState& s, Z_engine_instance_t* m, u32 a) {
                     const u32 p = ENGINE(sqlite3_value_blob)(m, a);
                     // A blob has no terminator, so nothing is added to its length. SQLite gives a
                     // null address for an empty blob as well, so a null result alone does not
                     // mean the value is NULL.
                     return orvak::capi::Host(s, p, ENGINE(sqlite3_value_bytes)(m, a));
                   });
}

// Counting may itself convert a number or UTF-16 text to UTF-8, after which a pointer from an
// earlier text16 call is no longer valid.
int sqlite3_value_bytes(sqlite3_value* v) {
  return ValueCall(v, 0, [](ConnState&, Z_engine_instance_t* m, u32 a) {
    return static_cast<int>(ENGINE(sqlite3_value_bytes)(m, a));
  });
}

// The count is in bytes, not in 16-bit units.
int sqlite3_value_bytes16(sqlite3_value* v) {
  return ValueCall(v, 0, [](ConnState&, Z_engine_instance_t* m, u32 a) {
    return static_cast<int>(ENGINE(sqlite3_value_bytes16)(m, a));
  });
}

const void* sqlite3_value_text16(sqlite3_value* v) {
  // The plain form uses the engine's native order, which on wasm32 is little-endian.
  return orvak::capi::Text16(v, ENGINE(sqlite3_value_text16));
}
const void* sqlite3_value_text16le(sqlite3_value* v) {
  return orvak::capi::Text16(v, ENGINE(sqlite3_value_text16le));
}
const void* sqlite3_value_text16be(sqlite3_value* v) {
  return orvak::capi::Text16(v, ENGINE(sqlite3_value_text16be));
}

unsigned int sqlite3_value_subtype(sqlite3_value* v) {
  return ValueCall(v, 0u, [](ConnState&, Z_engine_instance_t* m, u32 a) {
    return static_cast<unsigned>(ENGINE(sqlite3_value_subtype)(m, a));
  });
}

int sqlite3_value_nochange(sqlite3_value* v) {
  return ValueCall(v, 0, [](ConnState&, Z_engine_instance_t* m, u32 a) {
    return static_cast<int>(ENGINE(sqlite3_value_nochange)(m, a));
  });
}

int sqlite3_value_frombind(sqlite3_value* v) {
  return ValueCall(v, 0, [](ConnState&, Z_engine_instance_t* m, u32 a) {
    return static_cast<int>(ENGINE(sqlite3_value_frombind)(m, a));
  });
}

int sqlite3_value_encoding(sqlite3_value* v) {
  return ValueCall(v, 0, [](ConnState&, Z_engine_instance_t* m, u32 a) {
    return static_cast<int>(ENGINE(sqlite3_value_encoding)(m, a));
  });
}

// Host pointers never enter the engine (see sqlite3_bind_pointer).
void* sqlite3_value_pointer(sqlite3_value* v, const char* type) {
  (void)v;
  (void)type;
  // SQLite gives the same null for a pointer of another type, so callers already have to handle
  // it.
  return nullptr;
}

sqlite3_value* sqlite3_value_dup(const sqlite3_value* v) {
  if (v == nullptr) return nullptr;
  return ValueCall(v, static_cast<sqlite3_value*>(nullptr),
                   [&](ConnState& s, Z_engine_instance_t* m, u32 a) -> sqlite3_value* {
                     const u32 copy = ENGINE(sqlite3_value_dup)(m, a);
                     if (copy == 0) return nullptr;
                     auto* dup = new sqlite3_value();
                     dup->conn = s.id;
                     dup->addr = copy;
                     // This marks the wrapper as the caller's to release. The copy itself lies in
                     // engine memory, and sqlite3_value_free gives back both.
                     dup->owned = true;
                     return dup;
                   });
}

void sqlite3_value_free(sqlite3_value* v) {
  // A value without the owned mark is left alone, so passing one that did not come from
  // sqlite3_value_dup does nothing.
  if (v == nullptr || !v->owned) return;
  (void)ValueCall(v, 0, [](ConnState&, Z_engine_instance_t* m, u32 a) {
    ENGINE(sqlite3_value_free)(m, a);
    return 0;
  });
  // The wrapper is host memory and is deleted even when ValueCall skipped the engine's free, for
  // instance because the connection has closed.
  delete v;
}

}  // extern "C"
