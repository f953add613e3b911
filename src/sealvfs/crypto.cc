// OpenSSL 3 behind the primitives of crypto.h.
//
// The HMAC context is keyed once; EVP_MAC_init with a null key restarts it
// under the same key. The KDFs (HKDF, SCRYPT) are fetched by name through
// EVP_KDF. OpenSSL wipes its copies of key material when a context is freed;
// the copies here live in secure memory and are wiped by keyBytes.
#include "sealvfs/crypto.h"

#include <cstring>
#include <string>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <sys/mman.h>

#include "sealvfs/secure_memory.h"

namespace orvak::sealvfs::internal {
namespace {

// Each KDF wrapper describes its inputs as an OSSL_PARAM array and hands it to one shared derive
// step, which returns 32 bytes or an Error. A key made this way can be given to macKey::New, after
// which Mac may be called repeatedly on the resulting object. Those calls share one mutable
// context, so they must not overlap. A failure names the step that failed and leaves out OpenSSL's
// own error detail.
Error OpenSSLError(const char* what) {
  return Error::String(std::string("sqlite3: sealed file: OpenSSL ") + what + " failed");
}

// The entries of params point into the caller's variables, so these must live until this returns.
// A failed fetch leaves ctx null, which skips the derivation, and both free calls accept null, so
// success and failure share one cleanup path.
std::expected<keyBytes, Error> Derive(const char* kdf_name, OSSL_PARAM* params) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, kdf_name, nullptr);
  EVP_KDF_CTX* ctx = kdf != nullptr ? EVP_KDF_CTX_new(kdf) : nullptr;
  keyBytes out;
  const bool ok = ctx != nullptr && EVP_KDF_derive(ctx, out.b.data(), out.b.size(), params) == 1;
  EVP_KDF_CTX_free(ctx);
  EVP_KDF_free(kdf);
  if (!ok) return std::unexpected(OpenSSLError(kdf_name));
  return out;
}

}  // namespace

keyBytes::keyBytes() : b(static_cast<uint8_t*>(SecureAlloc(kKeySize)), kKeySize) {}

keyBytes::keyBytes(const keyBytes& other) : keyBytes() {
  std::memcpy(b.data(), other.b.data(), kKeySize);
}

keyBytes& keyBytes::operator=(const keyBytes& other) {
  std::memmove(b.data(), other.b.data(), kKeySize);
  return *this;
}

keyBytes::~keyBytes() { SecureFree(b.data(), kKeySize); }

std::expected<keyBytes, Error> Hkdf(std::span<const uint8_t> ikm, std::span<const uint8_t> salt,
                                    std::string_view info) {
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_octet_string(
                             OSSL_KDF_PARAM_KEY, const_cast<uint8_t*>(ikm.data()), ikm.size()),
                         OSSL_PARAM_construct_octet_string(
                             OSSL_KDF_PARAM_SALT, const_cast<uint8_t*>(salt.data()), salt.size()),
                         OSSL_PARAM_construct_octet_string(
                             OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()), info.size()),
                         OSSL_PARAM_construct_end()};
  return Derive("HKDF", params);
}

bool ScryptParamsAllowed(uint8_t log2_n, uint32_t r, uint32_t p) {
  return log2_n >= 1 && log2_n <= 24 && r != 0 && p != 0 && uint64_t{r} * p <= 1024;
}

std::expected<keyBytes, Error> Scrypt(std::span<const uint8_t> passphrase,
                                      std::span<const uint8_t> salt, uint8_t log2_n, uint32_t r,
                                      uint32_t p) {
  // Never: the header's parameters and a new secret's pass CheckScrypt first.
  if (!ScryptParamsAllowed(log2_n, r, p)) {
    return std::unexpected(Error::String("sqlite3: sealed file: bad scrypt parameters"));
  }
  uint64_t n = uint64_t{1} << log2_n;
  // scrypt needs 128 * r * N bytes; allow that and some.
  uint64_t maxmem = 256 * uint64_t{r} * n + (uint64_t{1} << 20);
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_PASSWORD,
                                        const_cast<uint8_t*>(passphrase.data()), passphrase.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<uint8_t*>(salt.data()),
                                        salt.size()),
      OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_SCRYPT_N, &n),
      OSSL_PARAM_construct_uint32(OSSL_KDF_PARAM_SCRYPT_R, &r),
      OSSL_PARAM_construct_uint32(OSSL_KDF_PARAM_SCRYPT_P, &p),
      OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_SCRYPT_MAXMEM, &maxmem),
      OSSL_PARAM_construct_end()};
  return Derive("SCRYPT", params);
}

namespace {

// A page of random bytes: how many are left at offset 0, the bytes from 64.
class noncePool {
 public:
  noncePool() {
    void* p = mmap(nullptr, kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return;
    // Kernels before 4.14 do not wipe on fork: no buffer then.
    if (madvise(p, kPage, MADV_WIPEONFORK) != 0) {
      munmap(p, kPage);
      return;
    }
    page_ = static_cast<uint8_t*>(p);
  }
  ~noncePool() {
    if (page_ != nullptr) munmap(page_, kPage);
  }
  noncePool(const noncePool&) = delete;
  noncePool& operator=(const noncePool&) = delete;

  Error Take(std::span<uint8_t> out) {
    if (page_ == nullptr) return SecureRandom(out);
    uint32_t left;
    std::memcpy(&left, page_, sizeof left);
    if (left < out.size()) {
      if (Error err = SecureRandom(std::span(page_ + kFirst, kPage - kFirst))) return err;
      left = kPage - kFirst;
    }
    uint8_t* from = page_ + kPage - left;
    std::memcpy(out.data(), from, out.size());
    OPENSSL_cleanse(from, out.size());
    left -= static_cast<uint32_t>(out.size());
    std::memcpy(page_, &left, sizeof left);
    return {};
  }

 private:
  static constexpr size_t kPage = 4096;
  static constexpr size_t kFirst = 64;
  uint8_t* page_ = nullptr;
};

}  // namespace

Error FreshNonce(std::span<uint8_t> out) {
  thread_local noncePool pool;
  return pool.Take(out);
}

std::array<uint8_t, 32> Sha256(std::span<const uint8_t> data) {
  std::array<uint8_t, 32> out{};
  unsigned int len = 0;
  // SHA-256 fails only in an OpenSSL without memory.
  (void)EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr);
  return out;
}

void Wipe(std::span<uint8_t> bytes) {
  if (!bytes.empty()) explicit_bzero(bytes.data(), bytes.size());
}

bool Equal(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  // Sizes are compared first because CRYPTO_memcmp reads a.size() bytes from both spans.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::expected<std::unique_ptr<macKey>, Error> macKey::New(const keyBytes& key) {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC_CTX* ctx = mac != nullptr ? EVP_MAC_CTX_new(mac) : nullptr;
  EVP_MAC_free(mac);  // the context keeps its own reference
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  // Only an OpenSSL without memory or without HMAC-SHA-256 refuses.
  if (ctx == nullptr || EVP_MAC_init(ctx, key.b.data(), key.b.size(), params) != 1) {
    EVP_MAC_CTX_free(ctx);
    return std::unexpected(OpenSSLError("HMAC key setup"));
  }
  // The new object takes ownership of ctx; the constructor is private, which rules out
  // make_unique.
  return std::unique_ptr<macKey>(new macKey(ctx));
}

macKey::~macKey() { EVP_MAC_CTX_free(ctx_); }

std::expected<std::array<uint8_t, kTagSize>, Error> macKey::Mac(std::span<const uint8_t> data) {
  uint8_t full[32];
  size_t len = 0;
  // A context that took its key fails only without memory.
  if (EVP_MAC_init(ctx_, nullptr, 0, nullptr) != 1 ||
      EVP_MAC_update(ctx_, data.data(), data.size()) != 1 ||
      EVP_MAC_final(ctx_, full, &len, sizeof full) != 1 || len != sizeof full) {
    return std::unexpected(OpenSSLError("HMAC"));
  }
  std::array<uint8_t, kTagSize> out;
  std::copy(full, full + kTagSize, out.begin());
  return out;
}

}  // namespace orvak::sealvfs::internal
