#include "sealvfs/hint.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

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

Error MarkUser(int fd) {
  struct flock fl {};
  fl.l_type = F_RDLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = kUserLocks + geteuid();
  fl.l_len = 1;
  while (fcntl(fd, F_OFD_SETLK, &fl) != 0) {
    if (errno != EINTR) return Error::System(errno, "fcntl");
  }
  return {};
}

std::expected<bool, Error> OtherUser(int fd) {
  const int64_t mine = kUserLocks + geteuid();
  // The bytes below this user's, and those above it.
  const int64_t ranges[2][2] = {{kUserLocks, mine - kUserLocks},
                                {mine + 1, (int64_t{1} << 32) - (mine + 1 - kUserLocks)}};
  for (const auto& [start, len] : ranges) {
    if (len <= 0) continue;
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = start;
    fl.l_len = len;
    while (fcntl(fd, F_OFD_GETLK, &fl) != 0) {
      if (errno != EINTR) return std::unexpected(Error::System(errno, "fcntl"));
    }
    if (fl.l_type != F_UNLCK) return true;
  }
  return false;
}

}  // namespace orvak::sealvfs::internal
