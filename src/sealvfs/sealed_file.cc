// The table of open databases, the names of journals and WALs on disk, and
// the limit of seals, which all sealed files share.
#include "sealvfs/sealed_file.h"

#include <atomic>
#include <cstring>

namespace orvak::sealvfs::internal {
namespace {

std::atomic<uint64_t> seal_limit{kSealLimit};  // SetSealLimit

}  // namespace

// Only this method creates an entry, through operator[]; the others look the path up and do
// nothing, or return null or false, when it is absent. So Open has to come before Publish,
// SetWriter, SetHint or SetJournal for the same path.
void keyTable::Open(const std::string& path) {
  std::lock_guard lock(mu_);
  ++keys_[path].opens;
}

// Each Close undoes one Open. After two opens the first Close leaves the count at 1 and keeps the
// entry; the second brings it to 0 and erases it, along with its key, hint and pointers.
void keyTable::Close(const std::string& path) {
  std::lock_guard lock(mu_);
  auto it = keys_.find(path);
  if (it != keys_.end() && --it->second.opens == 0) keys_.erase(it);
}

void keyTable::Publish(const std::string& path, const std::shared_ptr<const dbKey>& key) {
  std::lock_guard lock(mu_);
  auto it = keys_.find(path);
  if (it != keys_.end()) it->second.key = key;
}

// Null means either that the path is not open or that no key has been published for it; Known
// tells the two apart. The caller's shared_ptr keeps the key alive even if the entry is erased or
// given another key.
std::shared_ptr<const dbKey> keyTable::Find(const std::string& path) {
  std::lock_guard lock(mu_);
  auto it = keys_.find(path);
  return it == keys_.end() ? nullptr : it->second.key;
}

bool keyTable::Known(const std::string& path) {
  std::lock_guard lock(mu_);
  return keys_.contains(path);
}

void keyTable::SetWriter(const std::string& path, dbWriter* writer) {
  std::lock_guard lock(mu_);
  auto it = keys_.find(path);
  if (it != keys_.end()) it->second.writer = writer;
}

// Clears the slot only if it still holds this writer, so a late call cannot remove one that has
// since replaced it.
void keyTable::ClearWriter(const std::string& path, dbWriter* writer) {
  std::lock_guard lock(mu_);
  auto it = keys_.find(path);
  if (it != keys_.end() && it->second.writer == writer) it->second.writer = nullptr;
}

// The table holds a plain pointer and the lock ends on return, so the caller must ensure the
// writer outlives its use.
dbWriter* keyTable::Writer(const std::string& path) {
  std::lock_guard lock(mu_);
  auto it = keys_.find(path);
  return it == keys_.end() ? nullptr : it->second.writer;
}

// The first hint stays until the entry is erased, and later ones are ignored, so a caller should
// use what Hint returns rather than its own.
void keyTable::SetHint(const std::string& path, const std::shared_ptr<sharedHint>& hint) {
  std::lock_guard lock(mu_);
  auto it = keys_.find(path);
  if (it != keys_.end() && it->second.hint == nullptr) it->second.hint = hint;
}

std::shared_ptr<sharedHint> keyTable::Hint(const std::string& path) {
  std::lock_guard lock(mu_);
  auto it = keys_.find(path);
  return it == keys_.end() ? nullptr : it->second.hint;
}

void keyTable::SetJournal(const std::string& path, journalState* journal) {
  std::lock_guard lock(mu_);
  auto it = keys_.find(path);
  if (it != keys_.end()) it->second.journal = journal;
}

void keyTable::ClearJournal(const std::string& path, journalState* journal) {
  std::lock_guard lock(mu_);
  auto it = keys_.find(path);
  if (it != keys_.end() && it->second.journal == journal) it->second.journal = nullptr;
}

journalState* keyTable::Journal(const std::string& path) {
  std::lock_guard lock(mu_);
  auto it = keys_.find(path);
  return it == keys_.end() ? nullptr : it->second.journal;
}

std::string JournalName(const std::string& db) { return db + "-journal-sealed"; }
std::string WalName(const std::string& db) { return db + "-wal-sealed"; }

// The size test must come first, because the calls after it read into the header. A short or
// unsealed head counts as the current format.
uint32_t VersionOf(std::span<const uint8_t> head) {
  if (head.size() < kHeaderSize || !StartsAsSealed(head.first(16))) return kFormatVersion;
  return Get32(head.data() + 16);
}

// Relaxed order is enough, as the limit is a lone number that publishes no other data.
void SetSealLimit(uint64_t limit) { seal_limit.store(limit, std::memory_order_relaxed); }
uint64_t SealLimit() { return seal_limit.load(std::memory_order_relaxed); }

Error SealLimitError(fileKind kind, uint64_t seals) {
  std::string what;
  switch (kind) {
    case fileKind::kMain:
      what = "rekey the database (sealvfs::Rekey, .rekey in the shell), which gives it a new key";
      break;
    case fileKind::kJournal:
      what = "commit smaller transactions: each journal gets a new key";
      break;
    case fileKind::kWal:
      what =
          "checkpoint the database (PRAGMA wal_checkpoint(TRUNCATE)), which begins its WAL anew "
          "under a new key";
      break;
    case fileKind::kTemp:
      what = "close the connection";
      break;
  }
  return Error::String("sqlite3: sealed file: " + std::to_string(seals) +
                       " seals under one key, as many as its random nonces safely allow; " + what);
}

Error DataError(const std::string& what) {
  return vfs::SysError(Error::String("sqlite3: sealed file: " + what), vfs::ErrorCode::IOERR_DATA);
}

}  // namespace orvak::sealvfs::internal
