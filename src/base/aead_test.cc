/*
 * Checks aeadCipher against a published ChaCha20-Poly1305 example and against inputs it has to
 * refuse. Each test builds the Rfc8439 vector, whose strings go through Hex, and gets its cipher
 * from CipherOf, which also checks that the key array is wiped. One cipher then serves several
 * Seal and Open calls, so the tests also cover state left over from an earlier call. Seal returns
 * an Error, true when it failed, while the result of Open is true on success.
 */
#include "base/aead.h"

#include <array>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace orvak::internal {
namespace {

// Reads two digits at a time and skips blanks and newlines between pairs, so "07 00" gives the
// bytes 7 and 0. A single digit left at the end is dropped, and std::stoi throws on a pair that
// does not start with a hex digit.
std::vector<uint8_t> Hex(std::string_view hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size();) {
    if (hex[i] == ' ' || hex[i] == '\n') {
      ++i;
      continue;
    }
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    i += 2;
  }
  return out;
}

// The key must have exactly kKeySize bytes, because the copy is bounded by the key and not by the
// array. It is taken by value, so wiping k leaves the caller's vector usable for the next cipher.
std::unique_ptr<aeadCipher> CipherOf(std::vector<uint8_t> key) {
  std::array<uint8_t, aeadCipher::kKeySize> k;
  std::copy(key.begin(), key.end(), k.begin());
  auto c = aeadCipher::New(k);
  EXPECT_TRUE(c.has_value());
  EXPECT_EQ(k, (std::array<uint8_t, aeadCipher::kKeySize>{})) << "caller's key must be wiped";
  return std::move(*c);
}

// The AEAD_CHACHA20_POLY1305 example of RFC 8439, section 2.8.2.
struct Rfc8439 {
  const std::vector<uint8_t> key =
      Hex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  const std::vector<uint8_t> nonce = Hex("070000004041424344454647");
  const std::vector<uint8_t> aad = Hex("50515253c0c1c2c3c4c5c6c7");
  const std::string plain =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the "
      "future, sunscreen would be it.";
  // The ciphertext, as long as the plaintext at 114 bytes, followed by the 16-byte tag: 130 bytes
  // in all.
  const std::vector<uint8_t> sealed =
      Hex("d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d6"
          "3dbea45e8ca9671282fafb69da92728b1a71de0a9e060b2905d6a5b67ecd3b36"
          "92ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc"
          "3ff4def08e4b7a9de576d26586cec64b6116"
          "1ae10b594f09e26a7e902ecbd0600691");
  std::span<const uint8_t> Plain() const {
    return {reinterpret_cast<const uint8_t*>(plain.data()), plain.size()};
  }
};

TEST(AeadCipher, SealsAndOpensTheRfc8439Example) {
  const Rfc8439 v;
  auto c = CipherOf(v.key);
  ASSERT_EQ(c->NonceSize(), 12u);
  // Twice: a context reused with a new nonce must start from scratch.
  for (int round = 0; round < 2; ++round) {
    std::vector<uint8_t> out(v.plain.size() + aeadCipher::kTagSize);
    ASSERT_TRUE(c->Seal(v.nonce, v.Plain(), out, v.aad).ok());
    EXPECT_EQ(out, v.sealed);
    std::vector<uint8_t> back(v.plain.size());
    ASSERT_TRUE(c->Open(v.nonce, v.sealed, back, v.aad));
    EXPECT_EQ(std::string(back.begin(), back.end()), v.plain);
  }
}

TEST(AeadCipher, RefusesWhatDoesNotAuthenticate) {
  const Rfc8439 v;
  auto c = CipherOf(v.key);
  std::vector<uint8_t> back(v.plain.size());
  // Offsets 0 and 57 lie in the 114 bytes of ciphertext, and the last one, 129, is the final byte
  // of the tag.
  for (size_t at : {size_t{0}, size_t{57}, v.sealed.size() - 1}) {  // ciphertext, tag
    std::vector<uint8_t> bad = v.sealed;
    bad[at] ^= 0x01;
    EXPECT_FALSE(c->Open(v.nonce, bad, back, v.aad)) << "flipped byte " << at;
  }
  std::vector<uint8_t> other_nonce = v.nonce;
  other_nonce[11] ^= 0x80;
  EXPECT_FALSE(c->Open(other_nonce, v.sealed, back, v.aad));
  EXPECT_FALSE(c->Open(v.nonce, v.sealed, back));  // without the additional data
  std::vector<uint8_t> other_key = v.key;
  other_key[0] ^= 1;
  EXPECT_FALSE(CipherOf(other_key)->Open(v.nonce, v.sealed, back, v.aad));
  // Still usable after the failures.
  EXPECT_TRUE(c->Open(v.nonce, v.sealed, back, v.aad));
}

// Buffers of the wrong sizes are refused before OpenSSL sees them.
TEST(AeadCipher, RefusesBuffersOfTheWrongSizes) {
  const Rfc8439 v;
  auto c = CipherOf(v.key);
  std::vector<uint8_t> out(v.plain.size() + aeadCipher::kTagSize);
  const std::vector<uint8_t> short_nonce(aeadCipher::kNonceSize - 1);
  // Here true means refused, since Seal returns its error.
  EXPECT_TRUE(c->Seal(short_nonce, v.Plain(), out, v.aad));
  EXPECT_TRUE(c->Seal(v.nonce, v.Plain(), std::span(out).first(out.size() - 1), v.aad));
  std::vector<uint8_t> back(v.plain.size());
  EXPECT_FALSE(c->Open(short_nonce, v.sealed, back, v.aad));
  // With 15 bytes there is not even a whole tag, and an unsigned size minus the tag size would
  // wrap around.
  EXPECT_FALSE(c->Open(v.nonce, std::span(v.sealed).first(aeadCipher::kTagSize - 1),
                       std::span(back).first(0), v.aad));
  EXPECT_FALSE(c->Open(v.nonce, v.sealed, std::span(back).first(back.size() - 1), v.aad));
  EXPECT_FALSE(c->Seal(v.nonce, v.Plain(), out, v.aad));  // and still seals what fits
}

}  // namespace
}  // namespace orvak::internal
