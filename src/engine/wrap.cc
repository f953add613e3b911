// Wrapper and Arena (wrap.h): the engine heap, handles and scratch space of
// one instance, and its closing.
#include "engine/wrap.h"

#include <cstdio>
#include <cstdlib>

#include "base/fault.h"
#include "engine/instance.h"
#include "engine/mmap.h"

namespace orvak::internal {

Wrapper::Wrapper(int64_t max_pages)
    : memory_(std::make_unique<Memory>(max_pages)),
      module_(std::make_unique<Z_engine_instance_t>()) {}

Wrapper::~Wrapper() { (void)Close(); }

Ptr_t Wrapper::New(uint64_t size) {
  const Ptr_t p = ENGINE(sqlite3_malloc64)(module_.get(), size);
  // A request for zero bytes may yield address 0 too, so only a nonzero size counts as exhaustion.
  if (p == 0 && size != 0) FaultOutOfMemory();
  return p;
}

Ptr_t Wrapper::TryNew(uint64_t size) { return ENGINE(sqlite3_malloc64)(module_.get(), size); }

void Wrapper::Free(Ptr_t p) {
  if (p != 0) ENGINE(sqlite3_free)(module_.get(), p);
}

Ptr_t Wrapper::NewString(std::string_view text) {
  const Ptr_t p = New(text.size() + 1);
  memory_->WriteString(p, text);
  return p;
}

Arena Wrapper::NewArena() { return Arena(this); }

Error Wrapper::Close() {
  // Once both are gone a further call reports success, so the destructor can follow an explicit
  // Close.
  if (module_ == nullptr && memory_ == nullptr) return {};
  Error err = handles_.CloseAll();
  // Mapped regions lie inside the reservation that is released next; a memory
  // with a file mapped into it is never reused.
  const bool reusable = regions_.empty();
  regions_.clear();
  if (module_ != nullptr) releaseModule(std::move(module_));
  if (memory_ != nullptr) {
    // A failure here replaces an earlier error from the handles.
    if (Error mem_err = memory_->Close(reusable)) err = std::move(mem_err);
    memory_.reset();
  }
  env_.owner = nullptr;
  sys_error_ = {};
  return err;
}

Arena::Arena(Wrapper* w) : sqlt_(w), base_(w->New(kSize)) {}

Ptr_t Arena::New(uint32_t size) {
  // Sizes that are multiples of 8 start on an 8-byte boundary, others on a 4-byte one: from next_
  // = 9, a size of 16 starts at 16 and a size of 5 at 12.
  next_ = (size % 8 == 0) ? (next_ + 7) & ~7 : (next_ + 3) & ~3;
  if (kSize - next_ < static_cast<int64_t>(size)) {
    // What does not fit gets its own heap allocation, listed in ptrs_ so that a Mark can free it.
    const Ptr_t p = sqlt_->New(size);
    ptrs_.push_back(p);
    return p;
  }
  const Ptr_t p = base_ + static_cast<Ptr_t>(next_);
  next_ += static_cast<int32_t>(size);
  return p;
}

Ptr_t Arena::String(std::string_view text) {
  const Ptr_t p = New(static_cast<uint32_t>(text.size() + 1));
  sqlt_->memory().WriteString(p, text);
  return p;
}

// Rolls the arena back to the mark: addresses handed out since then become invalid, while the
// block at base_ stays for reuse.
Arena::Mark::~Mark() {
  if (arena_.ptrs_.size() > ptrs_) {
    for (size_t i = ptrs_; i < arena_.ptrs_.size(); ++i) arena_.sqlt_->Free(arena_.ptrs_[i]);
    arena_.ptrs_.resize(ptrs_);
  }
  arena_.next_ = next_;
}

}  // namespace orvak::internal
