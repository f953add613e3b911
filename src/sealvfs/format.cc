// The sealed file format, version 1. Every sealed file (main database,
// rollback journal, WAL, temporary file) is an ordinary file of the
// operating-system VFS laid out as follows; integers are little-endian.
//
//   offset 0     header, 128 bytes, written once when the file gets its
//                first byte and never changed (Rekey writes a new file):
//                  0   16  format identifier "orvak sealed\0\0\0\0"
//                  16   4  version, 1
//                  20   4  block size, 4096
//                  24  16  file identifier, random
//                  40   1  key derivation: 0 = the secret is the key,
//                          1 = scrypt of the passphrase
//                  41   1  scrypt log2(N)
//                  42   2  zero
//                  44   4  scrypt r
//                  48   4  scrypt p
//                  52  16  scrypt salt (zero for a key)
//                  68  16  key check: HKDF(K, id, "orvak sealed v1 check")
//                  84  28  zero
//                  112 16  HMAC-SHA-256(Kh, bytes 0..111), first 16 bytes
//   offset 512   size slot 0, 32 bytes      offset 1024  size slot 1
//                  0    8  sequence number (0: slot never written)
//                  8    8  logical size of the file in bytes
//                  16  16  HMAC-SHA-256(Kh, bytes 0..15), first 16 bytes
//   offset 1536  record of block n at 1536 + 4124 * n:
//                  0   12  nonce, random for every seal
//                  12 4096 ChaCha20-Poly1305 ciphertext of block n, the
//                          logical bytes 4096 * n .. 4096 * n + 4095
//                          (zero beyond the logical size)
//                  4108 16 Poly1305 tag; associated data: the 16-byte file
//                          identifier followed by n as 8 bytes
//
// Keys. K is the master key: the application's 32-byte key, or scrypt of the
// passphrase with the parameters and salt of the header. A journal or WAL
// carries the KDF fields of its database and is sealed under the same K.
// Each file derives its own keys from K with HKDF-SHA-256, salted with its
// file identifier: the block key Kb (info "orvak sealed v1 block"), the MAC
// key Kh (info "orvak sealed v1 header") and the key check. A wrong K fails
// the key check; a right K with a failing MAC is a damaged header.
//
// Nonces. 96-bit random nonces under one key stay safe (collision chance
// below 2^-32) for 2^32 seals, 16 TiB of block writes. Because Kb is per
// file, the bound is per file identifier: a database gets a new identifier
// and fresh keys from Rekey, a journal or WAL each time it is created. The
// format keeps no count of seals; an open file counts its own and refuses
// to write past half the bound (kSealLimit in sealed_file.h), which bounds
// one open file, not the seals of every open the file has had.
//
// Logical size. A file's exact logical size lives in the size slots: the
// slot with the higher sequence number whose MAC is right counts, and each
// change writes the other slot with the next sequence number, so a torn slot
// write leaves the previous size. Writes put their records down first and
// then the size (a crash in between leaves the old size: the write did not
// happen as far as the size is concerned); a truncation writes the size
// first and then cuts the records (a crash in between leaves records past
// the end, which are never read and are overwritten by the next growth).
// Records between the logical size and the physical end are thus stale and
// ignored; a record missing below the logical size is a truncated file.
//
// Authentication failures. A record that does not open (changed, moved,
// from another file, missing) is IOERR_DATA, with two exceptions, both the
// tails a crash leaves:
//   - a main database read without any lock the first time, within block 0
//     (the engine's unchecked peek at its header as it opens, before a hot
//     journal is played back over a record torn by a killed writer), reads
//     it as zeros;
//   - in a journal or WAL, a record cut short by the end of the file, or the
//     record that holds the logical end (the one block an append rewrites),
//     reads as zeros: SQLite's own journal and WAL checksums then reject it
//     as they reject a torn tail on plain files, and stop there.
// A journal or WAL is otherwise written only by appends: the engine writes
// a journal's header once (the files report safe appends), and a write at
// offset 0 of a journal or WAL, which begins it anew, first sets its
// logical size to 0, so that records rewritten in place lie past the end
// until they are down. Without a change of format this cannot tell a change
// from a crash (a kill, a power failure) in the middle of rewriting a record
// in place: below the end (a WAL frame the engine writes twice in one
// transaction that spilled pages, blocks of a journal or WAL that never
// reached the disk before a power failure) that is an error, which opening
// reports until the journal or WAL is dealt with; in the tail block it is a
// torn tail, also where that block holds journal pages synced before a
// spilling transaction appended to it (their rollback is then lost), and a
// change there drops the tail as a crash would. Reads retry a
// record that fails a few times first, because another process may be
// rewriting it in that moment (a WAL writer appending to the block that
// holds the end of the last frame).
//
// A journal or WAL shorter than its header was never written (a crash
// while it was created) and is an empty file; a main database so short is
// not a sealed database.
//
// Shared memory ("-shm") holds no page data, only the WAL index, and stays
// a plain file of the operating-system VFS; so do super-journals, which hold
// only file names.
#include "sealvfs/format.h"

#include <cstring>
#include <string>

namespace orvak::sealvfs::internal {
namespace {

constexpr char kMagic[16] = {'o', 'r', 'v', 'a', 'k',  ' ',  's',  'e',
                             'a', 'l', 'e', 'd', '\0', '\0', '\0', '\0'};
constexpr size_t kMacAt = 112;

void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void Put64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t Get32(const uint8_t* p) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | p[i];
  return v;
}
uint64_t Get64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

}  // namespace

bool StartsAsSealed(std::span<const uint8_t> head) {
  return head.size() <= sizeof kMagic && std::memcmp(head.data(), kMagic, head.size()) == 0;
}

Error WrongKey() { return Error::String("sqlite3: sealed database: wrong key"); }
Error DamagedHeader() { return Error::String("sqlite3: sealed database: damaged header"); }
Error ForeignLog(bool wal) {
  return Error::String(std::string("sqlite3: sealed database: its ") + (wal ? "WAL" : "journal") +
                       " belongs to another database");
}

namespace {

bool ScryptInFormat(const ScryptParams& p) {
  return p.log2_n >= 1 && p.log2_n <= 24 && p.r != 0 && p.p != 0 && uint64_t{p.r} * p.p <= 1024;
}

std::string Describe(const ScryptParams& p) {
  return "N=2^" + std::to_string(p.log2_n) + " r=" + std::to_string(p.r) +
         " p=" + std::to_string(p.p);
}

}  // namespace

Error CheckScrypt(const ScryptParams& params, const ScryptLimit& limit) {
  if (!ScryptInFormat(params)) {
    return Error::String("sqlite3: sealed database: scrypt parameters " + Describe(params) +
                         " out of range (N from 2^1 to 2^24, r and p from 1, r * p at most "
                         "1024)");
  }
  // In range, N * r * p < 2^35 and 128 * r * N < 2^41: no overflow.
  const uint64_t n = uint64_t{1} << params.log2_n;
  const uint64_t memory = 128 * n * params.r;
  const uint64_t work = n * params.r * params.p;
  if (memory > limit.max_memory || work > limit.max_work) {
    return Error::String("sqlite3: sealed database: scrypt cost " + Describe(params) + " (" +
                         std::to_string(memory >> 20) +
                         " MiB) above this application's limit (sealvfs::ScryptLimit)");
  }
  return {};
}

Error CheckKdf(const kdfInfo& kdf, const ScryptLimit& limit) {
  return kdf.kind == kdfKind::kScrypt ? CheckScrypt(kdf.params, limit) : Error{};
}

std::expected<kdfInfo, Error> NewKdf(const Secret& secret, const ScryptLimit& limit) {
  kdfInfo kdf;
  if (!secret.is_passphrase()) return kdf;
  if (Error err = CheckScrypt(secret.params(), limit)) return std::unexpected(err);
  kdf.kind = kdfKind::kScrypt;
  kdf.params = secret.params();
  if (Error err = SecureRandom(kdf.salt)) return std::unexpected(err);
  return kdf;
}

std::expected<keyBytes, Error> MasterKey(const Secret& secret, const kdfInfo& kdf) {
  if (kdf.kind == kdfKind::kScrypt) {
    return Scrypt(secret.bytes(), kdf.salt, kdf.params.log2_n, kdf.params.r, kdf.params.p);
  }
  keyBytes k;
  // A passphrase offered for a key header is hashed into a key that fails
  // the check rather than being refused by its length, which would tell.
  if (secret.bytes().size() == kKeySize) {
    std::copy(secret.bytes().begin(), secret.bytes().end(), k.b.begin());
    return k;
  }
  return Hkdf(secret.bytes(), {}, "orvak sealed v1 not a key");
}

std::expected<std::unique_ptr<fileKeys>, Error> fileKeys::New(const keyBytes& master,
                                                              const fileId& id) {
  std::unique_ptr<fileKeys> keys(new fileKeys());
  keys->id_ = id;
  auto block = Hkdf(master.b, id, "orvak sealed v1 block");
  if (!block) return std::unexpected(block.error());
  auto header = Hkdf(master.b, id, "orvak sealed v1 header");
  if (!header) return std::unexpected(header.error());
  auto check = Hkdf(master.b, id, "orvak sealed v1 check");
  if (!check) return std::unexpected(check.error());
  std::copy(check->b.begin(), check->b.begin() + kTagSize, keys->check_.begin());
  auto cipher = aeadCipher::New(block->b);  // wipes the block key
  if (!cipher) return std::unexpected(cipher.error());
  keys->cipher_ = std::move(*cipher);
  auto mac = macKey::New(*header);
  if (!mac) return std::unexpected(mac.error());
  keys->mac_ = std::move(*mac);
  return keys;
}

Error fileKeys::Seal(int64_t n, std::span<const uint8_t> plain, std::span<uint8_t> record) {
  uint8_t aad[kIdSize + 8];
  std::memcpy(aad, id_.data(), kIdSize);
  Put64(aad + kIdSize, static_cast<uint64_t>(n));
  if (Error err = SecureRandom(record.first(kNonceSize))) return err;
  return cipher_->Seal(record.first(kNonceSize), plain, record.subspan(kNonceSize), aad);
}

bool fileKeys::Open(int64_t n, std::span<const uint8_t> record, std::span<uint8_t> plain) {
  uint8_t aad[kIdSize + 8];
  std::memcpy(aad, id_.data(), kIdSize);
  Put64(aad + kIdSize, static_cast<uint64_t>(n));
  return cipher_->Open(record.first(kNonceSize), record.subspan(kNonceSize), plain, aad);
}

std::expected<std::array<uint8_t, kHeaderSize>, Error> fileKeys::Header(const kdfInfo& kdf) {
  std::array<uint8_t, kHeaderSize> h{};
  std::memcpy(h.data(), kMagic, sizeof kMagic);
  Put32(&h[16], kFormatVersion);
  Put32(&h[20], static_cast<uint32_t>(kBlockSize));
  std::memcpy(&h[24], id_.data(), kIdSize);
  h[40] = static_cast<uint8_t>(kdf.kind);
  if (kdf.kind == kdfKind::kScrypt) {
    h[41] = kdf.params.log2_n;
    Put32(&h[44], kdf.params.r);
    Put32(&h[48], kdf.params.p);
    std::memcpy(&h[52], kdf.salt.data(), kSaltSize);
  }
  std::memcpy(&h[68], check_.data(), kTagSize);
  auto mac = mac_->Mac(std::span(h).first(kMacAt));
  if (!mac) return std::unexpected(mac.error());
  std::memcpy(&h[kMacAt], mac->data(), kTagSize);
  return h;
}

bool fileKeys::HeaderIntact(std::span<const uint8_t, kHeaderSize> header) {
  auto mac = mac_->Mac(header.first(kMacAt));
  return mac && Equal(*mac, header.subspan(kMacAt, kTagSize));
}

std::expected<std::array<uint8_t, kSlotSize>, Error> fileKeys::Slot(uint64_t seq, int64_t size) {
  std::array<uint8_t, kSlotSize> s{};
  Put64(&s[0], seq);
  Put64(&s[8], static_cast<uint64_t>(size));
  auto mac = mac_->Mac(std::span(s).first(16));
  if (!mac) return std::unexpected(mac.error());
  std::memcpy(&s[16], mac->data(), kTagSize);
  return s;
}

std::optional<std::pair<uint64_t, int64_t>> fileKeys::ReadSlot(
    std::span<const uint8_t, kSlotSize> slot) {
  const uint64_t seq = Get64(&slot[0]);
  const auto size = static_cast<int64_t>(Get64(&slot[8]));
  if (seq == 0 || size < 0) return std::nullopt;
  auto mac = mac_->Mac(slot.first(16));
  if (!mac || !Equal(*mac, slot.subspan(16, kTagSize))) return std::nullopt;
  return std::pair{seq, size};
}

std::expected<parsedHeader, Error> ParseHeader(std::span<const uint8_t, kHeaderSize> h) {
  if (std::memcmp(h.data(), kMagic, sizeof kMagic) != 0) {
    return std::unexpected(Error::String("sqlite3: not a sealed database"));
  }
  const uint32_t version = Get32(&h[16]);
  if (version != kFormatVersion || Get32(&h[20]) != kBlockSize) {
    return std::unexpected(Error::String("sqlite3: sealed database: unsupported format version " +
                                         std::to_string(version)));
  }
  parsedHeader p;
  std::memcpy(p.id.data(), &h[24], kIdSize);
  if (h[40] > 1) return std::unexpected(DamagedHeader());
  p.kdf.kind = static_cast<kdfKind>(h[40]);
  p.kdf.params.log2_n = h[41];
  p.kdf.params.r = Get32(&h[44]);
  p.kdf.params.p = Get32(&h[48]);
  std::memcpy(p.kdf.salt.data(), &h[52], kSaltSize);
  std::memcpy(p.check.data(), &h[68], kTagSize);
  // Parameters outside the format are damage; within it, the cost is the
  // reader's to bound (CheckScrypt) before any work.
  if (p.kdf.kind == kdfKind::kScrypt && !ScryptInFormat(p.kdf.params)) {
    return std::unexpected(DamagedHeader());
  }
  return p;
}

}  // namespace orvak::sealvfs::internal
