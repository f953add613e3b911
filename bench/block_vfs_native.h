// The block VFS's design written directly against SQLite's C VFS interface,
// for the comparison in vfs_bench.cc: the same sparse map of 4096-byte blocks
// under a per-file mutex, optionally sealed per block with OpenSSL's
// ChaCha20-Poly1305 (a per-file random key, a fresh 12-byte nonce from a
// pooled getrandom per seal, 4124-byte records in slabs of 32; a new block
// zeroed only when not written whole), the same
// device answers (atomic, safe append, sequential; 4096-byte sectors), and
// truncation that discards the bytes beyond the new size. What it lacks is everything
// between the engine and the blocks in orvak: the engine's translation, the
// bridge's handle lookup and the checksum wrapper. Header-only so that the
// benchmark program needs no build rules of its own.
#ifndef ORVAK_BENCH_BLOCK_VFS_NATIVE_H_
#define ORVAK_BENCH_BLOCK_VFS_NATIVE_H_

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <unordered_map>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/random.h>

#include "sqlite3.h"

namespace orvak::bench::native {

inline constexpr int64_t kBlock = 4096;
inline constexpr size_t kNonce = 12;
inline constexpr size_t kTag = 16;
inline constexpr size_t kRecord = kNonce + kBlock + kTag;

inline bool Random(uint8_t* p, size_t n) {
  while (n > 0) {
    const ssize_t got = getrandom(p, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

// Sealed records by block number, in slabs of 32 never zeroed first, as in
// orvak's block VFS.
struct recordSlabs {
  using Record = std::array<uint8_t, kRecord>;
  std::unordered_map<int64_t, uint8_t*> index;
  std::vector<std::unique_ptr<Record[]>> slabs;
  std::vector<uint8_t*> free;

  uint8_t* Make(int64_t n) {
    if (auto it = index.find(n); it != index.end()) return it->second;
    if (free.empty()) {
      slabs.push_back(std::make_unique_for_overwrite<Record[]>(32));
      for (size_t i = 32; i-- > 0;) free.push_back(slabs.back()[i].data());
    }
    uint8_t* r = free.back();
    free.pop_back();
    index.emplace(n, r);
    return r;
  }

  template <typename Pred>
  void EraseIf(Pred pred) {
    for (auto it = index.begin(); it != index.end();) {
      if (!pred(it->first)) {
        ++it;
        continue;
      }
      free.push_back(it->second);
      it = index.erase(it);
    }
  }
};

// A block as the map makes it, its bytes left as they come, as in orvak's
// block VFS: Load zeroes a new block unless it is about to be written whole.
struct newBlock : std::array<uint8_t, kBlock> {
  newBlock() {}  // user-provided: value-initialisation then leaves the bytes be
};

struct blockFile {
  sqlite3_file base;  // first: SQLite sees a sqlite3_file*
  std::mutex mu;
  std::unordered_map<int64_t, newBlock> blocks;
  std::unique_ptr<recordSlabs> enc;
  int64_t size = 0;
  EVP_CIPHER_CTX* seal = nullptr;  // null for a plain file
  std::array<uint8_t, 85 * kNonce> pool;
  size_t pool_used = pool.size();

  ~blockFile() { EVP_CIPHER_CTX_free(seal); }

  // Block n; a new one is all zeros, unless whole says that it is about to
  // be written whole.
  std::array<uint8_t, kBlock>& Load(int64_t n, bool whole = false) {
    if (auto it = blocks.find(n); it != blocks.end()) return it->second;
    auto& b = blocks[n];
    if (!whole) b.fill(0);
    return b;
  }

  bool Seal(int64_t n, const std::array<uint8_t, kBlock>& b) {
    if (!enc) enc = std::make_unique<recordSlabs>();
    uint8_t* r = enc->Make(n);
    if (pool.size() - pool_used < kNonce) {
      if (!Random(pool.data(), pool.size())) return false;
      pool_used = 0;
    }
    std::memcpy(r, pool.data() + pool_used, kNonce);
    pool_used += kNonce;
    int len = 0;
    int fin = 0;
    return EVP_EncryptInit_ex(seal, nullptr, nullptr, nullptr, r) == 1 &&
           EVP_EncryptUpdate(seal, r + kNonce, &len, b.data(), kBlock) == 1 &&
           EVP_EncryptFinal_ex(seal, r + kNonce + len, &fin) == 1 &&
           EVP_CIPHER_CTX_ctrl(seal, EVP_CTRL_AEAD_GET_TAG, kTag, r + kNonce + kBlock) == 1;
  }
};

inline blockFile* Of(sqlite3_file* f) { return reinterpret_cast<blockFile*>(f); }

inline int Close(sqlite3_file* f) {
  Of(f)->~blockFile();
  return SQLITE_OK;
}

inline int Read(sqlite3_file* f, void* buf, int amt, sqlite3_int64 off) {
  blockFile* b = Of(f);
  std::lock_guard lock(b->mu);
  auto* out = static_cast<uint8_t*>(buf);
  for (int done = 0; done < amt;) {
    const int64_t at = off + done;
    const int pos = static_cast<int>(at % kBlock);
    const int count = std::min(amt - done, static_cast<int>(kBlock) - pos);
    std::memcpy(out + done, b->Load(at / kBlock).data() + pos, static_cast<size_t>(count));
    done += count;
  }
  return SQLITE_OK;
}

inline int Write(sqlite3_file* f, const void* buf, int amt, sqlite3_int64 off) {
  blockFile* b = Of(f);
  std::lock_guard lock(b->mu);
  const auto* in = static_cast<const uint8_t*>(buf);
  for (int done = 0; done < amt;) {
    const int64_t at = off + done;
    const int pos = static_cast<int>(at % kBlock);
    const int count = std::min(amt - done, static_cast<int>(kBlock) - pos);
    auto& blk = b->Load(at / kBlock, count == static_cast<int>(kBlock));
    std::memcpy(blk.data() + pos, in + done, static_cast<size_t>(count));
    if (b->seal != nullptr && !b->Seal(at / kBlock, blk)) return SQLITE_IOERR_WRITE;
    done += count;
    b->size = std::max(b->size, at + count);
  }
  return SQLITE_OK;
}

inline int Truncate(sqlite3_file* f, sqlite3_int64 size) {
  blockFile* b = Of(f);
  std::lock_guard lock(b->mu);
  if (size < b->size) {
    const int64_t last = size / kBlock;
    const size_t keep = static_cast<size_t>(size % kBlock);
    const auto beyond = [&](int64_t n) { return n > last || (n == last && keep == 0); };
    std::erase_if(b->blocks, [&](const auto& e) { return beyond(e.first); });
    if (b->enc) b->enc->EraseIf(beyond);
    if (auto it = b->blocks.find(last); keep != 0 && it != b->blocks.end()) {
      std::fill(it->second.begin() + static_cast<ptrdiff_t>(keep), it->second.end(), 0);
      if (b->seal != nullptr && !b->Seal(last, it->second)) return SQLITE_IOERR_TRUNCATE;
    }
  }
  b->size = size;
  return SQLITE_OK;
}

inline int Sync(sqlite3_file*, int) { return SQLITE_OK; }
inline int FileSize(sqlite3_file* f, sqlite3_int64* size) {
  blockFile* b = Of(f);
  std::lock_guard lock(b->mu);
  *size = b->size;
  return SQLITE_OK;
}
inline int Lock(sqlite3_file*, int) { return SQLITE_OK; }
inline int CheckReservedLock(sqlite3_file*, int* out) {
  *out = 0;
  return SQLITE_OK;
}
inline int FileControl(sqlite3_file*, int, void*) { return SQLITE_NOTFOUND; }
inline int SectorSize(sqlite3_file*) { return static_cast<int>(kBlock); }
inline int DeviceCharacteristics(sqlite3_file*) {
  return SQLITE_IOCAP_ATOMIC | SQLITE_IOCAP_SAFE_APPEND | SQLITE_IOCAP_SEQUENTIAL;
}

inline const sqlite3_io_methods kMethods = {1,
                                            Close,
                                            Read,
                                            Write,
                                            Truncate,
                                            Sync,
                                            FileSize,
                                            Lock,
                                            Lock,
                                            CheckReservedLock,
                                            FileControl,
                                            SectorSize,
                                            DeviceCharacteristics,
                                            nullptr,
                                            nullptr,
                                            nullptr,
                                            nullptr,
                                            nullptr,
                                            nullptr};

inline int Open(sqlite3_vfs* vfs, sqlite3_filename, sqlite3_file* f, int flags, int* out_flags) {
  auto* b = new (f) blockFile();
  b->base.pMethods = nullptr;
  if (vfs->pAppData != nullptr) {
    uint8_t key[32];
    b->seal = EVP_CIPHER_CTX_new();
    const bool ok =
        Random(key, sizeof key) && b->seal != nullptr &&
        EVP_EncryptInit_ex(b->seal, EVP_chacha20_poly1305(), nullptr, key, nullptr) == 1;
    OPENSSL_cleanse(key, sizeof key);
    if (!ok) {
      b->~blockFile();
      return SQLITE_CANTOPEN;
    }
  }
  b->base.pMethods = &kMethods;
  if (out_flags != nullptr) *out_flags = flags;
  return SQLITE_OK;
}

inline int Delete(sqlite3_vfs*, const char*, int) { return SQLITE_OK; }
inline int Access(sqlite3_vfs*, const char*, int, int* out) {
  *out = 0;
  return SQLITE_OK;
}
inline int FullPathname(sqlite3_vfs*, const char* name, int n, char* out) {
  if (static_cast<int>(std::strlen(name)) >= n) return SQLITE_CANTOPEN;
  std::strcpy(out, name);
  return SQLITE_OK;
}

// The default VFS's services that have nothing to do with files.
inline sqlite3_vfs* Host() { return sqlite3_vfs_find(nullptr); }
inline int Randomness(sqlite3_vfs*, int n, char* out) {
  return Host()->xRandomness(Host(), n, out);
}
inline int Sleep(sqlite3_vfs*, int us) { return Host()->xSleep(Host(), us); }
inline int CurrentTime(sqlite3_vfs*, double* t) { return Host()->xCurrentTime(Host(), t); }
inline int GetLastError(sqlite3_vfs*, int, char*) { return 0; }
inline int CurrentTimeInt64(sqlite3_vfs*, sqlite3_int64* t) {
  return Host()->xCurrentTimeInt64(Host(), t);
}

// Registers the native block VFS under name, sealed when aead is set.
inline int Register(const char* name, bool aead) {
  static int sealed_tag = 1;
  auto* vfs = new sqlite3_vfs{};
  vfs->iVersion = 2;
  vfs->szOsFile = sizeof(blockFile);
  vfs->mxPathname = 512;
  vfs->zName = name;
  vfs->pAppData = aead ? &sealed_tag : nullptr;
  vfs->xOpen = Open;
  vfs->xDelete = Delete;
  vfs->xAccess = Access;
  vfs->xFullPathname = FullPathname;
  vfs->xRandomness = Randomness;
  vfs->xSleep = Sleep;
  vfs->xCurrentTime = CurrentTime;
  vfs->xGetLastError = GetLastError;
  vfs->xCurrentTimeInt64 = CurrentTimeInt64;
  return sqlite3_vfs_register(vfs, 0);
}

}  // namespace orvak::bench::native

#endif  // ORVAK_BENCH_BLOCK_VFS_NATIVE_H_
