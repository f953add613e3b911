// Engine values: each accessor is one engine call on the value's address,
// and the text and blob accessors return views into engine memory. The
// engine's address is asked before the byte count, the order in which SQLite
// keeps the two consistent (asking for the text may convert the value).
//
// A value whose connection has closed has no engine left to ask: it reads
// as the empty value, and an owned copy went with the engine.
#include "orvak/value.h"

#include "base/fault.h"
#include "conn_state.h"

namespace orvak {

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

// n bytes at p, with extra bytes after them that must lie in engine memory
// too; empty for the null address.
std::span<const uint8_t> View(Conn* c, Z_engine_instance_t* m, Ptr_t p, uint32_t handle,
                              uint32_t extra) {
  if (p == 0) return {};
  const uint32_t n = ENGINE(sqlite3_value_bytes)(m, handle);
  return ConnAccess::State(*c).wrp->memory().Bytes(p, uint64_t{n} + extra).first(n);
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
  Z_engine_instance_t* m = ModuleOf(c_);
  if (handle_ == 0 || m == nullptr) return Datatype::NULL_;
  return static_cast<Datatype>(ENGINE(sqlite3_value_type)(m, handle_));
}

int64_t Value::Int64() const {
  Z_engine_instance_t* m = ModuleOf(c_);
  if (handle_ == 0 || m == nullptr) return 0;
  return static_cast<int64_t>(ENGINE(sqlite3_value_int64)(m, handle_));
}

double Value::Double() const {
  Z_engine_instance_t* m = ModuleOf(c_);
  if (handle_ == 0 || m == nullptr) return 0;
  return ENGINE(sqlite3_value_double)(m, handle_);
}

std::string_view Value::RawText() const {
  Z_engine_instance_t* m = ModuleOf(c_);
  if (handle_ == 0 || m == nullptr) return {};
  const Ptr_t p = ENGINE(sqlite3_value_text)(m, handle_);
  const auto bytes = View(c_, m, p, handle_, 1);
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

std::span<const uint8_t> Value::RawBlob() const {
  Z_engine_instance_t* m = ModuleOf(c_);
  if (handle_ == 0 || m == nullptr) return {};
  const Ptr_t p = ENGINE(sqlite3_value_blob)(m, handle_);
  return View(c_, m, p, handle_, 0);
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
