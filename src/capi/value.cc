// Values handed to the user (column values, callback arguments, copies of
// sqlite3_value_dup): each read is the engine's own accessor on the engine's
// value, so types and conversions are SQLite's. A value whose connection has
// closed reads as NULL.
//
// The reads a user function makes of its arguments on every call (type,
// numbers, UTF-8 text, blobs, their sizes) take SQLite's answer from the
// engine's record of the value where SQLite's accessor only reads it, as
// the driver's Value does (driver/value.cc), and call the engine otherwise.
#include <cstring>

#include "capi/capi.h"
#include "engine/sqlite_abi.h"

namespace orvak::capi {

// sqlite3_value_type's table, by flags & ORVAK_MEM_AFF_MASK.
inline constexpr uint8_t kValueType[64] = ORVAK_VALUE_TYPES;

namespace {

// f(state, module, address) for v's engine value; fallback for a null or
// empty value, a connection that has gone, or one another thread is inside.
template <typename R, typename F>
R ValueCall(const sqlite3_value* v, R fallback, F&& f) {
  if (v == nullptr || v->addr == 0) return fallback;
  ConnState* s = internal::LiveConn(v->conn);
  if (s == nullptr || s->wrp == nullptr || s->wrp->Module() == nullptr) return fallback;
  const internal::InUse use(s->use);
  if (use.refused()) return fallback;
  try {
    return f(*s, s->wrp->Module(), v->addr);
  } catch (const InternalError&) {
    return OutOfMemoryAnswer(fallback);
  }
}

// The engine's record of a value, read in place; empty for no value or a
// connection whose engine has gone (the value then reads as NULL).
class Record {
 public:
  explicit Record(const sqlite3_value* v) {
    if (v == nullptr || v->addr == 0) return;
    const internal::ConnSlot* slot = internal::LiveSlot(v->conn);
    if (slot == nullptr) return;
    internal::Wrapper* w = slot->engine.load(std::memory_order_relaxed);
    if (w == nullptr || w->Module() == nullptr) return;
    mem_ = &w->memory();
    p_ = mem_->Bytes(v->addr, ORVAK_MEM_READ_SIZE).data();
  }
  explicit operator bool() const { return p_ != nullptr; }

  uint16_t flags() const { return Get<uint16_t>(ORVAK_MEM_FLAGS); }
  uint8_t enc() const { return p_[ORVAK_MEM_ENC]; }
  int64_t i() const { return Get<int64_t>(ORVAK_MEM_U); }
  double r() const { return Get<double>(ORVAK_MEM_U); }
  int32_t zeros() const { return Get<int32_t>(ORVAK_MEM_U); }
  int32_t n() const { return Get<int32_t>(ORVAK_MEM_N); }
  // n bytes at the value's address, with extra more in engine memory.
  const uint8_t* z(uint32_t extra) const {
    const Ptr_t at = Get<uint32_t>(ORVAK_MEM_Z);
    return at == 0 ? nullptr : mem_->Bytes(at, uint64_t{static_cast<uint32_t>(n())} + extra).data();
  }

 private:
  template <typename T>
  T Get(uint32_t at) const {
    T v;
    std::memcpy(&v, p_ + at, sizeof v);
    return v;
  }
  internal::Memory* mem_ = nullptr;
  const uint8_t* p_ = nullptr;
};

// f(record) when the record answers (f returns true and sets out), else
// engine(...) through ValueCall; fallback for no value. The engine's
// accessors may run out of memory converting, so nothing here throws.
template <typename R, typename F, typename E>
R Read(const sqlite3_value* v, R fallback, F&& f, E&& engine) {
  try {
    const Record rec(v);
    if (!rec) return fallback;
    R out;
    if (f(rec, out)) return out;
  } catch (const InternalError&) {
    return fallback;
  }
  return ValueCall(v, fallback, std::forward<E>(engine));
}

inline const void* Host(ConnState& s, Ptr_t p, uint64_t n) {
  return p == 0 ? nullptr : s.wrp->memory().Bytes(p, n).data();
}

// UTF-16 text of v in encoding enc, with its two terminating zero bytes.
const void* Text16(sqlite3_value* v, u32 (*text)(Z_engine_instance_t*, u32)) {
  return ValueCall(v, static_cast<const void*>(nullptr),
                   [&](ConnState& s, Z_engine_instance_t* m, u32 a) -> const void* {
                     const u32 p = text(m, a);
                     if (p == 0) return nullptr;
                     return Host(s, p, uint64_t{ENGINE(sqlite3_value_bytes16)(m, a)} + 2);
                   });
}

}  // namespace

}  // namespace orvak::capi

using orvak::capi::ConnState;
using orvak::capi::ValueCall;

extern "C" {

int sqlite3_value_type(sqlite3_value* v) {
  try {
    const orvak::capi::Record rec(v);
    if (!rec) return SQLITE_NULL;
    return orvak::capi::kValueType[rec.flags() & ORVAK_MEM_AFF_MASK];
  } catch (const orvak::InternalError&) {
    return SQLITE_NULL;
  }
}

int sqlite3_value_numeric_type(sqlite3_value* v) {
  return ValueCall(v, SQLITE_NULL, [](ConnState&, Z_engine_instance_t* m, u32 a) {
    return static_cast<int>(ENGINE(sqlite3_value_numeric_type)(m, a));
  });
}

sqlite3_int64 sqlite3_value_int64(sqlite3_value* v) {
  return orvak::capi::Read(
      v, sqlite3_int64{0},
      [](const orvak::capi::Record& r, sqlite3_int64& out) {
        const uint16_t f = r.flags();
        if ((f & (ORVAK_MEM_INT | ORVAK_MEM_INT_REAL)) != 0) {
          out = r.i();
          return true;
        }
        out = 0;
        return (f & (ORVAK_MEM_REAL | ORVAK_MEM_STR | ORVAK_MEM_BLOB)) == 0;
      },
      [](ConnState&, Z_engine_instance_t* m, u32 a) {
        return static_cast<sqlite3_int64>(ENGINE(sqlite3_value_int64)(m, a));
      });
}

// SQLite's is the 64-bit value, truncated.
int sqlite3_value_int(sqlite3_value* v) { return static_cast<int>(sqlite3_value_int64(v)); }

double sqlite3_value_double(sqlite3_value* v) {
  return orvak::capi::Read(
      v, 0.0,
      [](const orvak::capi::Record& r, double& out) {
        const uint16_t f = r.flags();
        out = 0;
        if ((f & ORVAK_MEM_REAL) != 0) {
          out = r.r();
        } else if ((f & (ORVAK_MEM_INT | ORVAK_MEM_INT_REAL)) != 0) {
          out = static_cast<double>(r.i());  // as SQLite converts
        } else {
          return (f & (ORVAK_MEM_STR | ORVAK_MEM_BLOB)) == 0;
        }
        return true;
      },
      [](ConnState&, Z_engine_instance_t* m, u32 a) { return ENGINE(sqlite3_value_double)(m, a); });
}

const unsigned char* sqlite3_value_text(sqlite3_value* v) {
  return orvak::capi::Read(
      v, static_cast<const unsigned char*>(nullptr),
      [](const orvak::capi::Record& r, const unsigned char*& out) {
        const uint16_t f = r.flags();
        out = nullptr;
        if ((f & (ORVAK_MEM_STR | ORVAK_MEM_TERM)) == (ORVAK_MEM_STR | ORVAK_MEM_TERM) &&
            r.enc() == SQLITE_UTF8) {
          out = r.z(1);
          return true;
        }
        return (f & ORVAK_MEM_NULL) != 0;
      },
      [](ConnState& s, Z_engine_instance_t* m, u32 a) {
        const u32 p = ENGINE(sqlite3_value_text)(m, a);
        if (p == 0) return static_cast<const unsigned char*>(nullptr);
        const u32 n = ENGINE(sqlite3_value_bytes)(m, a);
        return static_cast<const unsigned char*>(orvak::capi::Host(s, p, uint64_t{n} + 1));
      });
}

const void* sqlite3_value_blob(sqlite3_value* v) {
  return orvak::capi::Read(
      v, static_cast<const void*>(nullptr),
      [](const orvak::capi::Record& r, const void*& out) {
        const uint16_t f = r.flags();
        out = nullptr;
        if ((f & (ORVAK_MEM_BLOB | ORVAK_MEM_ZERO)) == ORVAK_MEM_BLOB) {
          if (r.n() != 0) out = r.z(0);
          return true;
        }
        return (f & (ORVAK_MEM_STR | ORVAK_MEM_BLOB | ORVAK_MEM_NULL)) == ORVAK_MEM_NULL;
      },
      [](ConnState& s, Z_engine_instance_t* m, u32 a) {
        const u32 p = ENGINE(sqlite3_value_blob)(m, a);
        return orvak::capi::Host(s, p, ENGINE(sqlite3_value_bytes)(m, a));
      });
}

int sqlite3_value_bytes(sqlite3_value* v) {
  return orvak::capi::Read(
      v, 0,
      [](const orvak::capi::Record& r, int& out) {
        const uint16_t f = r.flags();
        out = 0;
        if ((f & ORVAK_MEM_STR) != 0 && r.enc() == SQLITE_UTF8) {
          out = r.n();
        } else if ((f & ORVAK_MEM_BLOB) != 0) {
          out = r.n() + ((f & ORVAK_MEM_ZERO) != 0 ? r.zeros() : 0);
        } else {
          return (f & ORVAK_MEM_NULL) != 0;
        }
        return true;
      },
      [](ConnState&, Z_engine_instance_t* m, u32 a) {
        return static_cast<int>(ENGINE(sqlite3_value_bytes)(m, a));
      });
}

int sqlite3_value_bytes16(sqlite3_value* v) {
  return ValueCall(v, 0, [](ConnState&, Z_engine_instance_t* m, u32 a) {
    return static_cast<int>(ENGINE(sqlite3_value_bytes16)(m, a));
  });
}

const void* sqlite3_value_text16(sqlite3_value* v) {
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

sqlite3_value* sqlite3_value_dup(const sqlite3_value* v) {
  if (v == nullptr) return nullptr;
  return ValueCall(v, static_cast<sqlite3_value*>(nullptr),
                   [&](ConnState& s, Z_engine_instance_t* m, u32 a) -> sqlite3_value* {
                     const u32 copy = ENGINE(sqlite3_value_dup)(m, a);
                     if (copy == 0) return nullptr;
                     auto* dup = new sqlite3_value();
                     dup->conn = s.id;
                     dup->addr = copy;
                     dup->owned = true;
                     return dup;
                   });
}

void sqlite3_value_free(sqlite3_value* v) {
  if (v == nullptr || !v->owned) return;
  (void)ValueCall(v, 0, [](ConnState&, Z_engine_instance_t* m, u32 a) {
    ENGINE(sqlite3_value_free)(m, a);
    return 0;
  });
  delete v;
}

}  // extern "C"
