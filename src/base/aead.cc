// ChaCha20-Poly1305 through OpenSSL 3's EVP interface.
//
// Each context is initialised with the cipher and the key once; a seal or an
// open then only sets the nonce (EVP_*Init_ex with everything else null),
// which keeps the key schedule and avoids allocating a context per block.
// OpenSSL's ChaCha20-Poly1305 takes a 12-byte nonce by default, so the nonce
// length is never set explicitly.
#include "base/aead.h"

#include <algorithm>
#include <climits>
#include <string>

#include <openssl/crypto.h>
#include <openssl/evp.h>

namespace orvak::internal {
namespace {

Error OpenSSLError(const char* what) {
  return Error::String(std::string("sqlite3: ChaCha20-Poly1305 ") + what + " failed");
}

int Len(size_t n) { return static_cast<int>(n); }

}  // namespace

std::expected<std::unique_ptr<aeadCipher>, Error> aeadCipher::New(
    std::span<uint8_t, kKeySize> key) {
  EVP_CIPHER_CTX* seal = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* open = EVP_CIPHER_CTX_new();
  const EVP_CIPHER* cipher = EVP_chacha20_poly1305();
  const bool ok = seal != nullptr && open != nullptr &&
                  EVP_EncryptInit_ex(seal, cipher, nullptr, key.data(), nullptr) == 1 &&
                  EVP_DecryptInit_ex(open, cipher, nullptr, key.data(), nullptr) == 1;
  OPENSSL_cleanse(key.data(), key.size());
  // Only an OpenSSL without memory, or configured without ChaCha20-Poly1305
  // (a FIPS-only provider), refuses.
  if (!ok) {
    EVP_CIPHER_CTX_free(seal);  // null is fine
    EVP_CIPHER_CTX_free(open);
    return std::unexpected(OpenSSLError("key setup"));
  }
  return std::unique_ptr<aeadCipher>(new aeadCipher(seal, open));
}

aeadCipher::~aeadCipher() {
  // Freeing a context clears its key material (OpenSSL cleanses the cipher
  // data before releasing it).
  EVP_CIPHER_CTX_free(seal_);
  EVP_CIPHER_CTX_free(open_);
}

Error aeadCipher::Seal(std::span<const uint8_t> nonce, std::span<const uint8_t> plain,
                       std::span<uint8_t> out, std::span<const uint8_t> aad) {
  if (nonce.size() != kNonceSize || out.size() != plain.size() + kTagSize ||
      plain.size() > INT_MAX) {
    return OpenSSLError("seal (bad sizes)");
  }
  int n = 0;
  int fin = 0;
  // With sizes that fit, only an OpenSSL without memory fails.
  if (EVP_EncryptInit_ex(seal_, nullptr, nullptr, nullptr, nonce.data()) != 1 ||
      (!aad.empty() && EVP_EncryptUpdate(seal_, nullptr, &n, aad.data(), Len(aad.size())) != 1) ||
      EVP_EncryptUpdate(seal_, out.data(), &n, plain.data(), Len(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(seal_, out.data() + n, &fin) != 1 ||
      static_cast<size_t>(n + fin) != plain.size() ||
      EVP_CIPHER_CTX_ctrl(seal_, EVP_CTRL_AEAD_GET_TAG, Len(kTagSize), out.data() + plain.size()) !=
          1) {
    return OpenSSLError("seal");
  }
  return {};
}

bool aeadCipher::Open(std::span<const uint8_t> nonce, std::span<const uint8_t> sealed,
                      std::span<uint8_t> out, std::span<const uint8_t> aad) {
  if (nonce.size() != kNonceSize || sealed.size() < kTagSize ||
      out.size() != sealed.size() - kTagSize || out.size() > INT_MAX) {
    return false;
  }
  // OpenSSL takes the expected tag through a non-const pointer but only
  // reads it; copy it so that sealed can stay const.
  uint8_t tag[kTagSize];
  std::copy(sealed.end() - kTagSize, sealed.end(), tag);
  int n = 0;
  int fin = 0;
  return EVP_DecryptInit_ex(open_, nullptr, nullptr, nullptr, nonce.data()) == 1 &&
         (aad.empty() || EVP_DecryptUpdate(open_, nullptr, &n, aad.data(), Len(aad.size())) == 1) &&
         EVP_DecryptUpdate(open_, out.data(), &n, sealed.data(), Len(out.size())) == 1 &&
         EVP_CIPHER_CTX_ctrl(open_, EVP_CTRL_AEAD_SET_TAG, Len(kTagSize), tag) == 1 &&
         EVP_DecryptFinal_ex(open_, out.data() + n, &fin) == 1;
}

}  // namespace orvak::internal
