// Batch-atomic writes on F2FS. F2FS can stage every write to a file between
// a start and a commit request and make them visible together, which lets the
// engine skip its rollback journal for transactions that fit. The requests
// are ioctls on the file's descriptor; their numbers are those of the
// kernel's f2fs.h (which is not part of the installed uapi headers, hence the
// constants):
//   F2FS_IOC_GET_FEATURES       _IOR(0xf5, 12, u32)  the file system's features
//   F2FS_IOC_START_ATOMIC_WRITE _IO(0xf5, 1)
//   F2FS_IOC_COMMIT_ATOMIC_WRITE _IO(0xf5, 2)
//   F2FS_IOC_ABORT_VOLATILE_WRITE _IO(0xf5, 5)       drops the staged writes
// On any other file system the probe fails and the requests answer ENOTTY;
// the engine uses them only when the probe announced support.
#include <cstdint>

#include <sys/ioctl.h>

#include "osvfs/os.h"
#include "sys/file_io.h"

namespace orvak::vfs::internal {
namespace {

constexpr unsigned long kGetFeatures = 0x8004f50c;
constexpr unsigned long kStartAtomicWrite = 0xf501;
constexpr unsigned long kCommitAtomicWrite = 0xf502;
constexpr unsigned long kAbortVolatileWrite = 0xf505;
constexpr uint32_t kFeatureAtomicWrite = 0x4;

// Sent only on F2FS (see below).
Error Request(int fd, unsigned long request, const char* op) {
  if (ioctl(fd, request, 0) != 0) return sys::ErrnoError(op);
  return {};
}

}  // namespace

bool osBatchAtomic(int fd) {
  uint32_t features = 0;
  return ioctl(fd, kGetFeatures, &features) == 0 && (features & kFeatureAtomicWrite) != 0;
}

// Used only where osBatchAtomic said yes: on F2FS, where no test runs.
Error osBeginAtomicWrite(int fd) { return Request(fd, kStartAtomicWrite, "ioctl"); }
Error osCommitAtomicWrite(int fd) { return Request(fd, kCommitAtomicWrite, "ioctl"); }
Error osRollbackAtomicWrite(int fd) { return Request(fd, kAbortVolatileWrite, "ioctl"); }

}  // namespace orvak::vfs::internal
