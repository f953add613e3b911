// The primitives of sealed files, all from OpenSSL 3: ChaCha20-Poly1305
// (RFC 8439) for blocks, HMAC-SHA-256 for the header, HKDF-SHA-256 for the
// per-file keys and scrypt for passphrases, plus the system's random source.
#ifndef ORVAK_SRC_SEALVFS_CRYPTO_H_
#define ORVAK_SRC_SEALVFS_CRYPTO_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string_view>

#include "orvak/error.h"

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;
typedef struct evp_mac_ctx_st EVP_MAC_CTX;

namespace orvak::sealvfs::internal {

inline constexpr size_t kKeySize = 32;
inline constexpr size_t kNonceSize = 12;
inline constexpr size_t kTagSize = 16;

// 32 bytes of key material, wiped when it goes.
struct keyBytes {
  std::array<uint8_t, kKeySize> b{};
  keyBytes() = default;
  keyBytes(const keyBytes& other) = default;
  keyBytes& operator=(const keyBytes& other) = default;
  ~keyBytes();
};

// Fills buf from getrandom.
Error SecureRandom(std::span<uint8_t> buf);

// HKDF-SHA-256 of ikm with salt and info, 32 bytes.
std::expected<keyBytes, Error> Hkdf(std::span<const uint8_t> ikm, std::span<const uint8_t> salt,
                                    std::string_view info);

// scrypt of passphrase with salt, N = 2^log2_n, r, p; 32 bytes.
std::expected<keyBytes, Error> Scrypt(std::span<const uint8_t> passphrase,
                                      std::span<const uint8_t> salt, uint8_t log2_n, uint32_t r,
                                      uint32_t p);

// Whether a and b hold the same bytes, in time independent of where they
// differ.
bool Equal(std::span<const uint8_t> a, std::span<const uint8_t> b);

// ChaCha20-Poly1305 under one key: one OpenSSL context for sealing and one
// for opening, keyed once. Used by one thread at a time.
class aeadCipher {
 public:
  static std::expected<std::unique_ptr<aeadCipher>, Error> New(const keyBytes& key);
  ~aeadCipher();
  aeadCipher(const aeadCipher&) = delete;
  aeadCipher& operator=(const aeadCipher&) = delete;

  // out holds plain.size() + kTagSize bytes: ciphertext, then tag.
  Error Seal(std::span<const uint8_t> nonce, std::span<const uint8_t> aad,
             std::span<const uint8_t> plain, std::span<uint8_t> out);
  // sealed is ciphertext and tag; out holds sealed.size() - kTagSize bytes.
  // False when it does not authenticate; out is then garbage.
  [[nodiscard]] bool Open(std::span<const uint8_t> nonce, std::span<const uint8_t> aad,
                          std::span<const uint8_t> sealed, std::span<uint8_t> out);

 private:
  aeadCipher(EVP_CIPHER_CTX* seal, EVP_CIPHER_CTX* open) : seal_(seal), open_(open) {}
  EVP_CIPHER_CTX* const seal_;
  EVP_CIPHER_CTX* const open_;
};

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
