// The files of the sealed VFS over files of the operating-system VFS
// (format.cc has the layout): a main database (sealed_db.cc), a journal or
// WAL (sealed_log.cc), a temporary file (sealed_temp.cc), a database of
// format version 1 (sealed_legacy.cc); and the process-wide table of open
// databases through which a journal and WAL find their database.
#ifndef ORVAK_SRC_SEALVFS_SEALED_FILE_H_
#define ORVAK_SRC_SEALVFS_SEALED_FILE_H_

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "orvak/sealvfs/sealvfs.h"
#include "orvak/vfs/vfs.h"
#include "sealvfs/format.h"
#include "sealvfs/hint.h"
#include "sealvfs/slots.h"

namespace orvak::sealvfs::internal {

// The master key of one database with the KDF fields of its header and its
// identifier (made with the key for a database not written yet).
struct dbKey {
  keyBytes master;
  kdfInfo kdf;
  dbId id{};
  uint32_t version = kFormatVersion;
};

// What a rollback journal asks of the connection that writes its database
// (the one holding RESERVED or more), on that connection's thread.
class dbWriter {
 public:
  // R as this connection last read or wrote it (under its lock, current).
  virtual rootFields Root() = 0;
  // The journal's transaction is over (committed or rolled back): the
  // database's buffered blocks go down, then R counts one more journal and
  // names none in flight.
  virtual Error JournalFinished() = 0;
  // The WAL is about to go (deleted, or cut to nothing by a checkpoint of
  // everything in it): W's synced end becomes 0.
  virtual Error WalGone() = 0;

 protected:
  ~dbWriter() = default;
};

// What the database's writer asks of its journal before the database's
// blocks change: the journal's identifier, generation and end, while it has
// a generation with records, once every write of the journal is in its file.
class journalState {
 public:
  virtual std::expected<std::optional<journalFields>, Error> InFlight() = 0;

 protected:
  ~journalState() = default;
};

// Master keys by database path, for the journals and WALs of databases open
// in this process, and the writer and journal of each. Every open main file
// of a database counts (Open, Close): the key lives while one of them is
// open, whichever connection, ATTACH or backup opened it, and goes with the
// last. Thread-safe; a writer or journal found here is called only on its
// own connection's thread (the engine writes a journal on the thread of the
// connection that holds the database's write lock).
class keyTable {
 public:
  void Open(const std::string& path);
  void Close(const std::string& path);
  // The key of the database at path, which one of its open main files holds.
  void Publish(const std::string& path, const std::shared_ptr<const dbKey>& key);
  std::shared_ptr<const dbKey> Find(const std::string& path);
  // Whether a database at path is open in this process.
  bool Known(const std::string& path);

  void SetWriter(const std::string& path, dbWriter* writer);
  void ClearWriter(const std::string& path, dbWriter* writer);
  dbWriter* Writer(const std::string& path);
  // The counters the processes of this user share for the database at
  // path, when it has them (hint.h).
  void SetHint(const std::string& path, const std::shared_ptr<sharedHint>& hint);
  std::shared_ptr<sharedHint> Hint(const std::string& path);
  void SetJournal(const std::string& path, journalState* journal);
  void ClearJournal(const std::string& path, journalState* journal);
  journalState* Journal(const std::string& path);

 private:
  struct entry {
    std::shared_ptr<const dbKey> key;
    int opens = 0;
    dbWriter* writer = nullptr;
    journalState* journal = nullptr;
    std::shared_ptr<sharedHint> hint;
  };
  std::mutex mu_;
  std::map<std::string, entry> keys_;  // guarded by mu_
};

// The names on disk of a database's journal and WAL: names SQLite itself
// never looks for, so that a program without the sealed VFS leaves them be.
std::string JournalName(const std::string& db);
std::string WalName(const std::string& db);

struct sealedOpen {
  std::unique_ptr<vfs::File> inner;
  // kMain: the VFS that holds the files (Options::inner_vfs).
  std::shared_ptr<vfs::VFS> vfs;
  fileKind kind = fileKind::kMain;
  // The database's key; for a main database without a header yet, one
  // derived under a fresh salt, replaced by the header's if another
  // connection writes one first.
  std::shared_ptr<const dbKey> key;
  // kMain: the secret, kept until the header is known, then wiped.
  std::optional<Secret> secret;
  // kMain: the largest scrypt cost it pays for a header, or creates under.
  ScryptLimit limit;
  // Where the key is published, under path (the database's path).
  std::shared_ptr<keyTable> table;
  std::string path;
  // kMain: a descriptor holding the read lock that tells Rekey the database
  // is open, or -1. Owned by the file.
  int presence_fd = -1;
  // kMain: the file whose shared memory is the database's WAL index, kept
  // away from the database (sealvfs.cc), or null.
  std::unique_ptr<vfs::File> shm_holder;
  // The counters shared for the database (hint.h), or null.
  std::shared_ptr<sharedHint> hint;
  // kMain: called with the state counter once the header is known.
  std::function<Error(std::string_view, uint64_t)> on_open;
  // kJournal, kWal: opens the database file once more, for its slots.
  std::function<std::expected<std::unique_ptr<vfs::File>, Error>()> open_db;
  // kJournal, kWal: the file may be written.
  bool writable = true;
};

// A main database of format version 2 (or empty) over open.inner. An
// existing header is read and checked at once: a wrong key or damaged
// header fails here, not at the first read.
std::expected<std::unique_ptr<vfs::File>, Error> NewSealedDb(sealedOpen open);
// A main database of format version 1, read only.
std::expected<std::unique_ptr<vfs::File>, Error> NewLegacyDb(sealedOpen open);
std::expected<std::unique_ptr<vfs::File>, Error> NewSealedLog(sealedOpen open);
std::expected<std::unique_ptr<vfs::File>, Error> NewSealedTemp(sealedOpen open);

// file once its Start succeeded; else closed, Start's error.
template <class F>
std::expected<std::unique_ptr<vfs::File>, Error> Started(std::unique_ptr<F> file) {
  if (Error err = file->Start()) {
    (void)file->Close();
    return std::unexpected(err);
  }
  return file;
}

// The format version of the database whose first bytes are head (fewer
// than a header: a new database, this build's version).
uint32_t VersionOf(std::span<const uint8_t> head);

// The seals under one key before writes fail: half of the 2^32 that random
// 96-bit nonces allow (format.cc, Nonces). A database counts them in R, a
// log's generation by its chain of records, a temporary file in memory. SetSealLimit
// changes it for the whole process (tests lower it).
inline constexpr uint64_t kSealLimit = uint64_t{1} << 31;
void SetSealLimit(uint64_t limit);
uint64_t SealLimit();
// The error of a file of kind that made seals seals, at the limit.
Error SealLimitError(fileKind kind, uint64_t seals);

// IOERR_DATA with a text saying what failed.
Error DataError(const std::string& what);

// The byte of the database file whose read lock every open sealed main
// database holds and Rekey write-locks: just past SQLite's lock bytes
// (0x40000000 .. 0x400001ff), which no data of the OS VFS's files ever
// touches as a lock.
inline constexpr int64_t kPresenceByte = 0x40000200;

}  // namespace orvak::sealvfs::internal

#endif  // ORVAK_SRC_SEALVFS_SEALED_FILE_H_
