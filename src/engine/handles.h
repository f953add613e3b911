// The handle table: host objects that the engine refers to by a 32-bit handle.
//
// The handle of the entry at index i is ~i, so 0 is never a handle. Freed
// entries are reused without a free list: a scan for one runs only when freed
// entries outnumber the room left for appends, so most additions append.
#ifndef ORVAK_SRC_ENGINE_HANDLES_H_
#define ORVAK_SRC_ENGINE_HANDLES_H_

#include <cstdint>
#include <memory>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "base/fault.h"
#include "orvak/error.h"

namespace orvak::internal {

using Handle = uint32_t;

// Anything kept in the handle table. Users of a handle check the kind they
// expect with HandleAs, which compares the exact (final) type by typeid;
// optional capabilities such as Closer are found with dynamic_cast.
class HandleObject {
 public:
  virtual ~HandleObject() = default;
};

// Optional capability of a handle-table object: it is closed when its handle
// is deleted or the table is discarded.
class Closer {
 public:
  virtual Error Close() = 0;

 protected:
  ~Closer() = default;
};

// The object of a handle, which must exist and be a T: T is a final class, so
// comparing the dynamic type is the whole test. A missing object is the null
// fault, another kind a broken assertion.
template <typename T>
T& HandleAs(HandleObject* obj);

class HandleTable {
 public:
  // obj must not be null.
  Handle Add(std::unique_ptr<HandleObject> obj);
  // The object under h, or null for 0 or a freed entry. An index outside the
  // table is an internal fault. Inline: every engine callback asks.
  HandleObject* Get(Handle h) const {
    const size_t i = ~h;  // 0 becomes an index past any table
    if (i >= entries_.size()) [[unlikely]] {
      if (h == 0) return nullptr;
      IndexFault();
    }
    return entries_[i].get();
  }
  // Frees the entry and closes its object when it can be closed.
  Error Del(Handle h);
  // Closes every closeable object in index order and empties the table;
  // returns the first error.
  Error CloseAll();

  size_t size() const { return entries_.size(); }
  size_t deleted() const { return deleted_; }

 private:
  [[noreturn]] static void IndexFault();

  std::vector<std::unique_ptr<HandleObject>> entries_;
  size_t deleted_ = 0;  // free entries below size()
};

// HandleAs's failure: the null fault for a missing object, else a broken
// assertion. Out of line, so that the test inlines into every callback.
[[noreturn]] void HandleKindFault(const HandleObject* obj);

template <typename T>
T& HandleAs(HandleObject* obj) {
  static_assert(std::is_final_v<T>);
  if (obj == nullptr) [[unlikely]]  // never, as for a wrong kind (handles.cc)
    HandleKindFault(obj);
  // The same type_info object is the same type; only a different one needs
  // the full comparison (by name).
  const std::type_info& t = typeid(*obj);
  if (&t != &typeid(T) && t != typeid(T)) [[unlikely]]
    HandleKindFault(obj);
  return static_cast<T&>(*obj);
}

}  // namespace orvak::internal

#endif  // ORVAK_SRC_ENGINE_HANDLES_H_
