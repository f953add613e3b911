// The handle table: adding, finding, deleting and closing (handles.h).
#include "engine/handles.h"

#include <utility>

#include "base/fault.h"
#include "engine/mem.h"

namespace orvak::internal {

Handle HandleTable::Add(std::unique_ptr<HandleObject> obj) {
  if (obj == nullptr) NilFault();
  // Scans for a hole only when holes outnumber the spare capacity: with capacity 8 and 6 entries,
  // 3 holes trigger reuse but 2 lead to an append.
  if (deleted_ > entries_.capacity() - entries_.size()) {
    for (size_t i = 0; i < entries_.size(); ++i) {
      if (entries_[i] == nullptr) {
        --deleted_;
        entries_[i] = std::move(obj);
        // Complementing the index keeps 0 free to mean no handle: slot 0 becomes the all-ones
        // value.
        return ~static_cast<Handle>(i);
      }
    }
  }
  entries_.push_back(std::move(obj));
  return ~static_cast<Handle>(entries_.size() - 1);
}

// Only a damaged engine, or a fault of ours, names a handle that is not in
// the table or is of another kind: the engine hands back the handles it was
// given.
void HandleTable::IndexFault() { Fault(AssertErr()); }

void HandleKindFault(const HandleObject* obj) {
  if (obj == nullptr) Fault(kNilPointer);
  Fault(AssertErr());
}

Error HandleTable::Del(Handle h) {
  if (h == 0) return {};
  const size_t i = ~h;
  Check(i < entries_.size());
  // Empties the slot before Close runs, while obj keeps the object alive until return.
  std::unique_ptr<HandleObject> obj = std::move(entries_[i]);
  if (i == entries_.size() - 1) {
    entries_.pop_back();
  } else {
    ++deleted_;
  }
  if (auto* closer = dynamic_cast<Closer*>(obj.get())) return closer->Close();
  return {};
}

Error HandleTable::CloseAll() {
  Error first;
  for (auto& obj : entries_) {
    // The cast yields null for holes too, so they are skipped.
    if (auto* closer = dynamic_cast<Closer*>(obj.get())) {
      Error err = closer->Close();
      // A failure doesn't stop the loop; later errors are dropped.
      if (!first) first = std::move(err);
    }
  }
  entries_.clear();
  entries_.shrink_to_fit();
  deleted_ = 0;
  return first;
}

}  // namespace orvak::internal
