// The layout of a sealed file and the keys of one file: the header, its two
// size slots and the sealed records (described in format.cc).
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

inline constexpr int64_t kBlockSize = 4096;
inline constexpr int64_t kRecordSize = kNonceSize + kBlockSize + kTagSize;  // 4124
inline constexpr size_t kHeaderSize = 128;
inline constexpr size_t kSlotSize = 32;
inline constexpr int64_t kSlotAt[2] = {512, 1024};
inline constexpr int64_t kRecordsAt = 1536;
inline constexpr size_t kIdSize = 16;
inline constexpr size_t kSaltSize = 16;

using fileId = std::array<uint8_t, kIdSize>;

// Physical offset of block n's record.
inline int64_t RecordAt(int64_t n) { return kRecordsAt + n * kRecordSize; }
// Blocks needed for a logical size.
inline int64_t BlocksFor(int64_t size) { return (size + kBlockSize - 1) / kBlockSize; }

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

// The keys of one file, derived from the master key and the file identifier.
class fileKeys {
 public:
  static std::expected<std::unique_ptr<fileKeys>, Error> New(const keyBytes& master,
                                                             const fileId& id);

  const fileId& id() const { return id_; }
  const std::array<uint8_t, kTagSize>& check() const { return check_; }

  // Seals the 4096-byte plain block n into the kRecordSize bytes of record.
  Error Seal(int64_t n, std::span<const uint8_t> plain, std::span<uint8_t> record);
  // Opens record into the 4096 bytes of plain; false when it does not
  // authenticate as block n of this file.
  [[nodiscard]] bool Open(int64_t n, std::span<const uint8_t> record, std::span<uint8_t> plain);

  // The header of this file, with its key check and MAC.
  std::expected<std::array<uint8_t, kHeaderSize>, Error> Header(const kdfInfo& kdf);
  // A size slot holding seq and size.
  std::expected<std::array<uint8_t, kSlotSize>, Error> Slot(uint64_t seq, int64_t size);
  // Whether the header's MAC is right (its key check already matched).
  bool HeaderIntact(std::span<const uint8_t, kHeaderSize> header);
  // seq and size of a slot whose MAC is right.
  std::optional<std::pair<uint64_t, int64_t>> ReadSlot(std::span<const uint8_t, kSlotSize> slot);

 private:
  fileKeys() = default;

  fileId id_{};
  std::array<uint8_t, kTagSize> check_{};
  std::unique_ptr<aeadCipher> cipher_;
  std::unique_ptr<macKey> mac_;
};

// What a header says before any key is tried.
struct parsedHeader {
  fileId id{};
  kdfInfo kdf;
  std::array<uint8_t, kTagSize> check{};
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
