#include "sealvfs/hint.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>

#include <sys/mman.h>
#include <sys/stat.h>

namespace orvak::sealvfs::internal {
namespace {

constexpr size_t kHintSize = 4096;

}  // namespace

std::shared_ptr<sharedHint> sharedHint::Open(const std::string& path) {
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  struct stat st {};
  void* map = MAP_FAILED;
  // Two processes that make it at once both grow it to the same size.
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
      (st.st_size >= static_cast<off_t>(kHintSize) || ftruncate(fd, kHintSize) == 0)) {
    map = mmap(nullptr, kHintSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  }
  close(fd);
  if (map == MAP_FAILED) return nullptr;
  return std::shared_ptr<sharedHint>(new sharedHint(static_cast<uint64_t*>(map)));
}

sharedHint::~sharedHint() { munmap(counters_, kHintSize); }

uint64_t sharedHint::Root() const {
  return std::atomic_ref<uint64_t>(counters_[0]).load(std::memory_order_acquire);
}
void sharedHint::CountRoot() {
  std::atomic_ref<uint64_t>(counters_[0]).fetch_add(1, std::memory_order_acq_rel);
}
uint64_t sharedHint::Wal() const {
  return std::atomic_ref<uint64_t>(counters_[1]).load(std::memory_order_acquire);
}
void sharedHint::CountWal() {
  std::atomic_ref<uint64_t>(counters_[1]).fetch_add(1, std::memory_order_acq_rel);
}

}  // namespace orvak::sealvfs::internal
