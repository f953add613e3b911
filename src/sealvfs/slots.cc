/*
 * Converts root, WAL and generation fields to fixed byte layouts and back, and keeps such a record
 * in two neighbouring places of a file, so that a torn write to one place can leave the other
 * intact. Read fetches both places and passes them to Take, which authenticates them and caches
 * the newer one's fields, sequence number and place. Write numbers and places its slot from that
 * cache, so a successful Read, Take or First has to come before it.
 */
#include "sealvfs/slots.h"

#include <sched.h>
#include <time.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace orvak::sealvfs::internal {

// DecodeRoot reads the same offsets, so the two change together. Bytes that no field covers stay
// zero, which makes equal fields encode to equal arrays, as Take's comparison needs. Depth gets
// one byte and must fit 0 to 255.
slotFields Encode(const rootFields& f) {
  slotFields s{};
  Put64(&s[0], static_cast<uint64_t>(f.size));
  s[8] = static_cast<uint8_t>(f.depth);
  EncodeRef(f.top, &s[16]);
  Put64(&s[40], f.journals);
  std::memcpy(&s[48], f.journal.id.data(), kIdSize);
  Put64(&s[64], f.journal.gen);
  Put64(&s[72], static_cast<uint64_t>(f.journal.end));
  Put64(&s[80], f.checkpointed);
  Put64(&s[88], f.seals);
  return s;
}

slotFields Encode(const walFields& f) {
  slotFields s{};
  std::memcpy(&s[0], f.id.data(), kIdSize);
  Put64(&s[16], f.gen);
  Put64(&s[24], static_cast<uint64_t>(f.end));
  return s;
}

slotFields Encode(const genFields& f) {
  slotFields s{};
  Put64(&s[0], f.gen);
  Put64(&s[8], f.base);
  return s;
}

rootFields DecodeRoot(const slotFields& s) {
  rootFields f;
  f.size = static_cast<int64_t>(Get64(&s[0]));
  f.depth = s[8];
  f.top = DecodeRef(&s[16]);
  f.journals = Get64(&s[40]);
  std::memcpy(f.journal.id.data(), &s[48], kIdSize);
  f.journal.gen = Get64(&s[64]);
  f.journal.end = static_cast<int64_t>(Get64(&s[72]));
  f.checkpointed = Get64(&s[80]);
  f.seals = Get64(&s[88]);
  return f;
}

walFields DecodeWal(const slotFields& s) {
  walFields f;
  std::memcpy(f.id.data(), &s[0], kIdSize);
  f.gen = Get64(&s[16]);
  f.end = static_cast<int64_t>(Get64(&s[24]));
  return f;
}

genFields DecodeGen(const slotFields& s) {
  genFields f;
  f.gen = Get64(&s[0]);
  f.base = Get64(&s[8]);
  return f;
}

Error SlotError() {
  return vfs::SysError(Error::String("sqlite3: sealed file: both copies of a slot fail "
                                     "authentication"),
                       vfs::ErrorCode::IOERR_DATA);
}

void Pause(int attempt) {
  if (attempt < 2) {
    sched_yield();
    return;
  }
  // Attempt 2 gives 100000 << 2 = 400000 ns and each later one doubles it, so a Read that uses up
  // its eight attempts sleeps about 25 ms in all.
  const timespec ts{0, 100000L << attempt};  // 0.4 ms .. 12.8 ms
  nanosleep(&ts, nullptr);
}

bool slotPair::Take(std::span<const uint8_t> region, int64_t region_at, fileKeys& keys,
                    bool allow_empty, bool* changed) {
  std::array<uint8_t, kRootSlotSize> raw[2]{};
  for (int i = 0; i < 2; ++i) {
    const int64_t from = at_[i] - region_at;
    if (from >= 0 && from + static_cast<int64_t>(size_) <= static_cast<int64_t>(region.size())) {
      std::memcpy(raw[i].data(), region.data() + from, size_);
    }
  }
  // Both places hold the bytes already accepted, so the cached fields stand and no authentication
  // is needed.
  if (known_ && raw[0] == raw_[0] && raw[1] == raw_[1]) {
    if (changed != nullptr) *changed = false;
    return true;
  }
  std::optional<uint64_t> seq[2];
  bool blank = true;
  for (int i = 0; i < 2; ++i) {
    seq[i] = keys.ReadSlot(kind_, std::span(raw[i]).first(size_));
    blank = blank && std::all_of(raw[i].begin(), raw[i].end(), [](uint8_t b) { return b == 0; });
  }
  slotFields fields{};
  uint64_t best_seq = 0;
  // With both places blank, sequence 0 and place 1 make the next Write put number 1 into place 0.
  int place = 1;
  bool provisional = false;
  if (seq[0] || seq[1]) {
    // Sequence 7 in place 0 beats 6 in place 1; a place that fails authentication loses whatever
    // its number, and a tie goes to place 1.
    const int best = !seq[1] || (seq[0] && *seq[0] > *seq[1]) ? 0 : 1;
    std::memcpy(fields.data(), raw[best].data() + 8, size_ - 8 - kTagSize);
    provisional = fields[markAt()] != 0;
    // The mark lives on in provisional_ alone, so it neither reaches fields() nor counts as a
    // change.
    fields[markAt()] = 0;
    best_seq = *seq[best];
    place = best;
  } else if (!allow_empty || !blank) {
    return false;
  }
  if (changed != nullptr) *changed = !known_ || fields != fields_ || best_seq != seq_;
  known_ = true;
  seq_ = best_seq;
  place_ = place;
  provisional_ = provisional;
  fields_ = fields;
  raw_[0] = raw[0];
  raw_[1] = raw[1];
  return true;
}

Error slotPair::Read(vfs::File& file, fileKeys& keys, bool allow_empty, bool* changed) {
  const int64_t lo = std::min(at_[0], at_[1]);
  const int64_t hi = std::max(at_[0], at_[1]) + static_cast<int64_t>(size_);
  std::array<uint8_t, 2 * kRootSlotSize> buf{};
  const std::span<uint8_t> span(buf.data(), static_cast<size_t>(hi - lo));
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (attempt > 0) Pause(attempt);
    vfs::Result<size_t> r = file.ReadAt(span, lo);
    if (r.err && r.err.kind() != Error::Kind::kEndOfFile) return r.err;
    // Clears what an earlier attempt may have left in the buffer, so bytes past the file's end
    // count as unwritten.
    if (r.value < span.size()) std::memset(span.data() + r.value, 0, span.size() - r.value);
    if (Take(span, lo, keys, allow_empty, changed)) return {};
  }
  known_ = false;
  return SlotError();
}

Error slotPair::Write(vfs::File& file, fileKeys& keys, const slotFields& fields, bool provisional) {
  std::array<uint8_t, kRootSlotSize> slot{};
  const std::span<uint8_t> out = std::span(slot).first(size_);
  slotFields marked = fields;
  marked[markAt()] = provisional ? 1 : 0;
  if (Error err = keys.Slot(kind_, seq_ + 1, marked, out)) return err;
  // If place 1 holds a synced 5, a provisional 6 goes to place 0 and, without a sync, 7 goes over
  // it, leaving 5 whole.
  const int place = provisional_ ? place_ : 1 - place_;
  // An overwrite inside page 0: only a failing disk, or a full copy-on-write
  // file system, refuses it.
  if (Error err = file.WriteAt(out, at_[place])) {
    // The place may now be partly overwritten, so raw_ no longer describes it and the next Take
    // must authenticate again.
    known_ = false;
    return err;
  }
  raw_[place] = slot;
  ++seq_;
  place_ = place;
  provisional_ = provisional;
  fields_ = fields;
  fields_[markAt()] = 0;
  return {};
}

Error slotPair::First(fileKeys& keys, const slotFields& fields, std::span<uint8_t> page) {
  std::array<uint8_t, kRootSlotSize> slot{};
  if (Error err = keys.Slot(kind_, 1, fields, std::span(slot).first(size_))) return err;
  std::memcpy(page.data() + at_[1], slot.data(), size_);
  // The cache already counts the slot as stored although only page was filled, so the caller still
  // has to write page out.
  known_ = true;
  seq_ = 1;
  place_ = 1;
  provisional_ = false;
  fields_ = fields;
  raw_[0] = {};
  raw_[1] = slot;
  return {};
}

}  // namespace orvak::sealvfs::internal
