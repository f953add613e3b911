// sealedTemp: a temporary file (a temporary database, sort spill, statement
// journal), sealed under a random key of its own. Only the connection that
// opened it reads or writes it, and it goes when it closes, so the nonce,
// tag and counter of every block stay in memory: block n's ciphertext is at
// offset 4096 n, and a read is checked against the block's last write.
#include <algorithm>
#include <cstring>
#include <vector>

#include "sealvfs/sealed_file.h"

namespace orvak::sealvfs::internal {
namespace {

using vfs::DeviceCharacteristic;
using vfs::LockLevel;
using vfs::Result;

class sealedTemp final : public vfs::File {
 public:
  explicit sealedTemp(sealedOpen open) : inner_(std::move(open.inner)), key_(std::move(open.key)) {}

  ~sealedTemp() override { (void)Close(); }

  Error Start() {
    if (Error err = SecureRandom(id_)) return err;
    auto keys = fileKeys::New(key_->master, id_);
    if (!keys) return keys.error();
    keys_ = std::move(*keys);
    return {};
  }

  Error Close() override {
    keys_.reset();
    if (closed_) return {};
    closed_ = true;
    return inner_->Close();
  }

  Result<size_t> ReadAt(std::span<uint8_t> buf, int64_t offset) override {
    if (buf.empty()) return {0, {}};
    if (offset >= size_) return {0, vfs::EndOfFile()};
    const size_t n = static_cast<size_t>(std::min<int64_t>(buf.size(), size_ - offset));
    const int64_t end = offset + static_cast<int64_t>(n);
    for (int64_t b = offset / kBlockSize; b * kBlockSize < end; ++b) {
      const int64_t lo = std::max(offset, b * kBlockSize);
      const int64_t hi = std::min(end, (b + 1) * kBlockSize);
      if (Error err = load(b)) {
        std::memset(buf.data(), 0, buf.size());
        return {0, err};
      }
      std::memcpy(buf.data() + (lo - offset), plain_.data() + (lo - b * kBlockSize), hi - lo);
    }
    Wipe(plain_);
    if (n < buf.size()) return {n, vfs::EndOfFile()};
    return {n, {}};
  }

  Error WriteAt(std::span<const uint8_t> buf, int64_t offset) override {
    const int64_t end = offset + static_cast<int64_t>(buf.size());
    for (int64_t b = offset / kBlockSize; b * kBlockSize < end; ++b) {
      const int64_t lo = std::max(offset, b * kBlockSize) - b * kBlockSize;
      const int64_t hi = std::min(end, (b + 1) * kBlockSize) - b * kBlockSize;
      if (lo != 0 || hi != kBlockSize) {
        if (Error err = load(b)) return err;
      }
      std::memcpy(plain_.data() + lo, buf.data() + (b * kBlockSize + lo - offset), hi - lo);
      if (Error err = store(b)) return err;
    }
    Wipe(plain_);
    size_ = std::max(size_, end);
    return {};
  }

  Error Truncate(int64_t size) override {
    if (size < size_) {
      entries_.resize(static_cast<size_t>(std::min<int64_t>(entries_.size(), BlocksFor(size))));
      // The last block's bytes past the new end read as zeros when the file
      // grows again.
      if (size % kBlockSize != 0 && static_cast<int64_t>(entries_.size()) == BlocksFor(size)) {
        const int64_t b = size / kBlockSize;
        if (Error err = load(b)) return err;
        std::memset(plain_.data() + size % kBlockSize, 0, kBlockSize - size % kBlockSize);
        if (Error err = store(b)) return err;
        Wipe(plain_);
      }
      if (Error err = inner_->Truncate(BlocksFor(size) * kBlockSize)) return err;
    }
    size_ = size;
    return {};
  }

  Error Sync(vfs::SyncFlag) override { return {}; }
  Result<int64_t> Size() override { return {size_, {}}; }
  Error Lock(LockLevel) override { return {}; }
  Error Unlock(LockLevel) override { return {}; }
  Result<bool> CheckReservedLock() override { return {false, {}}; }
  int SectorSize() override { return static_cast<int>(kBlockSize); }
  DeviceCharacteristic DeviceCharacteristics() override {
    return DeviceCharacteristic::SAFE_APPEND;
  }

 private:
  // Block b's plain bytes into plain_ (zeros for a block never written).
  Error load(int64_t b) {
    if (b >= static_cast<int64_t>(entries_.size()) || entries_[b].counter == 0) {
      std::memset(plain_.data(), 0, kBlockSize);
      return {};
    }
    Result<size_t> r = inner_->ReadAt(std::span(sealed_).first(kBlockSize), b * kBlockSize);
    if (r.err && r.err.kind() != Error::Kind::kEndOfFile) return r.err;
    if (r.value != static_cast<size_t>(kBlockSize) ||
        !keys_->OpenBlock(b, id_, entries_[b], sealed_, plain_)) {
      return DataError("block " + std::to_string(b) + " of a temporary file fails authentication");
    }
    return {};
  }

  // Seals plain_ as block b and writes it.
  Error store(int64_t b) {
    if (seals_ >= SealLimit()) return SealLimitError(fileKind::kTemp, seals_);
    blockEntry e;
    e.counter = ++seals_;
    if (Error err = keys_->SealBlock(b, id_, plain_, e, sealed_)) return err;
    if (Error err = inner_->WriteAt(std::span(sealed_).first(kBlockSize), b * kBlockSize)) {
      return err;
    }
    if (b >= static_cast<int64_t>(entries_.size())) entries_.resize(static_cast<size_t>(b + 1));
    entries_[b] = e;
    return {};
  }

  const std::unique_ptr<vfs::File> inner_;
  const std::shared_ptr<const dbKey> key_;
  std::unique_ptr<fileKeys> keys_;
  fileId id_{};
  std::vector<blockEntry> entries_;  // by block; counter 0: never written
  int64_t size_ = 0;
  uint64_t seals_ = 0;
  bool closed_ = false;
  std::vector<uint8_t> sealed_ = std::vector<uint8_t>(kBlockSize + kTagSize);
  std::vector<uint8_t> plain_ = std::vector<uint8_t>(kBlockSize);
};

}  // namespace

std::expected<std::unique_ptr<vfs::File>, Error> NewSealedTemp(sealedOpen open) {
  return Started(std::make_unique<sealedTemp>(std::move(open)));
}

}  // namespace orvak::sealvfs::internal
