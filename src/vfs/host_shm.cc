// Shared memory over regions in host memory.
//
// The engine reads and writes the WAL index at engine addresses, so a region
// it is given must lie in its own memory. A region the host code found
// there already (a C shim over an orvak VFS, whose shared memory that VFS
// mapped into this very engine) is passed through: the engine uses it in
// place, and nothing is copied. Any other region (memory of the C code's own,
// which cannot be mapped at an engine address) gets a copy on the engine
// heap, kept in step with the host region by copying:
//   - after a lock is taken, the host region is copied in, so the engine sees
//     what the previous holder published;
//   - before a lock is released, and at every barrier, the engine's changes
//     are copied out.
// A barrier keeps only the index header (its first 136 bytes) in step, as
// only the header is read between barriers.
// SQLite's WAL index protocol writes every byte under one of the locks (the
// header and hash tables under WRITE, a read mark under its READ lock, the
// backfill count under CHECKPOINT) and reads the header only between
// barriers, checking its two copies against each other; so publishing at
// unlocks and barriers and refreshing at locks and barriers gives each
// engine what it would read from shared pages, at worst a header that the
// engine finds changed and reads again.
//
// Copying out writes only the bytes this engine changed since its last
// refresh (each copy keeps the bytes it last saw), so two engines that
// changed different bytes of one region between refreshes both keep their
// changes; a region that did not change, here or in the host, is only
// compared. One process-wide mutex orders the copies of every engine.
#include "vfs/host_shm.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

#include "base/fault.h"

namespace orvak::vfs::internal {
namespace {

using orvak::internal::Memory;

std::mutex& copyMtx() {
  static std::mutex mtx;
  return mtx;
}

// A host region copied into engine memory.
struct copiedRegion {
  uint8_t* host = nullptr;
  Ptr_t engine = 0;           // the copy, on the engine heap
  std::vector<uint8_t> seen;  // the host bytes at the last refresh
};

class hostShm final : public sharedMemory {
 public:
  explicit hostShm(hostShmSource* source) : source_(source) {}

  Result<Ptr_t> shmMap(Wrapper& w, int32_t region, int32_t size, bool extend) override {
    if (region < 0 || size <= 0) return {0, AsError(ErrorCode::IOERR_SHMMAP)};
    const auto i = static_cast<size_t>(region);
    if (i < copies_.size() && copies_[i].engine != 0) return {copies_[i].engine, {}};
    Result<void*> r = source_->hostMap(w, region, size, extend);
    auto* host = static_cast<uint8_t*>(r.value);
    if (host == nullptr) return {0, r.err};
    const auto n = static_cast<uint32_t>(size);
    Memory& mem = w.memory();
    if (host >= mem.base() && static_cast<uint64_t>(host - mem.base()) + n <= mem.size())
      return {static_cast<Ptr_t>(host - mem.base()), r.err};
    w_ = &w;
    const Ptr_t copy = w.New(n);
    if (copies_.size() <= i) copies_.resize(i + 1);
    copiedRegion& c = copies_[i];
    {
      std::lock_guard lock(copyMtx());
      c.seen.assign(host, host + n);
      std::memcpy(mem.Bytes(copy, n).data(), host, n);
    }
    c.host = host;
    c.engine = copy;
    return {copy, r.err};
  }

  Error shmLock(int32_t offset, int32_t n, ShmFlag flags) override {
    if (Has(flags, ShmFlag::UNLOCK)) {
      Sync(kWhole);
      return source_->hostLock(offset, n, flags);
    }
    Error err = source_->hostLock(offset, n, flags);
    if (!err) Sync(kWhole);
    return err;
  }

  // Only the header is read between barriers (the rest of the index is
  // read under a lock), so only the header is kept in step here.
  void shmBarrier() override {
    source_->hostBarrier();
    Sync(kHeaderSize);
  }

  void shmUnmap(bool del) override {
    Sync(kWhole);
    for (copiedRegion& c : copies_) {
      if (c.engine != 0) w_->Free(c.engine);
    }
    copies_.clear();
    (void)source_->hostUnmap(del);
  }

  Error Close() override { return {}; }

 private:
  static constexpr size_t kWhole = SIZE_MAX;
  // The WAL index header: its two copies and the checkpoint information.
  static constexpr size_t kHeaderSize = 136;
  static constexpr size_t kBlock = 64;

  // Publishes this engine's changes to the first limit bytes of the host
  // regions, then refreshes the copies from them. A region (or a block of
  // one) that did not change is only compared.
  void Sync(size_t limit) {
    if (copies_.empty()) return;
    std::lock_guard lock(copyMtx());
    Memory& mem = w_->memory();
    // The header is in region 0.
    const size_t regions = limit == kWhole ? copies_.size() : 1;
    for (size_t i = 0; i < regions; i++) {
      copiedRegion& c = copies_[i];
      if (c.engine == 0) continue;
      const size_t n = std::min(limit, c.seen.size());
      uint8_t* e = mem.Bytes(c.engine, n).data();
      uint8_t* s = c.seen.data();
      if (std::memcmp(e, s, n) != 0) {
        for (size_t at = 0; at < n; at += kBlock) {
          const size_t len = std::min(kBlock, n - at);
          if (std::memcmp(e + at, s + at, len) == 0) continue;
          for (size_t k = at; k < at + len; k++) {
            if (e[k] != s[k]) c.host[k] = e[k];
          }
        }
      }
      std::atomic_thread_fence(std::memory_order_seq_cst);
      if (std::memcmp(c.host, s, n) != 0) {
        std::memcpy(s, c.host, n);
        std::memcpy(e, s, n);
      } else if (std::memcmp(e, s, n) != 0) {
        std::memcpy(e, s, n);
      }
    }
  }

  hostShmSource* const source_;
  Wrapper* w_ = nullptr;              // the engine of the copies
  std::vector<copiedRegion> copies_;  // by region number; engine 0 where none
};

}  // namespace

std::unique_ptr<SharedMemory> NewHostSharedMemory(hostShmSource* source) {
  orvak::internal::Check(source != nullptr);
  return std::make_unique<hostShm>(source);
}

}  // namespace orvak::vfs::internal
