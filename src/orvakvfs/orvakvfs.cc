// The block VFS: every file is a sparse set of 4096-byte blocks in process
// memory, and in encrypted mode each block also keeps a sealed copy.
//
// Blocks. Byte o of a file lies in block o / 4096 at position o % 4096. A
// block comes into being the first time a read or a write touches it (as
// zeros, or from its sealed record when one exists without a plain block,
// which only tests arrange) and from then on its bytes change in place.
// Reads are served from the plain blocks only, so an encrypted file never
// decrypts on the read path.
//
// Sealed records. After a write, every block it touched is sealed whole:
//   bytes 0..11      nonce, 12 fresh bytes from getrandom for every seal
//   bytes 12..4107   ChaCha20-Poly1305 ciphertext of the 4096-byte block
//   bytes 4108..4123 the Poly1305 tag
// with no additional data, under the file's own key (see aead.h), replacing
// the block's earlier record. A block that must be loaded from a record that
// fails to open is an IOERR_DATA error for every read and every partial
// write that touches it, never data.
//
// Invariants, under mu_:
//   1. Every byte at an offset at or beyond size_ reads as zero: writes grow
//      size_ to cover what they wrote, and a truncation zeroes or drops what
//      lies beyond the new size. A file system that hands back bytes the
//      database discarded would expose them to whoever grows the file next
//      (and the engine's freelist and journal logic assume fresh space is
//      what it wrote, never an older page).
//   2. When a block has a sealed record, the record seals the block's
//      current plain bytes; a seal that cannot be made drops the record.
//   3. enc_ exists only in encrypted files, and only after the first seal.
#include "orvak/orvakvfs/orvakvfs.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <openssl/crypto.h>

#include "base/aead.h"
#include "base/fault.h"
#include "base/secure_random.h"
#include "orvakvfs/orvakvfs_internal.h"

#define GUARDED_BY(x)  // documents the lock that guards a member

namespace orvak::orvakvfs::internal {
namespace {

using ::orvak::internal::aeadCipher;
using ::orvak::internal::SecureRandom;
using vfs::AccessFlag;
using vfs::DeviceCharacteristic;
using vfs::File;
using vfs::LockLevel;
using vfs::OpenFlag;
using vfs::Result;
using vfs::SyncFlag;

using Block = std::array<uint8_t, kBlockSize>;
using Record = std::array<uint8_t, kRecordSize>;

// A block as the map makes it: its bytes left as they come, since a
// whole-block write replaces them all; every other new block is zeroed by
// loadBlock. The bytes stay in the map's node, next to its key, so that a
// read reaches them without a further hop (keeping them apart, in slabs or
// one allocation each, cost 3-4% on point selects).
struct newBlock : Block {
  newBlock() {}  // user-provided: value-initialisation then leaves the bytes be
};

constexpr DeviceCharacteristic kDeviceCharacteristics = DeviceCharacteristic::ATOMIC |
                                                        DeviceCharacteristic::SAFE_APPEND |
                                                        DeviceCharacteristic::SEQUENTIAL;

// Whether [offset, offset + n) is a range of non-negative file offsets.
bool ValidRange(int64_t offset, size_t n) {
  return offset >= 0 && n <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max() - offset);
}

// The sealed records of a file, by block number, in slabs of 32: one
// allocation for 32 records instead of one each (in turns with the plain
// blocks), and none of them zeroed first, since a seal writes every byte.
// That took sealed inserts from 0.83 to 0.90 of plain ones.
class recordStore {
 public:
  Record* Find(int64_t n) {
    auto it = index_.find(n);
    return it == index_.end() ? nullptr : it->second;
  }

  // Block n's record; a new one holds unspecified bytes.
  Record& Make(int64_t n) {
    if (Record* r = Find(n)) return *r;
    Record* r = take();
    index_.emplace(n, r);  // should this throw, the slot stays in its slab
    return *r;
  }

  // Only after a failed seal (OpenSSL without memory).
  void Erase(int64_t n) {
    if (auto it = index_.find(n); it != index_.end()) {
      free_.push_back(it->second);  // never reallocates: see take
      index_.erase(it);
    }
  }

  template <typename Pred>
  void EraseIf(Pred pred) {
    for (auto it = index_.begin(); it != index_.end();) {
      if (!pred(it->first)) {
        ++it;
        continue;
      }
      free_.push_back(it->second);
      it = index_.erase(it);
    }
  }

 private:
  static constexpr size_t kSlab = 32;  // records per slab, 129 KiB

  Record* take() {
    if (free_.empty()) {
      // Room for every slot there is, so that giving one back cannot fail.
      free_.reserve((slabs_.size() + 1) * kSlab);
      slabs_.push_back(std::make_unique_for_overwrite<Record[]>(kSlab));
      for (size_t i = kSlab; i-- > 0;) free_.push_back(&slabs_.back()[i]);
    }
    Record* r = free_.back();
    free_.pop_back();
    return r;
  }

  std::unordered_map<int64_t, Record*> index_;
  std::vector<std::unique_ptr<Record[]>> slabs_;
  std::vector<Record*> free_;  // slots of slabs_ that hold no record
};

class encFile final : public File, public vfs::FileFixedAnswers {
 public:
  encFile(bool aead, std::unique_ptr<aeadCipher> c) : aead_(aead), c_(std::move(c)) {}

  Error Close() override { return {}; }

  Result<size_t> ReadAt(std::span<uint8_t> buf, int64_t offset) override {
    if (!ValidRange(offset, buf.size())) return {0, vfs::AsError(vfs::ErrorCode::IOERR_READ)};
    std::lock_guard lock(mu_);
    size_t done = 0;
    while (done < buf.size()) {
      const int64_t at = offset + static_cast<int64_t>(done);
      const size_t pos = static_cast<size_t>(at % kBlockSize);
      const size_t count = std::min(buf.size() - done, static_cast<size_t>(kBlockSize) - pos);
      const Block* b = loadBlock(at / kBlockSize);
      if (b == nullptr) return {0, vfs::AsError(vfs::ErrorCode::IOERR_DATA)};
      std::memcpy(buf.data() + done, b->data() + pos, count);
      done += count;
    }
    return {done, {}};
  }

  Error WriteAt(std::span<const uint8_t> buf, int64_t offset) override {
    if (!ValidRange(offset, buf.size())) return vfs::AsError(vfs::ErrorCode::IOERR_WRITE);
    std::lock_guard lock(mu_);
    size_t done = 0;
    Error err;
    while (done < buf.size()) {
      const int64_t at = offset + static_cast<int64_t>(done);
      const int64_t n = at / kBlockSize;
      const size_t pos = static_cast<size_t>(at % kBlockSize);
      const size_t count = std::min(buf.size() - done, static_cast<size_t>(kBlockSize) - pos);
      // A write of a whole block needs nothing of what was there.
      Block* b = count == static_cast<size_t>(kBlockSize) ? &blocks_[n] : loadBlock(n);
      if (b == nullptr) return vfs::AsError(vfs::ErrorCode::IOERR_DATA);
      std::memcpy(b->data() + pos, buf.data() + done, count);
      if (aead_) {
        if (Error e = seal(n, *b); !e.ok() && err.ok()) err = std::move(e);
      }
      done += count;
      size_ = std::max(size_, at + static_cast<int64_t>(count));
    }
    return err;
  }

  Error Truncate(int64_t size) override {
    if (size < 0) return vfs::AsError(vfs::ErrorCode::IOERR_TRUNCATE);
    std::lock_guard lock(mu_);
    Error err;
    if (size < size_) err = discard(size);
    size_ = size;
    return err;
  }

  Error Sync(SyncFlag) override { return {}; }

  Result<int64_t> Size() override {
    std::lock_guard lock(mu_);
    return {size_, {}};
  }

  Error Lock(LockLevel) override { return {}; }
  Error Unlock(LockLevel) override { return {}; }
  Result<bool> CheckReservedLock() override { return {false, {}}; }
  int SectorSize() override { return static_cast<int>(kBlockSize); }
  // Nothing here locks, Access answers false for every name, the geometry
  // is a constant, and every open makes a file of its own.
  vfs::FixedAnswers Fixed() override {
    return {
        .no_locking = true, .no_leftover_files = true, .fixed_geometry = true, .sole_handle = true};
  }
  DeviceCharacteristic DeviceCharacteristics() override { return kDeviceCharacteristics; }

  // Test views; see orvakvfs_internal.h.
  bool HasBlock(int64_t n) {
    std::lock_guard lock(mu_);
    return blocks_.contains(n);
  }
  std::optional<std::vector<uint8_t>> SealedRecord(int64_t n) {
    std::lock_guard lock(mu_);
    const Record* rec = enc_ ? enc_->Find(n) : nullptr;
    if (rec == nullptr) return std::nullopt;
    return std::vector<uint8_t>(rec->begin(), rec->end());
  }
  void ReplaceSealedRecord(int64_t n, const std::vector<uint8_t>& record) {
    std::lock_guard lock(mu_);
    Check(record.size() == kRecordSize);
    if (!enc_) enc_ = std::make_unique<recordStore>();
    std::copy(record.begin(), record.end(), enc_->Make(n).begin());
    blocks_.erase(n);
  }

 private:
  static void Check(bool cond) { orvak::internal::Check(cond); }

  // The plain block n, made on first touch (mu_ held); null when the block
  // exists only as a sealed record that does not authenticate. Such a block
  // is not made: what it held is lost, and handing out zeros instead would
  // let the engine take them for data (an all-zero page even passes the
  // page checksum), so every later touch fails again.
  Block* loadBlock(int64_t n) {
    if (auto it = blocks_.find(n); it != blocks_.end()) return &it->second;
    if (aead_ && enc_) {
      if (const Record* rec = enc_->Find(n)) {
        const std::span<const uint8_t> r(*rec);
        const size_t ns = c_->NonceSize();
        Block plain;
        if (!c_->Open(r.first(ns), r.subspan(ns), plain)) return nullptr;
        Block* b = &blocks_[n];
        *b = plain;
        return b;
      }
    }
    Block* b = &blocks_[n];
    b->fill(0);  // a new block is all zeros
    return b;
  }

  // Seals block n afresh into its record (mu_ held). Only OpenSSL without
  // memory or a kernel without getrandom makes it fail.
  Error seal(int64_t n, const Block& b) {
    if (!enc_) enc_ = std::make_unique<recordStore>();
    Record& rec = enc_->Make(n);
    const std::span<uint8_t> r(rec);
    const size_t ns = c_->NonceSize();
    Error err = nonce(r.first(ns));
    if (err.ok()) err = c_->Seal(r.first(ns), b, r.subspan(ns));
    if (err.ok()) return {};
    enc_->Erase(n);  // invariant 2
    return vfs::SysError(std::move(err), vfs::ErrorCode::IOERR_WRITE);
  }

  // Fills out with fresh bytes of the random source (mu_ held). They come
  // from a pool that one getrandom call refills for 85 nonces, which halves
  // the cost of a seal's nonce; each byte of the pool is handed out once.
  Error nonce(std::span<uint8_t> out) {
    if (pool_.size() - pool_used_ < out.size()) {
      ORVAK_RETURN_IF_ERROR(SecureRandom(pool_));
      pool_used_ = 0;
    }
    std::memcpy(out.data(), pool_.data() + pool_used_, out.size());
    pool_used_ += out.size();
    return {};
  }

  // Removes every byte at or beyond size (mu_ held): blocks wholly beyond it
  // go, with their records; the block it ends in keeps its head, and its
  // zeroed tail is sealed again.
  Error discard(int64_t size) {
    const int64_t last = size / kBlockSize;  // the block size ends in
    const size_t keep = static_cast<size_t>(size % kBlockSize);
    const auto beyond = [&](int64_t n) { return n > last || (n == last && keep == 0); };
    std::erase_if(blocks_, [&](const auto& e) { return beyond(e.first); });
    if (enc_) enc_->EraseIf(beyond);
    if (keep == 0) return {};
    auto it = blocks_.find(last);
    if (it == blocks_.end()) return {};
    std::fill(it->second.begin() + static_cast<ptrdiff_t>(keep), it->second.end(), 0);
    if (!aead_) return {};
    Error err = seal(last, it->second);
    if (err.ok()) return {};
    return vfs::SysError(err.Unwrap(), vfs::ErrorCode::IOERR_TRUNCATE);  // see seal
  }

  std::mutex mu_;
  std::unordered_map<int64_t, newBlock> blocks_ GUARDED_BY(mu_);
  std::unique_ptr<recordStore> enc_ GUARDED_BY(mu_);
  int64_t size_ GUARDED_BY(mu_) = 0;
  std::array<uint8_t, 85 * 12> pool_ GUARDED_BY(mu_);  // random bytes for nonces
  size_t pool_used_ GUARDED_BY(mu_) = pool_.size();    // bytes of pool_ handed out
  const bool aead_;
  const std::unique_ptr<aeadCipher> c_;  // present exactly when aead_
};

class encVFS final : public vfs::VFS {
 public:
  explicit encVFS(bool aead) : aead_(aead) {}

  std::expected<vfs::Opened, Error> Open(std::string_view, OpenFlag flags) override {
    auto file = NewBlockFile(aead_);
    if (!file) return std::unexpected(file.error());
    return vfs::Opened{std::move(*file), flags};
  }

  Error Delete(std::string_view, bool) override { return {}; }
  Result<bool> Access(std::string_view, AccessFlag) override { return {false, {}}; }
  Result<std::string> FullPathname(std::string_view name) override {
    return {std::string(name), {}};
  }

 private:
  const bool aead_;
};

encFile& FileOf(File& f) {
  auto* e = dynamic_cast<encFile*>(&f);
  orvak::internal::Check(e != nullptr);
  return *e;
}

}  // namespace

std::expected<std::unique_ptr<File>, Error> NewBlockFile(bool aead) {
  std::unique_ptr<aeadCipher> c;
  if (aead) {
    std::array<uint8_t, aeadCipher::kKeySize> key;
    if (Error err = SecureRandom(key); !err.ok()) {  // a kernel without getrandom
      OPENSSL_cleanse(key.data(), key.size());
      return std::unexpected(vfs::SysError(std::move(err), vfs::ErrorCode::CANTOPEN));
    }
    auto made = aeadCipher::New(key);  // wipes key
    if (!made) return std::unexpected(made.error());
    c = std::move(*made);
  }
  return std::make_unique<encFile>(aead, std::move(c));
}

std::shared_ptr<vfs::VFS> NewVFS(bool aead) { return std::make_shared<encVFS>(aead); }

bool HasBlockForTesting(File& f, int64_t n) { return FileOf(f).HasBlock(n); }
std::optional<std::vector<uint8_t>> SealedRecordForTesting(File& f, int64_t n) {
  return FileOf(f).SealedRecord(n);
}
void ReplaceSealedRecordForTesting(File& f, int64_t n, const std::vector<uint8_t>& record) {
  FileOf(f).ReplaceSealedRecord(n, record);
}

}  // namespace orvak::orvakvfs::internal
