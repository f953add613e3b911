// The layout of sealed files and the keys of one file (described in
// format.cc): the header, the slots, the database's tree of entries and
// its data pages, and the records of journals and WALs.
#ifndef ORVAK_SRC_SEALVFS_FORMAT_H_
#define ORVAK_SRC_SEALVFS_FORMAT_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>

#include "orvak/error.h"
#include "orvak/sealvfs/sealvfs.h"
#include "sealvfs/crypto.h"

namespace orvak::sealvfs::internal {

inline constexpr int64_t kBlockSize = 4096;  // also the size of a page of the file
inline constexpr size_t kHeaderSize = 128;
inline constexpr size_t kIdSize = 16;
inline constexpr size_t kSaltSize = 16;

// Slots: R is 128 bytes, W and G 64; the fields follow the sequence number
// and the MAC ends the slot.
inline constexpr size_t kRootSlotSize = 128;
inline constexpr size_t kSlotSize = 64;
inline constexpr size_t kMaxSlotFields = kRootSlotSize - 8 - kTagSize;  // 104
// Each place of a slot has a page of its own, apart from the header's page
// 0, which is never written again: a power loss that garbles a page being
// written spares the other place and the header. The two places end and
// start a page boundary, so that one short read takes both.
inline constexpr int64_t kRootSlotAt[2] = {8192 - kRootSlotSize, 8192};
inline constexpr int64_t kWalSlotAt[2] = {16384 - kSlotSize, 16384};
inline constexpr int64_t kGenSlotAt[2] = {8192 - kSlotSize, 8192};  // in a journal or WAL
inline constexpr int64_t kFirstGroupPage = 5;
static_assert(kRootSlotAt[1] == kRootSlotAt[0] + static_cast<int64_t>(kRootSlotSize) &&
              kWalSlotAt[1] == kWalSlotAt[0] + static_cast<int64_t>(kSlotSize) &&
              kGenSlotAt[1] == kGenSlotAt[0] + static_cast<int64_t>(kSlotSize));

// The database: groups of kGroupPages pages after page 0.
inline constexpr int64_t kGroupBlocks = 112;
inline constexpr int64_t kGroupPages = kGroupBlocks + 5;
inline constexpr int64_t kFanout = 168;  // children of an internal node
inline constexpr size_t kEntrySize = 36;
inline constexpr size_t kRefSize = 24;
inline constexpr size_t kNodeEntriesAt = 32;
inline constexpr size_t kNodeMacAt = 4080;

// Journals and WALs: records from kLogRecordsAt.
inline constexpr int64_t kLogRecordsAt = 12288;
inline constexpr size_t kRecordHead = 16;
inline constexpr int64_t kRecordOverhead = kRecordHead + kNonceSize + kTagSize;
inline constexpr uint32_t kRecordTruncate = 1;  // flags: a truncation record
inline constexpr uint32_t kRecordPad = 2;       // flags: padding up to a sector's end

// Version 1.
inline constexpr size_t kV1SlotSize = 32;
inline constexpr int64_t kV1SlotAt[2] = {512, 1024};
inline constexpr int64_t kV1RecordsAt = 1536;
inline constexpr int64_t kV1RecordSize = kNonceSize + kBlockSize + kTagSize;  // 4124

using fileId = std::array<uint8_t, kIdSize>;
using dbId = fileId;

// What a file is, as its header says (the values are the header's byte 42).
enum class fileKind : uint8_t {
  kMain = 0,     // a main database: failures are IOERR_DATA
  kJournal = 1,  // a rollback journal
  kWal = 2,      // a write-ahead log
  kTemp = 3,     // a temporary file under a key of its own, never on disk as such
};

enum class slotKind : uint8_t { kRoot = 1, kWal = 3, kGen = 4 };

void Put32(uint8_t* p, uint32_t v);
void Put64(uint8_t* p, uint64_t v);
uint32_t Get32(const uint8_t* p);
uint64_t Get64(const uint8_t* p);

// Physical page numbers of the database's parts.
inline int64_t GroupsFor(int64_t blocks) { return (blocks + kGroupBlocks - 1) / kGroupBlocks; }
inline int64_t GroupPage(int64_t g) { return kFirstGroupPage + kGroupPages * g; }
inline int64_t DataPage(int64_t n) { return GroupPage(n / kGroupBlocks) + 5 + n % kGroupBlocks; }
inline int64_t PendingPage(int64_t g) { return GroupPage(g) + 2; }
// Blocks needed for a logical size.
inline int64_t BlocksFor(int64_t size) { return (size + kBlockSize - 1) / kBlockSize; }
// The least tree depth whose top node covers groups groups.
int TreeDepth(int64_t groups);
// The group that holds node (level, index): the leaf's own group, or for an
// internal node 168^level * index + level - 1.
int64_t NodeHost(int level, int64_t index);
inline int64_t NodePage(int level, int64_t index, uint64_t version) {
  const int64_t copy = static_cast<int64_t>(version % 2);
  return GroupPage(NodeHost(level, index)) + (level == 0 ? 0 : 3) + copy;
}
// Pages the file needs for blocks blocks: page 0, the groups of the data
// and any group past them that hosts a node of the tree.
int64_t PhysicalPages(int64_t blocks);

// One block's entry: its nonce, tag and counter (0: never written).
struct blockEntry {
  std::array<uint8_t, kNonceSize> nonce{};
  std::array<uint8_t, kTagSize> tag{};
  uint64_t counter = 0;
  bool operator==(const blockEntry&) const = default;
};
void EncodeEntry(const blockEntry& e, uint8_t* out);
blockEntry DecodeEntry(const uint8_t* in);

// A node's version (0: never written) and MAC, as its parent or R holds them.
struct nodeRef {
  uint64_t version = 0;
  std::array<uint8_t, kTagSize> mac{};
  bool operator==(const nodeRef&) const = default;
};
void EncodeRef(const nodeRef& r, uint8_t* out);
nodeRef DecodeRef(const uint8_t* in);

// The cleartext head of a log record.
struct recordHead {
  int64_t offset = 0;
  uint32_t length = 0;
  uint32_t flags = 0;
};
void EncodeRecordHead(const recordHead& head, std::span<uint8_t, kRecordHead> out);
recordHead DecodeRecordHead(std::span<const uint8_t, kRecordHead> in);

// How the master key comes from the secret: taken as it is, or scrypt.
enum class kdfKind : uint8_t { kKey = 0, kScrypt = 1 };

// The key-derivation part of a header, shared by a database and its
// journal and WAL.
struct kdfInfo {
  kdfKind kind = kdfKind::kKey;
  ScryptParams params;
  std::array<uint8_t, kSaltSize> salt{};
};

// Whether scrypt may run with params: within the bounds of the format
// (which ParseHeader refuses as a damaged header) and within limit.
Error CheckScrypt(const ScryptParams& params, const ScryptLimit& limit);
// CheckScrypt for kdf, when it is scrypt.
Error CheckKdf(const kdfInfo& kdf, const ScryptLimit& limit);

// A fresh kdfInfo for secret: a random salt and the secret's parameters,
// which must pass CheckScrypt under limit.
std::expected<kdfInfo, Error> NewKdf(const Secret& secret, const ScryptLimit& limit);

// The master key of secret under kdf. A passphrase against a key header (or
// the reverse) derives a key that simply fails the key check.
std::expected<keyBytes, Error> MasterKey(const Secret& secret, const kdfInfo& kdf);

// The keys of one file, derived from the master key and the file identifier
// as the format version says.
class fileKeys {
 public:
  static std::expected<std::unique_ptr<fileKeys>, Error> New(const keyBytes& master,
                                                             const fileId& id,
                                                             uint32_t version = kFormatVersion);

  const fileId& id() const { return id_; }
  const std::array<uint8_t, kTagSize>& check() const { return check_; }

  // Seals the 4096 plain bytes of database block n (of database db) under a
  // fresh nonce and entry.counter: sealed gets the ciphertext and then the
  // tag (4112 bytes), entry the nonce and tag.
  Error SealBlock(int64_t n, const dbId& db, std::span<const uint8_t> plain, blockEntry& entry,
                  std::span<uint8_t> sealed);
  // Opens the ciphertext in the first 4096 bytes of sealed (4112: the tag
  // goes behind it) under entry into plain; false when it does not
  // authenticate.
  [[nodiscard]] bool OpenBlock(int64_t n, const dbId& db, const blockEntry& entry,
                               std::span<uint8_t> sealed, std::span<uint8_t> plain);

  // A log record of generation gen at offset at of its file: record holds
  // kRecordOverhead + plain.size() bytes. Each generation has a key of its
  // own (format.cc, Nonces).
  Error SealRecord(uint64_t gen, int64_t at, const recordHead& head, std::span<const uint8_t> plain,
                   std::span<uint8_t> record);
  [[nodiscard]] bool OpenRecord(uint64_t gen, int64_t at, std::span<const uint8_t> record,
                                std::span<uint8_t> plain);

  // Opens a version 1 record of 4124 bytes.
  [[nodiscard]] bool OpenV1(int64_t n, std::span<const uint8_t> record, std::span<uint8_t> plain);

  std::expected<std::array<uint8_t, kTagSize>, Error> Mac(std::span<const uint8_t> data);

  // The header of this file, with its key check and MAC.
  std::expected<std::array<uint8_t, kHeaderSize>, Error> Header(const kdfInfo& kdf,
                                                                fileKind kind = fileKind::kMain,
                                                                const dbId& db = {});
  // Whether the header's MAC is right (its key check already matched).
  bool HeaderIntact(std::span<const uint8_t, kHeaderSize> header);

  // Writes into out a slot of kind holding seq and fields (out.size() - 24
  // bytes of them).
  Error Slot(slotKind kind, uint64_t seq, std::span<const uint8_t> fields, std::span<uint8_t> out);
  // The sequence number of a slot of kind whose MAC is right.
  std::optional<uint64_t> ReadSlot(slotKind kind, std::span<const uint8_t> slot);

  std::expected<std::array<uint8_t, kV1SlotSize>, Error> SlotV1(uint64_t seq, int64_t size);
  std::optional<std::pair<uint64_t, int64_t>> ReadSlotV1(
      std::span<const uint8_t, kV1SlotSize> slot);

  // Puts the MAC into a node page (at kNodeMacAt).
  Error SealNode(std::span<uint8_t, kBlockSize> page);
  // Whether page is node (level, index) as ref names it.
  bool NodeIntact(std::span<const uint8_t, kBlockSize> page, const nodeRef& ref, uint8_t level,
                  int64_t index);

 private:
  fileKeys() = default;

  // The cipher of generation gen's records, made when gen changes.
  aeadCipher* records(uint64_t gen);

  fileId id_{};
  uint32_t version_ = kFormatVersion;
  std::array<uint8_t, kTagSize> check_{};
  std::unique_ptr<aeadCipher> cipher_;
  std::unique_ptr<macKey> mac_;
  keyBytes log_;  // the key the generations' keys come from
  uint64_t records_gen_ = 0;
  std::unique_ptr<aeadCipher> records_;  // of records_gen_
};

// What a header says before any key is tried.
struct parsedHeader {
  uint32_t version = kFormatVersion;
  fileId id{};
  kdfInfo kdf;
  std::array<uint8_t, kTagSize> check{};
  fileKind kind = fileKind::kMain;  // version 2
  dbId db{};                        // version 2
};

// Parses the fixed fields of a header: "not a sealed database" for a wrong
// format identifier, an unsupported version or impossible parameters.
std::expected<parsedHeader, Error> ParseHeader(std::span<const uint8_t, kHeaderSize> header);

// Whether head, the first bytes of a file (up to 16), is the start of a
// sealed file's format identifier.
bool StartsAsSealed(std::span<const uint8_t> head);

// The error texts of opening.
Error WrongKey();
Error DamagedHeader();
// A journal (wal: a WAL) whose key check fails under its database's key.
Error ForeignLog(bool wal);

}  // namespace orvak::sealvfs::internal

#endif  // ORVAK_SRC_SEALVFS_FORMAT_H_
