// The AEAD of the block VFS and of sealed files: ChaCha20-Poly1305 as RFC 8439 defines it
// (32-byte key, 12-byte nonce, 16-byte tag), from OpenSSL's EVP interface.
#ifndef ORVAK_SRC_BASE_AEAD_H_
#define ORVAK_SRC_BASE_AEAD_H_

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>

#include "orvak/error.h"

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace orvak::internal {

// One key's cipher. The key goes into two OpenSSL contexts, one for sealing
// and one for opening, set up once and reused for every call with a new
// nonce; it is kept nowhere else, and OpenSSL wipes the contexts' copies
// when the cipher goes. Used by one thread at a time.
class aeadCipher {
 public:
  static constexpr size_t kKeySize = 32;
  static constexpr size_t kNonceSize = 12;
  static constexpr size_t kTagSize = 16;

  // A cipher for key. The caller's key bytes are wiped whether or not this
  // succeeds.
  static std::expected<std::unique_ptr<aeadCipher>, Error> New(std::span<uint8_t, kKeySize> key);

  ~aeadCipher();
  aeadCipher(const aeadCipher&) = delete;
  aeadCipher& operator=(const aeadCipher&) = delete;

  size_t NonceSize() const { return kNonceSize; }

  // Writes the ciphertext of plain followed by the tag into out, which holds
  // exactly plain.size() + kTagSize bytes. nonce holds kNonceSize bytes and
  // must never be used twice with this key.
  Error Seal(std::span<const uint8_t> nonce, std::span<const uint8_t> plain, std::span<uint8_t> out,
             std::span<const uint8_t> aad = {});

  // Checks and decrypts sealed (ciphertext and tag) into out, which holds
  // exactly sealed.size() - kTagSize bytes. False when sealed does not
  // authenticate under this key, nonce and aad; out's contents are then
  // unspecified and must not be used.
  [[nodiscard]] bool Open(std::span<const uint8_t> nonce, std::span<const uint8_t> sealed,
                          std::span<uint8_t> out, std::span<const uint8_t> aad = {});

 private:
  aeadCipher(EVP_CIPHER_CTX* seal, EVP_CIPHER_CTX* open) : seal_(seal), open_(open) {}

  EVP_CIPHER_CTX* const seal_;
  EVP_CIPHER_CTX* const open_;
};

}  // namespace orvak::internal

#endif  // ORVAK_SRC_BASE_AEAD_H_
