/*
 * Keeps two event counters in a small file mapped as shared memory, and tells users apart by byte
 * locks on a database file. Writers add to a counter, and readers load it to compare with an
 * earlier value. The locks work apart from the mapping: MarkUser takes the byte of the effective
 * uid, and OtherUser tests the bytes around it.
 */
#include "sealvfs/hint.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>

#include <sys/mman.h>
#include <sys/stat.h>

#include "sys/file_io.h"
#include "sys/ofd_lock.h"

namespace orvak::sealvfs::internal {
namespace {

constexpr size_t kHintSize = 4096;

}  // namespace

std::shared_ptr<sharedHint> sharedHint::Open(const std::string& path) {
  const int fd = sys::Open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600).value_or(-1);
  if (fd < 0) return nullptr;
  struct stat st {};
  void* map = MAP_FAILED;
  // Two processes that make it at once both grow it to the same size.
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
      (st.st_size >= static_cast<off_t>(kHintSize) || ftruncate(fd, kHintSize) == 0)) {
    // The mapping outlives the descriptor closed below. Bytes added by ftruncate read as zero, so
    // new counters start at 0.
    map = mmap(nullptr, kHintSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  }
  (void)sys::Close(fd);
  if (map == MAP_FAILED) return nullptr;
  return std::shared_ptr<sharedHint>(new sharedHint(static_cast<uint64_t*>(map)));
}

sharedHint::~sharedHint() { munmap(counters_, kHintSize); }

uint64_t sharedHint::Root() const {
  return std::atomic_ref<uint64_t>(counters_[0]).load(std::memory_order_acquire);
}
// The add is atomic, so concurrent processes lose no count.
void sharedHint::CountRoot() {
  std::atomic_ref<uint64_t>(counters_[0]).fetch_add(1, std::memory_order_acq_rel);
}
uint64_t sharedHint::Wal() const {
  return std::atomic_ref<uint64_t>(counters_[1]).load(std::memory_order_acquire);
}
void sharedHint::CountWal() {
  std::atomic_ref<uint64_t>(counters_[1]).fetch_add(1, std::memory_order_acq_rel);
}

// Read locks are shared, so one user's connections can hold the same byte together.
Error MarkUser(int fd) {
  return sys::ReadLock(fd, kUserLocks + geteuid(), 1, sys::LockTimeout{0},
                       vfs::ErrorCode::IOERR_LOCK);
}

std::expected<bool, Error> OtherUser(int fd) {
  // For uid 1000 the ranges below span 1000 and 2^32 - 1001 bytes.
  const int64_t mine = kUserLocks + geteuid();
  // The bytes below this user's, and those above it.
  const int64_t ranges[2][2] = {{kUserLocks, mine - kUserLocks},
                                {mine + 1, (int64_t{1} << 32) - (mine + 1 - kUserLocks)}};
  for (const auto& [start, len] : ranges) {
    // Uid 0 has nothing below it, and fcntl takes length 0 as reaching to the end of the file.
    if (len <= 0) continue;
    vfs::Result<short> held = sys::TestLock(fd, start, len, vfs::ErrorCode::IOERR_LOCK);
    if (held.err) return std::unexpected(held.err);
    if (held.value != F_UNLCK) return true;
  }
  return false;
}

}  // namespace orvak::sealvfs::internal
