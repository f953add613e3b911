// The sealed file format, version 2. A main database, its rollback journal
// and its WAL are ordinary files of the operating-system VFS laid out as
// follows; a temporary file has no layout on disk beyond its blocks (see
// Temporary files). Integers are little-endian; a page is 4096 bytes at a
// multiple of 4096, so that a write of one page is never torn by a process
// kill (the kernel copies a write page by page and stops only between
// pages), and what a write changes never shares a page with what must
// survive a power loss in the middle of it (a disk may garble the sectors
// it was writing, and nothing else).
//
// Header: the first 128 bytes of every database, journal and WAL, alone in
// page 0, written once when the file is made (after the slots: a file whose
// header is all zeros has none yet) and never changed (Rekey writes a new
// file):
//   0   16  format identifier "orvak sealed\0\0\0\0"
//   16   4  version, 2
//   20   4  block size, 4096
//   24  16  file identifier, random
//   40   1  key derivation: 0 = the secret is the key, 1 = scrypt
//   41   1  scrypt log2(N)
//   42   1  kind: 0 database, 1 rollback journal, 2 WAL
//   43   1  zero
//   44   4  scrypt r
//   48   4  scrypt p
//   52  16  scrypt salt (zero for a key)
//   68  16  key check: HKDF(K, id, "orvak sealed v2 check"), 16 bytes
//   84  16  database identifier: the database's own, or, in a journal or
//           WAL, that of the database it belongs to
//   100 12  zero
//   112 16  HMAC-SHA-256(Km, bytes 0..111), first 16 bytes
//
// Keys. K is the master key: the application's 32-byte key, or scrypt of the
// passphrase with the header's parameters and salt; a journal or WAL has its
// database's KDF fields and K. Each file derives from K with HKDF-SHA-256,
// salted with its file identifier, its block key Kb ("orvak sealed v2
// block"), its MAC key Km ("orvak sealed v2 mac") and the key check. A wrong
// K fails the key check; a right K with a failing MAC is a damaged header.
// A journal or WAL also derives its log key Kl ("orvak sealed v2 log"),
// and the records of its generation g are sealed under HKDF(Kl, salt g as
// 8 bytes, "orvak sealed v2 record"). Every MAC below is HMAC-SHA-256 under
// the file's Km, cut to 16 bytes.
//
// Slots. A slot has two places, each in a page of its own, one ending where
// the other starts (one short read takes both); the valid slot (MAC right)
// with the higher sequence number counts. A write puts sequence number
// seq + 1 into the place that does not hold seq, so that a torn write
// leaves the slot before it, unless the slot in place is provisional: then
// it goes over it. A provisional slot is one that no sync of the file
// follows (the last byte of its fields is 1): it may be lost, and the slot
// in the other place, which a sync did follow, stays whole however many
// provisional ones come after it. Layout: 0 8 seq (never 0), then its
// fields (the last byte the provisional mark), and a MAC over a kind byte
// (R 1, W 3, G 4) and everything before it in the last 16 bytes.
// R is 128 bytes, W and G 64.
//
// Database (kind 0). Page 0 holds the header; pages 1 to 4 the places of
// two slots:
//   8064 / 8192    R, the root: 8 8 logical size; 16 1 tree depth d; 24 8
//                  version and 32 16 MAC of the top node of the tree; 48 8
//                  journal count T (journals finished so far); 56 16
//                  identifier, 72 8 generation and 80 8 synced end of the
//                  journal in flight (generation 0: none); 88 8 the WAL
//                  generation the last checkpoint copied frames from; 96 8
//                  the blocks sealed under Kb so far (Nonces)
//   16320 / 16384  W, the WAL: 8 16 identifier and 24 8 generation of the
//                  WAL in use; 32 8 its synced end
// Then groups of 117 pages: group g starts at page 5 + 117 g and holds
//   +0, +1  leaf g, in two copies (version v in copy v mod 2)
//   +2      the pending page of group g
//   +3, +4  the internal node this group hosts, in two copies
//   +5..    data pages of blocks 112 g .. 112 g + 111
// A data page is the ChaCha20-Poly1305 ciphertext of its 4096 logical bytes
// under Kb, with the nonce and tag of its entry and as associated data the
// database identifier, the block number (8 bytes) and the entry's counter
// (8 bytes). An entry is 36 bytes: 12 nonce, random for every seal; 16 tag;
// 8 counter, the sequence number of the R that the flush which sealed the
// block writes (0: the block was never written and reads as zeros).
//
// The tree. Leaf g (level 0) holds the entries of its group's 112 blocks;
// the internal node (k, j) at level k >= 1 holds, for each of its children
// (k - 1, 168 j .. 168 j + 167), the child's version (8; 0: never written,
// all zeros) and MAC (16). Node (k, j) lives in group 168^k j + k - 1. The
// top node is (d, 0), where d is the least depth whose top covers every
// group (d = 0: leaf 0 is the top); R names its version and MAC. A node
// page: 0 1 kind (1 leaf, 2 internal); 1 1 level; 8 8 index; 16 8 version;
// entries from 32 (112 of 36 bytes, or 168 of 24); 4080 16 MAC over bytes
// 0..4079. So R authenticates every entry, and every entry the one current
// version of its block: an older copy of a block or a node put back alone
// does not authenticate. Every R that names a new tree names a top node
// written anew under the next version (into the copy the R before does not
// name): R put back from before two trees names a copy no longer there.
//
// Writing. Blocks go down in flushes: at the engine's sync, at a
// checkpoint's end, when the engine's write lock drops, at a truncation and
// when a connection's buffered blocks grow large. A flush writes R first
// when a journal is in flight that R does not name yet (or that grew since;
// R names the same tree), then the new entries into the pending pages (in
// place: 36 bytes per block, at the block's place in its group's pending
// page), the data pages and each changed node into its copy that R does
// not name, bottom up; a node written again before an R names it goes over
// that copy again. A flush in the middle of a transaction (a truncation, a
// full buffer) stops there: R still names the tree before it. At a sync or
// a checkpoint's end the file is synced, then R names the new tree (and, at
// a sync, the file is synced again); where the write lock drops without a
// sync (synchronous=OFF) R follows at once, provisional. So R only ever
// names nodes that are durable, and a kill or power loss anywhere leaves
// every block readable but those the engine rewrites whole from its hot
// journal or WAL (a data page a power loss garbled before the sync): a data
// page that does not open under its entry in the tree is read under its
// pending entry, which counts only when its counter is above the tree's
// and at most R's sequence number plus one (a flush R does not name yet;
// one put back from an older copy of the file never counts). R and W each
// have one writer at a time under the engine's locks (R: the writer or
// checkpointer of the database; W: its WAL writer).
//
// Journals and WALs (kinds 1 and 2) are logs of sealed records, appended and
// never rewritten, which a process kill can cut only at their end. Page 0
// holds the header, pages 1 and 2 the places of the G slot (8128 / 8192):
// 8 8 generation (a journal's random, a WAL's counting up from W's); 16 8
// (journal) the database's journal count T when the generation began.
// Records follow from offset 12288, each:
//   0 8  logical offset; 8 4 length L; 12 4 flags (1: truncation to the
//   logical offset, L = 0; 2: padding, offset 0, L zero bytes); 16 12
//   nonce; 28 L ciphertext of the L bytes written there; 28 + L 16 tag
// sealed under the log's Kb with associated data its identifier, the
// generation, the record's own offset in the file and bytes 0..15; the next
// record follows at once. Where the file's disk may garble a whole sector
// around a write (no powersafe overwrite), a sync first pads the records
// to the end of a sector, so that no later append shares a sector with
// records synced. The logical file is the records applied in order. A
// write at logical offset 0 begins a generation: (a WAL's W first, synced)
// G, the file cut back to 12288, then records from there again. The size
// the engine sees ends with the last record of the unbroken chain that
// authenticates; a record that fails, or a chain that ends, below the
// synced end is IOERR_DATA, a record that fails past it ends the log there
// (the torn tail a crash leaves, which the engine's own checksums expect),
// and a read that reaches into a record that fails is IOERR_DATA. A log
// whose header or G is cut short, or fails, holds no record (a power loss
// while the file was made): what the database says of it decides whether
// that is an error (Binding).
//
// Binding. A log names its database in its header, and the database names
// its state in R and W, so that a log of another database, or an older one
// of this database, is refused or taken for empty, never played back:
//   - WAL: it belongs to the database when W names its identifier and
//     generation; records below W's synced end (written, provisional, after
//     every sync of the WAL) must authenticate. A new generation writes W
//     (the next generation, synced end 0) and syncs the database before G.
//     A WAL W does not name is empty when W's synced end is 0 (a WAL given
//     up after a checkpoint of everything in it), otherwise an error; so is
//     a missing WAL while W's synced end is not 0, and a W whose generation
//     is below the one R says a checkpoint copied from. Deleting the WAL or
//     cutting it to nothing writes W's synced end 0 and syncs first.
//   - Journal: a generation begins under the database's count T (in G).
//     Before the database's pages change, R names the journal in flight
//     (identifier, generation and synced end, its end at that moment);
//     finishing a journal (deleting it, cutting it to nothing or beginning
//     it anew) first writes R with T + 1 and nothing in flight, unless the
//     R of the sync that committed its transaction (one without a
//     super-journal) counted it finished already. A journal R
//     names, or one of count T (whose transaction never touched the
//     database), is played back, the named one's records below the synced
//     end checked; one of an older count is empty (finished, or put back
//     from an older copy); anything else, or a missing journal while R
//     names one, is an error.
// Only the whole set of files rolled back together to an older consistent
// copy goes undetected without state kept elsewhere: Options::on_open gets
// R's and W's sequence numbers summed, which grows with every change.
//
// Nonces. 96-bit random nonces under one key stay safe (collision chance
// below 2^-32) for 2^32 seals, 16 TiB of block writes; writes stop at half
// that (kSealLimit in sealed_file.h). A database's Kb is its file
// identifier's, which only Rekey renews: R counts every block sealed under
// it (a writer adds its seals to the count R holds; a crash loses the count
// of what it sealed since its last R, at most a transaction's blocks, which
// the other half of the bound leaves room for), and past the limit the
// database refuses new write transactions until a Rekey. A log's records
// are under a key of their generation's own, and a log refuses to append
// past the limit within one generation (its records are a chain from the
// start, so every writer knows their number).
//
// Temporary files are sealed under a random key kept in memory: block n at
// offset 4096 n, its nonce and tag kept in memory only, so every read is
// checked against the block's last write. Shared memory (the WAL index) is
// not kept beside the database (sealvfs.cc); super-journals, which hold only
// file names, stay plain.
//
// Version 1 (read by this build, not written): the same header with version
// 1, byte 42 zero, no database identifier and keys under "orvak sealed v1
// block" and "orvak sealed v1 header"; size slots (8 seq, 8 size, 16 MAC)
// at 512 and 1024; block n's record at 1536 + 4124 n: 12 nonce, ciphertext,
// 16 tag, associated data the file identifier and n.
#include "sealvfs/format.h"

#include <cstring>
#include <string>

namespace orvak::sealvfs::internal {
namespace {

constexpr char kMagic[16] = {'o', 'r', 'v', 'a', 'k',  ' ',  's',  'e',
                             'a', 'l', 'e', 'd', '\0', '\0', '\0', '\0'};
constexpr size_t kMacAt = 112;

}  // namespace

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
                                                              const fileId& id, uint32_t version) {
  std::unique_ptr<fileKeys> keys(new fileKeys());
  keys->id_ = id;
  keys->version_ = version;
  const bool v1 = version == 1;
  auto block = Hkdf(master.b, id, v1 ? "orvak sealed v1 block" : "orvak sealed v2 block");
  if (!block) return std::unexpected(block.error());
  auto mac = Hkdf(master.b, id, v1 ? "orvak sealed v1 header" : "orvak sealed v2 mac");
  if (!mac) return std::unexpected(mac.error());
  auto check = Hkdf(master.b, id, v1 ? "orvak sealed v1 check" : "orvak sealed v2 check");
  if (!check) return std::unexpected(check.error());
  std::copy(check->b.begin(), check->b.begin() + kTagSize, keys->check_.begin());
  auto cipher = aeadCipher::New(block->b);  // wipes the block key
  if (!cipher) return std::unexpected(cipher.error());
  keys->cipher_ = std::move(*cipher);
  auto m = macKey::New(*mac);
  if (!m) return std::unexpected(m.error());
  keys->mac_ = std::move(*m);
  if (!v1) {
    auto log = Hkdf(master.b, id, "orvak sealed v2 log");
    if (!log) return std::unexpected(log.error());
    keys->log_ = *log;
  }
  return keys;
}

aeadCipher* fileKeys::records(uint64_t gen) {
  if (records_ != nullptr && records_gen_ == gen) return records_.get();
  records_.reset();
  uint8_t salt[8];
  Put64(salt, gen);
  auto key = Hkdf(log_.b, salt, "orvak sealed v2 record");
  if (!key) return nullptr;
  auto cipher = aeadCipher::New(key->b);  // wipes the key
  if (!cipher) return nullptr;
  records_ = std::move(*cipher);
  records_gen_ = gen;
  return records_.get();
}

Error fileKeys::SealBlock(int64_t n, const dbId& db, std::span<const uint8_t> plain,
                          blockEntry& entry, std::span<uint8_t> sealed) {
  uint8_t aad[kIdSize + 16];
  std::memcpy(aad, db.data(), kIdSize);
  Put64(aad + kIdSize, static_cast<uint64_t>(n));
  Put64(aad + kIdSize + 8, entry.counter);
  if (Error err = FreshNonce(entry.nonce)) return err;
  if (Error err = cipher_->Seal(entry.nonce, plain, sealed, aad)) return err;
  std::memcpy(entry.tag.data(), sealed.data() + kBlockSize, kTagSize);
  return {};
}

bool fileKeys::OpenBlock(int64_t n, const dbId& db, const blockEntry& entry,
                         std::span<uint8_t> sealed, std::span<uint8_t> plain) {
  uint8_t aad[kIdSize + 16];
  std::memcpy(aad, db.data(), kIdSize);
  Put64(aad + kIdSize, static_cast<uint64_t>(n));
  Put64(aad + kIdSize + 8, entry.counter);
  std::memcpy(sealed.data() + kBlockSize, entry.tag.data(), kTagSize);
  return cipher_->Open(entry.nonce, sealed, plain, aad);
}

namespace {

// The associated data of a log record: the log's identifier, the generation,
// the record's offset in the file and its header.
void RecordAad(uint8_t* aad, const fileId& id, uint64_t gen, int64_t at, const uint8_t* head) {
  std::memcpy(aad, id.data(), kIdSize);
  Put64(aad + kIdSize, gen);
  Put64(aad + kIdSize + 8, static_cast<uint64_t>(at));
  std::memcpy(aad + kIdSize + 16, head, kRecordHead);
}

}  // namespace

Error fileKeys::SealRecord(uint64_t gen, int64_t at, const recordHead& head,
                           std::span<const uint8_t> plain, std::span<uint8_t> record) {
  EncodeRecordHead(head, record.first<kRecordHead>());
  uint8_t aad[kIdSize + 16 + kRecordHead];
  RecordAad(aad, id_, gen, at, record.data());
  aeadCipher* cipher = records(gen);
  if (cipher == nullptr) return Error::String("sqlite3: sealed file: no key for a log generation");
  const std::span<uint8_t> nonce = record.subspan(kRecordHead, kNonceSize);
  if (Error err = FreshNonce(nonce)) return err;
  return cipher->Seal(nonce, plain, record.subspan(kRecordHead + kNonceSize), aad);
}

bool fileKeys::OpenRecord(uint64_t gen, int64_t at, std::span<const uint8_t> record,
                          std::span<uint8_t> plain) {
  uint8_t aad[kIdSize + 16 + kRecordHead];
  RecordAad(aad, id_, gen, at, record.data());
  aeadCipher* cipher = records(gen);
  // Without a key (no memory for it) nothing authenticates.
  return cipher != nullptr && cipher->Open(record.subspan(kRecordHead, kNonceSize),
                                           record.subspan(kRecordHead + kNonceSize), plain, aad);
}

bool fileKeys::OpenV1(int64_t n, std::span<const uint8_t> record, std::span<uint8_t> plain) {
  uint8_t aad[kIdSize + 8];
  std::memcpy(aad, id_.data(), kIdSize);
  Put64(aad + kIdSize, static_cast<uint64_t>(n));
  return cipher_->Open(record.first(kNonceSize), record.subspan(kNonceSize), plain, aad);
}

std::expected<std::array<uint8_t, kTagSize>, Error> fileKeys::Mac(std::span<const uint8_t> data) {
  return mac_->Mac(data);
}

std::expected<std::array<uint8_t, kHeaderSize>, Error> fileKeys::Header(const kdfInfo& kdf,
                                                                        fileKind kind,
                                                                        const dbId& db) {
  std::array<uint8_t, kHeaderSize> h{};
  std::memcpy(h.data(), kMagic, sizeof kMagic);
  Put32(&h[16], version_);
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
  if (version_ >= 2) {
    h[42] = static_cast<uint8_t>(kind);
    std::memcpy(&h[84], db.data(), kIdSize);
  }
  auto mac = mac_->Mac(std::span(h).first(kMacAt));
  if (!mac) return std::unexpected(mac.error());
  std::memcpy(&h[kMacAt], mac->data(), kTagSize);
  return h;
}

bool fileKeys::HeaderIntact(std::span<const uint8_t, kHeaderSize> header) {
  auto mac = mac_->Mac(header.first(kMacAt));
  return mac && Equal(*mac, header.subspan(kMacAt, kTagSize));
}

Error fileKeys::Slot(slotKind kind, uint64_t seq, std::span<const uint8_t> fields,
                     std::span<uint8_t> out) {
  const size_t mac_at = out.size() - kTagSize;
  std::memset(out.data(), 0, out.size());
  Put64(out.data(), seq);
  std::memcpy(out.data() + 8, fields.data(), mac_at - 8);
  uint8_t input[1 + kRootSlotSize];
  input[0] = static_cast<uint8_t>(kind);
  std::memcpy(input + 1, out.data(), mac_at);
  auto mac = mac_->Mac(std::span(input, 1 + mac_at));
  if (!mac) return mac.error();
  std::memcpy(out.data() + mac_at, mac->data(), kTagSize);
  return {};
}

std::optional<uint64_t> fileKeys::ReadSlot(slotKind kind, std::span<const uint8_t> s) {
  const size_t mac_at = s.size() - kTagSize;
  const uint64_t seq = Get64(s.data());
  if (seq == 0) return std::nullopt;
  uint8_t input[1 + kRootSlotSize];
  input[0] = static_cast<uint8_t>(kind);
  std::memcpy(input + 1, s.data(), mac_at);
  auto mac = mac_->Mac(std::span(input, 1 + mac_at));
  if (!mac || !Equal(*mac, s.subspan(mac_at, kTagSize))) return std::nullopt;
  return seq;
}

std::expected<std::array<uint8_t, kV1SlotSize>, Error> fileKeys::SlotV1(uint64_t seq,
                                                                        int64_t size) {
  std::array<uint8_t, kV1SlotSize> s{};
  Put64(&s[0], seq);
  Put64(&s[8], static_cast<uint64_t>(size));
  auto mac = mac_->Mac(std::span(s).first(16));
  if (!mac) return std::unexpected(mac.error());
  std::memcpy(&s[16], mac->data(), kTagSize);
  return s;
}

std::optional<std::pair<uint64_t, int64_t>> fileKeys::ReadSlotV1(
    std::span<const uint8_t, kV1SlotSize> slot) {
  const uint64_t seq = Get64(&slot[0]);
  const auto size = static_cast<int64_t>(Get64(&slot[8]));
  if (seq == 0 || size < 0) return std::nullopt;
  auto mac = mac_->Mac(slot.first(16));
  if (!mac || !Equal(*mac, slot.subspan(16, kTagSize))) return std::nullopt;
  return std::pair{seq, size};
}

Error fileKeys::SealNode(std::span<uint8_t, kBlockSize> page) {
  auto mac = mac_->Mac(page.first(kNodeMacAt));
  if (!mac) return mac.error();
  std::memcpy(page.data() + kNodeMacAt, mac->data(), kTagSize);
  return {};
}

bool fileKeys::NodeIntact(std::span<const uint8_t, kBlockSize> page, const nodeRef& ref,
                          uint8_t level, int64_t index) {
  if (page[0] != (level == 0 ? 1 : 2) || page[1] != level ||
      Get64(&page[8]) != static_cast<uint64_t>(index) || Get64(&page[16]) != ref.version ||
      !Equal(page.subspan(kNodeMacAt, kTagSize), ref.mac)) {
    return false;
  }
  auto mac = mac_->Mac(page.first(kNodeMacAt));
  return mac && Equal(*mac, ref.mac);
}

void EncodeRecordHead(const recordHead& head, std::span<uint8_t, kRecordHead> out) {
  Put64(out.data(), static_cast<uint64_t>(head.offset));
  Put32(out.data() + 8, head.length);
  Put32(out.data() + 12, head.flags);
}

recordHead DecodeRecordHead(std::span<const uint8_t, kRecordHead> in) {
  return {static_cast<int64_t>(Get64(in.data())), Get32(in.data() + 8), Get32(in.data() + 12)};
}

void EncodeEntry(const blockEntry& e, uint8_t* out) {
  std::memcpy(out, e.nonce.data(), kNonceSize);
  std::memcpy(out + kNonceSize, e.tag.data(), kTagSize);
  Put64(out + kNonceSize + kTagSize, e.counter);
}

blockEntry DecodeEntry(const uint8_t* in) {
  blockEntry e;
  std::memcpy(e.nonce.data(), in, kNonceSize);
  std::memcpy(e.tag.data(), in + kNonceSize, kTagSize);
  e.counter = Get64(in + kNonceSize + kTagSize);
  return e;
}

void EncodeRef(const nodeRef& r, uint8_t* out) {
  Put64(out, r.version);
  std::memcpy(out + 8, r.mac.data(), kTagSize);
}

nodeRef DecodeRef(const uint8_t* in) {
  nodeRef r;
  r.version = Get64(in);
  std::memcpy(r.mac.data(), in + 8, kTagSize);
  return r;
}

int TreeDepth(int64_t groups) {
  int d = 0;
  for (int64_t span = 1; span < groups; span *= kFanout) ++d;
  return d;
}

int64_t NodeHost(int level, int64_t index) {
  int64_t span = 1;
  for (int k = 0; k < level; ++k) span *= kFanout;
  return level == 0 ? index : span * index + level - 1;
}

int64_t PhysicalPages(int64_t blocks) {
  const int64_t groups = GroupsFor(blocks);
  if (groups == 0) return kFirstGroupPage;
  // The last group holding data, or a node host past it.
  int64_t last = groups - 1;
  const int d = TreeDepth(groups);
  int64_t span = 1;
  for (int k = 1; k <= d; ++k) {
    span *= kFanout;
    const int64_t nodes = (groups + span - 1) / span;
    last = std::max(last, NodeHost(k, nodes - 1));
  }
  return GroupPage(last) + kGroupPages;
}

std::expected<parsedHeader, Error> ParseHeader(std::span<const uint8_t, kHeaderSize> h) {
  if (std::memcmp(h.data(), kMagic, sizeof kMagic) != 0) {
    return std::unexpected(Error::String("sqlite3: not a sealed database"));
  }
  const uint32_t version = Get32(&h[16]);
  if ((version != 1 && version != kFormatVersion) || Get32(&h[20]) != kBlockSize) {
    return std::unexpected(Error::String("sqlite3: sealed database: unsupported format version " +
                                         std::to_string(version)));
  }
  parsedHeader p;
  p.version = version;
  std::memcpy(p.id.data(), &h[24], kIdSize);
  if (h[40] > 1) return std::unexpected(DamagedHeader());
  p.kdf.kind = static_cast<kdfKind>(h[40]);
  p.kdf.params.log2_n = h[41];
  p.kdf.params.r = Get32(&h[44]);
  p.kdf.params.p = Get32(&h[48]);
  std::memcpy(p.kdf.salt.data(), &h[52], kSaltSize);
  std::memcpy(p.check.data(), &h[68], kTagSize);
  if (version >= 2) {
    if (h[42] > 2) return std::unexpected(DamagedHeader());
    p.kind = static_cast<fileKind>(h[42]);
    std::memcpy(p.db.data(), &h[84], kIdSize);
  }
  // Parameters outside the format are damage; within it, the cost is the
  // reader's to bound (CheckScrypt) before any work.
  if (p.kdf.kind == kdfKind::kScrypt && !ScryptInFormat(p.kdf.params)) {
    return std::unexpected(DamagedHeader());
  }
  return p;
}

}  // namespace orvak::sealvfs::internal
