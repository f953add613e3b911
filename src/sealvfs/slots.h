// The slots of sealed files (format.cc): R and W of a database, G of a
// journal or WAL, their fields, and a pair of slot places read and written
// through a file.
#ifndef ORVAK_SRC_SEALVFS_SLOTS_H_
#define ORVAK_SRC_SEALVFS_SLOTS_H_

#include <array>
#include <cstdint>

#include "orvak/vfs/vfs.h"
#include "sealvfs/format.h"

namespace orvak::sealvfs::internal {

using slotFields = std::array<uint8_t, kMaxSlotFields>;

// The journal in flight, as R names it (gen 0: none).
struct journalFields {
  fileId id{};
  uint64_t gen = 0;
  int64_t end = 0;
  bool operator==(const journalFields&) const = default;
};
// R: the database's logical size, the top of its tree, the count of
// finished journals, the journal in flight and the WAL generation the last
// checkpoint copied from.
struct rootFields {
  int64_t size = 0;
  int depth = 0;
  nodeRef top;
  uint64_t journals = 0;
  journalFields journal;
  uint64_t checkpointed = 0;
  uint64_t seals = 0;  // blocks sealed under the database's keys so far
  bool operator==(const rootFields&) const = default;
};
// W: the WAL in use, its generation and synced end.
struct walFields {
  fileId id{};
  uint64_t gen = 0;
  int64_t end = 0;
  bool operator==(const walFields&) const = default;
};
// G: a journal's or WAL's generation, and (journal) the count of finished
// journals it began at.
struct genFields {
  uint64_t gen = 0;
  uint64_t base = 0;
  bool operator==(const genFields&) const = default;
};

slotFields Encode(const rootFields& f);
slotFields Encode(const walFields& f);
slotFields Encode(const genFields& f);
rootFields DecodeRoot(const slotFields& f);
walFields DecodeWal(const slotFields& f);
genFields DecodeGen(const slotFields& f);

// Attempts at something that fails to authenticate before the failure
// counts: another process may be writing it in that moment.
inline constexpr int kAttempts = 8;
// A short wait before attempt number attempt (from 1).
void Pause(int attempt);
// IOERR_DATA: neither place of a slot holds one that authenticates.
Error SlotError();

// Two places of slots of one kind in a file. Read takes the valid slot with
// the higher sequence number; Write puts the next one into the other place,
// or, when the newer one is provisional, over it. A provisional slot is one
// that no sync follows: rewritten in place, it leaves the last slot a sync
// did follow whole in the other place whatever a power loss does to it.
// The last byte of a slot's fields holds the mark, the fields' own bytes
// stop before it.
class slotPair {
 public:
  // The places are adjacent: at[1] == at[0] + size.
  slotPair(slotKind kind, const int64_t (&at)[2], size_t size)
      : kind_(kind), at_{at[0], at[1]}, size_(size) {}

  // Reads both places and verifies what changed since the last read. When
  // neither holds a valid slot: after retries, IOERR_DATA, or (allow_empty)
  // all fields zero when both places are unwritten or past the end.
  // *changed (when given) tells whether the slot differs from the last read.
  Error Read(vfs::File& file, fileKeys& keys, bool allow_empty = false, bool* changed = nullptr);
  // Read's work on region, the bytes of the file from region_at on (zero
  // past its end), which hold both places: false when neither holds a valid
  // slot (and, with allow_empty, they are not both unwritten).
  bool Take(std::span<const uint8_t> region, int64_t region_at, fileKeys& keys, bool allow_empty,
            bool* changed = nullptr);
  // Writes fields with the next sequence number (provisional: no sync of
  // the file follows).
  Error Write(vfs::File& file, fileKeys& keys, const slotFields& fields, bool provisional = false);
  // Puts the first slot of a new file, fields with sequence number 1, into
  // page, the file's first page (place 0 stays zero).
  Error First(fileKeys& keys, const slotFields& fields, std::span<uint8_t> page);

  // The file was synced since the last Write: that slot is durable now.
  void Synced() { provisional_ = false; }

  bool known() const { return known_; }
  void Forget() { known_ = false; }
  uint64_t seq() const { return seq_; }
  const slotFields& fields() const { return fields_; }

 private:
  size_t markAt() const { return size_ - 8 - kTagSize - 1; }

  const slotKind kind_;
  const int64_t at_[2];
  const size_t size_;
  bool known_ = false;
  uint64_t seq_ = 0;
  int place_ = 1;             // where the newer slot is
  bool provisional_ = false;  // it is provisional
  slotFields fields_{};
  std::array<uint8_t, kRootSlotSize> raw_[2]{};  // the places as last read or written
};

}  // namespace orvak::sealvfs::internal

#endif  // ORVAK_SRC_SEALVFS_SLOTS_H_
