// Engine values: the text and blob accessors return views into engine
// memory. The engine's address is asked before the byte count, the order in
// which SQLite keeps the two consistent (asking for the text may convert the
// value).
//
// An accessor whose answer SQLite reads straight from the value, changing
// nothing, reads it here from the engine's record of the value instead of
// calling into the engine: the type always, the number of an INTEGER or
// FLOAT as its own kind, the views of a NULL, of a NUL-terminated UTF-8 text
// and of a blob that is all in memory. Every other case (a conversion, or a
// read that changes the record) is the engine call, so each answer and each
// change to the value stay SQLite's own whatever the order of the reads.
//
// A value whose connection has closed, or whose Conn is gone, has no engine
// left to ask: it reads as the empty value, and an owned copy went with the
// engine. The value finds its connection by id (LiveConn), so it never
// reaches a Conn that has been destroyed.
#include "orvak/value.h"

#include <cstring>

#include "base/fault.h"
#include "driver/conn_state.h"
#include "engine/sqlite_abi.h"

namespace orvak {

using internal::ConnState;
using internal::Ptr_t;

namespace {

// sqlite3_value_type's table, by flags & ORVAK_MEM_AFF_MASK.
constexpr uint8_t kType[64] = ORVAK_VALUE_TYPES;

// The state of the connection whose id is conn while it has an engine; null
// for no connection, one that has closed and one whose Conn is gone.
ConnState* EngineOf(uint64_t conn) {
  ConnState* s = internal::LiveConn(conn);
  if (s == nullptr || s->wrp == nullptr || s->wrp->Module() == nullptr) return nullptr;
  return s;
}

// The engine's record of the value at handle in the engine of connection
// conn, or null when there is none: no value, or no engine (see EngineOf).
class Record {
 public:
  Record(uint64_t conn, uint32_t handle) {
    if (handle == 0) return;
    slot_ = internal::LiveSlot(conn);
    if (slot_ == nullptr) return;
    internal::Wrapper* w = slot_->engine.load(std::memory_order_relaxed);
    if (w == nullptr || w->Module() == nullptr) return;
    m_ = w->Module();
    mem_ = &w->memory();
    p_ = mem_->Bytes(handle, ORVAK_MEM_READ_SIZE).data();
  }
  explicit operator bool() const { return p_ != nullptr; }
  // For the reads that call into the engine.
  ConnState& state() const { return *slot_->state.load(std::memory_order_relaxed); }
  Z_engine_instance_t* module() const { return m_; }
  internal::Memory& memory() const { return *mem_; }

  uint16_t flags() const { return Get<uint16_t>(ORVAK_MEM_FLAGS); }
  uint8_t enc() const { return Get<uint8_t>(ORVAK_MEM_ENC); }
  int64_t i() const { return Get<int64_t>(ORVAK_MEM_U); }
  double r() const { return Get<double>(ORVAK_MEM_U); }
  Ptr_t z() const { return Get<uint32_t>(ORVAK_MEM_Z); }
  uint32_t n() const { return Get<uint32_t>(ORVAK_MEM_N); }

 private:
  template <typename T>
  T Get(uint32_t at) const {
    T v;
    std::memcpy(&v, p_ + at, sizeof v);
    return v;
  }
  const internal::ConnSlot* slot_ = nullptr;
  Z_engine_instance_t* m_ = nullptr;
  internal::Memory* mem_ = nullptr;
  const uint8_t* p_ = nullptr;
};

// n bytes at p, with extra bytes after them that must lie in engine memory
// too; empty for the null address.
std::span<const uint8_t> Bytes(internal::Memory& mem, Ptr_t p, uint32_t n, uint32_t extra) {
  if (p == 0) return {};
  return mem.Bytes(p, uint64_t{n} + extra).first(n);
}

// The same for an address the engine gave, its byte count asked of the
// engine.
std::span<const uint8_t> View(const Record& v, Ptr_t p, uint32_t handle, uint32_t extra) {
  if (p == 0) return {};
  return Bytes(v.memory(), p, ENGINE(sqlite3_value_bytes)(v.module(), handle), extra);
}

}  // namespace

Value& Value::operator=(const Value& v) {
  if (this != &v) {
    Close();
    conn_ = v.conn_;
    handle_ = v.handle_;
  }
  return *this;
}

Value::Value(Value&& v) noexcept : conn_(v.conn_), handle_(v.handle_), owned_(v.owned_) {
  v.handle_ = 0;
  v.owned_ = false;
}

Value& Value::operator=(Value&& v) noexcept {
  if (this != &v) {
    Close();
    conn_ = v.conn_;
    handle_ = v.handle_;
    owned_ = v.owned_;
    v.handle_ = 0;
    v.owned_ = false;
  }
  return *this;
}

Value::~Value() { Close(); }

// The reads that call into the engine hold the connection (InUse); the
// others read engine memory only.
Value Value::Dup() const {
  Value v;
  if (handle_ == 0) return v;
  ConnState* s = EngineOf(conn_);
  if (s == nullptr) return v;
  ORVAK_IN_USE(*s, v);
  const Ptr_t copy = ENGINE(sqlite3_value_dup)(s->wrp->Module(), handle_);
  if (copy == 0) internal::FaultOutOfMemory();
  v.conn_ = conn_;
  v.handle_ = copy;
  v.owned_ = true;
  return v;
}

Datatype Value::Type() const {
  const Record v(conn_, handle_);
  if (!v) return Datatype::NULL_;
  return static_cast<Datatype>(kType[v.flags() & ORVAK_MEM_AFF_MASK]);
}

int64_t Value::Int64() const {
  const Record v(conn_, handle_);
  if (!v) return 0;
  const uint16_t f = v.flags();
  if (f & (ORVAK_MEM_INT | ORVAK_MEM_INT_REAL)) return v.i();
  if ((f & (ORVAK_MEM_REAL | ORVAK_MEM_STR | ORVAK_MEM_BLOB)) == 0) return 0;
  ORVAK_IN_USE(v.state(), 0);
  return static_cast<int64_t>(ENGINE(sqlite3_value_int64)(v.module(), handle_));
}

double Value::Double() const {
  const Record v(conn_, handle_);
  if (!v) return 0;
  const uint16_t f = v.flags();
  if (f & ORVAK_MEM_REAL) return v.r();
  if (f & (ORVAK_MEM_INT | ORVAK_MEM_INT_REAL))
    return static_cast<double>(v.i());  // as SQLite converts
  if ((f & (ORVAK_MEM_STR | ORVAK_MEM_BLOB)) == 0) return 0;
  ORVAK_IN_USE(v.state(), 0);
  return ENGINE(sqlite3_value_double)(v.module(), handle_);
}

std::string_view Value::RawText() const {
  const Record v(conn_, handle_);
  if (!v) return {};
  const uint16_t f = v.flags();
  std::span<const uint8_t> bytes;
  if ((f & (ORVAK_MEM_STR | ORVAK_MEM_TERM)) == (ORVAK_MEM_STR | ORVAK_MEM_TERM) &&
      v.enc() == SQLITE_UTF8) {
    bytes = Bytes(v.memory(), v.z(), v.n(), 1);
  } else if (f & ORVAK_MEM_NULL) {
    return {};
  } else {
    ORVAK_IN_USE(v.state(), {});
    const Ptr_t p = ENGINE(sqlite3_value_text)(v.module(), handle_);
    bytes = View(v, p, handle_, 1);
  }
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

std::span<const uint8_t> Value::RawBlob() const {
  const Record v(conn_, handle_);
  if (!v) return {};
  const uint16_t f = v.flags();
  if ((f & (ORVAK_MEM_BLOB | ORVAK_MEM_ZERO)) == ORVAK_MEM_BLOB)
    return Bytes(v.memory(), v.n() == 0 ? 0 : v.z(), v.n(), 0);
  if ((f & (ORVAK_MEM_STR | ORVAK_MEM_BLOB | ORVAK_MEM_NULL)) == ORVAK_MEM_NULL) return {};
  ORVAK_IN_USE(v.state(), {});
  const Ptr_t p = ENGINE(sqlite3_value_blob)(v.module(), handle_);
  return View(v, p, handle_, 0);
}

void Value::Close() {
  // A borrowed value belongs to the engine: freeing it would free memory the
  // engine still uses. An owned copy went with the engine when the
  // connection closed. A copy that another thread's call keeps from being
  // freed now goes with the engine too.
  if (owned_ && handle_ != 0) {
    if (ConnState* s = EngineOf(conn_)) {
      internal::InUse use(s->use);
      if (!use.refused()) ENGINE(sqlite3_value_free)(s->wrp->Module(), handle_);
    }
  }
  handle_ = 0;
  owned_ = false;
}

}  // namespace orvak
