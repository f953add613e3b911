// The primitives of sealed files, all from OpenSSL 3: ChaCha20-Poly1305
// (RFC 8439, base/aead.h) for blocks, HMAC-SHA-256 for the header,
// HKDF-SHA-256 for the per-file keys and scrypt for passphrases.
#ifndef ORVAK_SRC_SEALVFS_CRYPTO_H_
#define ORVAK_SRC_SEALVFS_CRYPTO_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string_view>

#include "base/aead.h"
#include "base/secure_random.h"
#include "orvak/error.h"

typedef struct evp_mac_ctx_st EVP_MAC_CTX;

namespace orvak::sealvfs::internal {

// The cipher of blocks and the random source, shared with the block VFS.
using ::orvak::internal::aeadCipher;
using ::orvak::internal::SecureRandom;

inline constexpr size_t kKeySize = 32;
inline constexpr size_t kNonceSize = 12;
inline constexpr size_t kTagSize = 16;

// 32 bytes of key material, zeroed at first, in secure memory
// (secure_memory.h) and wiped when it goes.
struct keyBytes {
  std::span<uint8_t, kKeySize> b;
  keyBytes();
  keyBytes(const keyBytes& other);
  keyBytes& operator=(const keyBytes& other);
  ~keyBytes();
};

// HKDF-SHA-256 of ikm with salt and info, 32 bytes.
std::expected<keyBytes, Error> Hkdf(std::span<const uint8_t> ikm, std::span<const uint8_t> salt,
                                    std::string_view info);

// Whether scrypt may run with N = 2^log2_n, r and p: N up to 2^24 and r * p
// up to 2^10, so that a header (which an attacker may write) cannot make
// scrypt eat the machine. Scrypt refuses what this refuses, so that no
// database is made under parameters its next open would refuse.
bool ScryptParamsAllowed(uint8_t log2_n, uint32_t r, uint32_t p);

// scrypt of passphrase with salt, N = 2^log2_n, r, p; 32 bytes.
std::expected<keyBytes, Error> Scrypt(std::span<const uint8_t> passphrase,
                                      std::span<const uint8_t> salt, uint8_t log2_n, uint32_t r,
                                      uint32_t p);

// Fills out (a nonce, at most 64 bytes) from the system's random source,
// through a buffer of this thread's that a fork wipes (MADV_WIPEONFORK), so
// that a child never seals with the bytes its parent does: one getrandom
// call per few hundred nonces instead of one each.
Error FreshNonce(std::span<uint8_t> out);

// SHA-256 of data.
std::array<uint8_t, 32> Sha256(std::span<const uint8_t> data);

// Zeros bytes (plaintext) in a way the compiler keeps: explicit_bzero, a
// memset at memset's speed (OPENSSL_cleanse stores 8 bytes at a time,
// several times slower over a 4096-byte block).
void Wipe(std::span<uint8_t> bytes);

// Whether a and b hold the same bytes, in time independent of where they
// differ.
bool Equal(std::span<const uint8_t> a, std::span<const uint8_t> b);

// HMAC-SHA-256 under one key, truncated to 16 bytes. One thread at a time.
class macKey {
 public:
  static std::expected<std::unique_ptr<macKey>, Error> New(const keyBytes& key);
  ~macKey();
  macKey(const macKey&) = delete;
  macKey& operator=(const macKey&) = delete;

  std::expected<std::array<uint8_t, kTagSize>, Error> Mac(std::span<const uint8_t> data);

 private:
  explicit macKey(EVP_MAC_CTX* ctx) : ctx_(ctx) {}
  EVP_MAC_CTX* const ctx_;
};

}  // namespace orvak::sealvfs::internal

#endif  // ORVAK_SRC_SEALVFS_CRYPTO_H_
