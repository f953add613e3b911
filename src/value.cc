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
// A value whose connection has closed has no engine left to ask: it reads
// as the empty value, and an owned copy went with the engine.
#include "orvak/value.h"

#include <cstring>

#include "base/fault.h"
#include "conn_state.h"
#include "value_record.h"

namespace orvak {

namespace mem = internal::mem;
using internal::ConnAccess;
using internal::Ptr_t;

namespace {

// The engine holding a value of c, or null when there is none: no
// connection, or one that has closed.
Z_engine_instance_t* ModuleOf(const Conn* c) {
  if (c == nullptr) return nullptr;
  const auto& w = ConnAccess::State(*c).wrp;
  return w == nullptr ? nullptr : w->Module();
}

// The engine's record of the value at handle in c's engine, or null when
// there is none: no value, no connection, or one that has closed.
class Record {
 public:
  // A value with a handle always has its connection (only the empty value
  // has none), so the handle alone tells.
  Record(const Conn* c, uint32_t handle) {
    if (handle == 0) return;
    internal::Wrapper* w = ConnAccess::State(*c).wrp.get();
    if (w == nullptr || w->Module() == nullptr) return;
    m_ = w->Module();
    p_ = w->memory().Bytes(handle, mem::kSize).data();
  }
  explicit operator bool() const { return p_ != nullptr; }
  Z_engine_instance_t* module() const { return m_; }

  uint16_t flags() const { return Get<uint16_t>(mem::kFlags); }
  uint8_t enc() const { return Get<uint8_t>(mem::kEnc); }
  int64_t i() const { return Get<int64_t>(mem::kU); }
  double r() const { return Get<double>(mem::kU); }
  Ptr_t z() const { return Get<uint32_t>(mem::kZ); }
  uint32_t n() const { return Get<uint32_t>(mem::kN); }

 private:
  template <typename T>
  T Get(uint32_t at) const {
    T v;
    std::memcpy(&v, p_ + at, sizeof v);
    return v;
  }
  Z_engine_instance_t* m_ = nullptr;
  const uint8_t* p_ = nullptr;
};

// n bytes at p, with extra bytes after them that must lie in engine memory
// too; empty for the null address.
std::span<const uint8_t> Bytes(Conn* c, Ptr_t p, uint32_t n, uint32_t extra) {
  if (p == 0) return {};
  return ConnAccess::State(*c).wrp->memory().Bytes(p, uint64_t{n} + extra).first(n);
}

// The same for an address the engine gave, its byte count asked of the
// engine.
std::span<const uint8_t> View(Conn* c, Z_engine_instance_t* m, Ptr_t p, uint32_t handle,
                              uint32_t extra) {
  if (p == 0) return {};
  return Bytes(c, p, ENGINE(sqlite3_value_bytes)(m, handle), extra);
}

}  // namespace

Value& Value::operator=(const Value& v) {
  if (this != &v) {
    (void)Close();
    c_ = v.c_;
    handle_ = v.handle_;
  }
  return *this;
}

Value::Value(Value&& v) noexcept : c_(v.c_), handle_(v.handle_), owned_(v.owned_) {
  v.handle_ = 0;
  v.owned_ = false;
}

Value& Value::operator=(Value&& v) noexcept {
  if (this != &v) {
    (void)Close();
    c_ = v.c_;
    handle_ = v.handle_;
    owned_ = v.owned_;
    v.handle_ = 0;
    v.owned_ = false;
  }
  return *this;
}

Value::~Value() { (void)Close(); }

Value Value::Dup() const {
  Value v;
  Z_engine_instance_t* m = ModuleOf(c_);
  if (handle_ == 0 || m == nullptr) return v;
  const Ptr_t copy = ENGINE(sqlite3_value_dup)(m, handle_);
  if (copy == 0) internal::Fault(kOutOfMemory);
  v.c_ = c_;
  v.handle_ = copy;
  v.owned_ = true;
  return v;
}

Datatype Value::Type() const {
  const Record v(c_, handle_);
  if (!v) return Datatype::NULL_;
  return static_cast<Datatype>(mem::kType[v.flags() & mem::kAffMask]);
}

int64_t Value::Int64() const {
  const Record v(c_, handle_);
  if (!v) return 0;
  const uint16_t f = v.flags();
  if (f & (mem::kInt | mem::kIntReal)) return v.i();
  if ((f & (mem::kReal | mem::kStr | mem::kBlob)) == 0) return 0;
  return static_cast<int64_t>(ENGINE(sqlite3_value_int64)(v.module(), handle_));
}

double Value::Double() const {
  const Record v(c_, handle_);
  if (!v) return 0;
  const uint16_t f = v.flags();
  if (f & mem::kReal) return v.r();
  if (f & (mem::kInt | mem::kIntReal)) return static_cast<double>(v.i());  // as SQLite converts
  if ((f & (mem::kStr | mem::kBlob)) == 0) return 0;
  return ENGINE(sqlite3_value_double)(v.module(), handle_);
}

std::string_view Value::RawText() const {
  const Record v(c_, handle_);
  if (!v) return {};
  const uint16_t f = v.flags();
  std::span<const uint8_t> bytes;
  if ((f & (mem::kStr | mem::kTerm)) == (mem::kStr | mem::kTerm) && v.enc() == mem::kUtf8) {
    bytes = Bytes(c_, v.z(), v.n(), 1);
  } else if (f & mem::kNull) {
    return {};
  } else {
    const Ptr_t p = ENGINE(sqlite3_value_text)(v.module(), handle_);
    bytes = View(c_, v.module(), p, handle_, 1);
  }
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

std::span<const uint8_t> Value::RawBlob() const {
  const Record v(c_, handle_);
  if (!v) return {};
  const uint16_t f = v.flags();
  if ((f & (mem::kBlob | mem::kZero)) == mem::kBlob)
    return Bytes(c_, v.n() == 0 ? 0 : v.z(), v.n(), 0);
  if ((f & (mem::kStr | mem::kBlob | mem::kNull)) == mem::kNull) return {};
  const Ptr_t p = ENGINE(sqlite3_value_blob)(v.module(), handle_);
  return View(c_, v.module(), p, handle_, 0);
}

Error Value::Close() {
  // A borrowed value belongs to the engine: freeing it would free memory the
  // engine still uses. An owned copy went with the engine when the
  // connection closed.
  if (owned_ && handle_ != 0) {
    if (Z_engine_instance_t* m = ModuleOf(c_)) ENGINE(sqlite3_value_free)(m, handle_);
  }
  handle_ = 0;
  owned_ = false;
  return {};
}

}  // namespace orvak
