// The secure memory of secure_memory.h: slots of 32 to 2048 bytes, a power
// of two, cut from chunks of 16 pages that are mapped for one size each and
// never unmapped (key material is small and few pieces live at once), and a
// mapping of its own for anything larger. A free slot holds the next free
// slot of its size in its first bytes; the rest is wiped as it is freed.
#include "sealvfs/secure_memory.h"

#include <unistd.h>

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>

#include <openssl/crypto.h>
#include <sys/mman.h>

namespace orvak::sealvfs::internal {
namespace {

constexpr size_t kMinSlot = 32;
constexpr size_t kMaxSlot = 2048;
constexpr size_t kClasses = 7;  // 32 .. 2048
constexpr size_t kChunk = 16 * 4096;

size_t PageSize() {
  static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return page;
}

// Maps n bytes (a multiple of the page size) kept out of dumps and, where
// allowed, locked.
void* MapSecure(size_t n) {
  void* p = mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  (void)madvise(p, n, MADV_DONTDUMP);
  (void)mlock(p, n);  // EPERM or ENOMEM (RLIMIT_MEMLOCK): unlocked, still out of dumps
  return p;
}

struct freeSlot {
  freeSlot* next;
};

class slots {
 public:
  void* Take(size_t cls) {
    std::lock_guard lock(mu_);
    if (free_[cls] == nullptr) Grow(cls);
    freeSlot* s = free_[cls];
    free_[cls] = s->next;
    std::memset(s, 0, kMinSlot << cls);
    return s;
  }

  void Give(void* p, size_t cls) {
    OPENSSL_cleanse(p, kMinSlot << cls);
    std::lock_guard lock(mu_);
    auto* s = static_cast<freeSlot*>(p);
    s->next = free_[cls];
    free_[cls] = s;
  }

 private:
  void Grow(size_t cls) {
    auto* chunk = static_cast<uint8_t*>(MapSecure(kChunk));
    const size_t size = kMinSlot << cls;
    for (size_t at = kChunk; at >= size; at -= size) {
      auto* s = reinterpret_cast<freeSlot*>(chunk + at - size);
      s->next = free_[cls];
      free_[cls] = s;
    }
  }

  std::mutex mu_;
  std::array<freeSlot*, kClasses> free_{};  // guarded by mu_
};

slots& Slots() {
  static slots* s = new slots;  // never destroyed: keys may be freed at exit
  return *s;
}

size_t ClassOf(size_t n) {
  return static_cast<size_t>(std::countr_zero(std::bit_ceil(std::max(n, kMinSlot)) / kMinSlot));
}

size_t Mapped(size_t n) { return (n + PageSize() - 1) / PageSize() * PageSize(); }

}  // namespace

void* SecureAlloc(size_t n) {
  if (n <= kMaxSlot) return Slots().Take(ClassOf(n));
  return MapSecure(Mapped(n));  // zeroed by the kernel
}

void SecureFree(void* p, size_t n) {
  if (p == nullptr) return;
  if (n <= kMaxSlot) {
    Slots().Give(p, ClassOf(n));
    return;
  }
  OPENSSL_cleanse(p, n);
  munmap(p, Mapped(n));
}

}  // namespace orvak::sealvfs::internal
