// The WAL index of a database in shared memory, backed by the "-shm" file.
//
// The engine asks for the index in regions of 32768 bytes; region i is bytes
// [i * 32768, (i + 1) * 32768) of the "-shm" file, the same layout SQLite's
// own VFS uses, so its shell and this VFS share one index. Each connection
// maps each region it needs straight into its own engine memory with a
// shared file mapping (mmap.h): the engine reads and writes the file's pages
// in place, every process and connection that maps the file sees the same
// pages, and nothing is copied. Two connections in one process map the file
// twice, each into its own engine, exactly as two processes would.
//
// The file grows only when the engine asks for a region with extend set; a
// region past the end without extend answers address 0 (not there yet). This
// connection writes nothing to the file itself except through the mapping;
// the only other change it makes is the reset of a file nobody else uses
// (shm_ofd.cc). The locks are in shm_ofd.cc.
#include "osvfs/shm.h"

#include <atomic>

#include "sys/file_io.h"

namespace orvak::vfs::internal {

vfsShm::vfsShm(std::string path, int64_t page) : path_(std::move(path)), page_(page) {}

vfsShm::~vfsShm() {
  if (fd_ >= 0) (void)sys::Close(fd_);
}

Result<Ptr_t> vfsShm::shmMap(Wrapper& w, int32_t region, int32_t size, bool extend) {
  if (page_ > 2 * static_cast<int64_t>(size)) return {0, AsError(ErrorCode::IOERR_SHMMAP)};
  if (Error err = shmOpen()) return {0, err};

  Result<int64_t> cur = sys::Size(fd_);
  if (!cur.err.ok()) return {0, SysError(cur.err, ErrorCode::IOERR_SHMSIZE)};
  const int64_t need = static_cast<int64_t>(size) * (region + 1);
  if (cur.value < need) {
    if (!extend) return {0, {}};
    if (read_only_) return {0, AsError(ErrorCode::IOERR_SHMSIZE)};
    if (Error err = sys::Allocate(fd_, need)) return {0, SysError(err, ErrorCode::IOERR_SHMSIZE)};
  }

  std::expected<orvak::internal::MappedRegion*, Error> r = orvak::internal::MapRegion(
      w, fd_, static_cast<int64_t>(size) * region, static_cast<uint32_t>(size), read_only_, page_);
  if (!r) return {0, r.error()};
  regions_.push_back(*r);
  // A read-only mapping tells the engine it may not write the index.
  if (read_only_) return {(*r)->ptr, AsError(ErrorCode::READONLY)};
  return {(*r)->ptr, {}};
}

void vfsShm::shmBarrier() { std::atomic_thread_fence(std::memory_order_seq_cst); }

void vfsShm::shmUnmap(bool del) {
  // Regions are unmapped even after Close dropped the descriptor, so that
  // their blocks become free for reuse.
  for (orvak::internal::MappedRegion* r : regions_) (void)r->Unmap();
  regions_.clear();
  if (fd_ < 0) return;
  if (del) (void)sys::Unlink(path_);
  (void)sys::Close(fd_);  // ends every lock this connection holds on the file
  fd_ = -1;
  file_lock_ = false;
}

Error vfsShm::Close() {
  if (fd_ < 0) return Error::String("sqlite3: shared memory is not open");
  // The rest only for a file closed with its index still open, which the
  // engine never does: it unmaps the index (shmUnmap) before closing.
  // The descriptor is forgotten as well as closed: a later shmUnmap must not
  // close a number the process may have handed to another file meanwhile.
  const int fd = fd_;
  fd_ = -1;
  file_lock_ = false;
  return sys::Close(fd);
}

std::unique_ptr<sharedMemory> NewSharedMemory(std::string path, OpenFlag flags) {
  if (!Has(flags, OpenFlag::MAIN_DB) || Has(flags, OpenFlag::DELETEONCLOSE) ||
      Has(flags, OpenFlag::MEMORY)) {
    return nullptr;
  }
  return std::make_unique<vfsShm>(std::move(path), sys::PageSize());
}

}  // namespace orvak::vfs::internal
