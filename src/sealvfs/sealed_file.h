// sealedFile: one open sealed file over a file of the operating-system VFS
// (format.cc has the layout), and the process-wide table of database keys.
#ifndef ORVAK_SRC_SEALVFS_SEALED_FILE_H_
#define ORVAK_SRC_SEALVFS_SEALED_FILE_H_

#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "orvak/sealvfs/sealvfs.h"
#include "orvak/vfs/vfs.h"
#include "sealvfs/format.h"

namespace orvak::sealvfs::internal {

// The master key of one database with the KDF fields of its header.
struct dbKey {
  keyBytes master;
  kdfInfo kdf;
};

// Master keys by database path, for the journals and WALs of databases open
// in this process. Every open main file of a database counts (Open, Close):
// the key lives while one of them is open, whichever connection, ATTACH or
// backup opened it, and goes with the last. Thread-safe.
class keyTable {
 public:
  void Open(const std::string& path);
  void Close(const std::string& path);
  // The key of the database at path, which one of its open main files holds.
  void Publish(const std::string& path, const std::shared_ptr<const dbKey>& key);
  std::shared_ptr<const dbKey> Find(const std::string& path);

 private:
  struct entry {
    std::shared_ptr<const dbKey> key;
    int opens = 0;
  };
  std::mutex mu_;
  std::map<std::string, entry> keys_;  // guarded by mu_
};

enum class fileKind : uint8_t {
  kMain,     // a main database: failures are IOERR_DATA
  kJournal,  // a rollback journal: IOERR_DATA but for a torn tail (zeros)
  kWal,      // a write-ahead log: IOERR_DATA but for a torn tail (zeros)
  kTemp,     // a temporary file under a key of its own: IOERR_DATA
};

struct sealedOpen {
  std::unique_ptr<vfs::File> inner;
  fileKind kind = fileKind::kMain;
  // The database's key; for a main database without a header yet, one
  // derived under a fresh salt, replaced by the header's if another
  // connection writes one first.
  std::shared_ptr<const dbKey> key;
  // kMain: the secret, kept until the header is known, then wiped.
  std::optional<Secret> secret;
  // kMain: the largest scrypt cost it pays for a header, or creates under.
  ScryptLimit limit;
  // kMain: where the key is published, under path.
  std::shared_ptr<keyTable> table;
  std::string path;
  // kMain: a descriptor holding the read lock that tells Rekey the database
  // is open, or -1. Owned by the file.
  int presence_fd = -1;
};

// The sealed file over open.inner. An existing header is read and checked
// at once: a wrong key or damaged header fails here, not at the first read.
std::expected<std::unique_ptr<vfs::File>, Error> NewSealedFile(sealedOpen open);

// The seals one open file makes before its writes fail: half of the 2^32
// seals under one key that random 96-bit nonces allow (format.cc). Counted
// in memory from the open, so it bounds one open file, not the file: the
// format keeps no count. SetSealLimit changes it for the whole process
// (tests lower it).
inline constexpr uint64_t kSealLimit = uint64_t{1} << 31;
void SetSealLimit(uint64_t limit);

// The byte of the database file whose read lock every open sealed main
// database holds and Rekey write-locks: just past SQLite's lock bytes
// (0x40000000 .. 0x400001ff), which no data of the OS VFS's files ever
// touches as a lock.
inline constexpr int64_t kPresenceByte = 0x40000200;

}  // namespace orvak::sealvfs::internal

#endif  // ORVAK_SRC_SEALVFS_SEALED_FILE_H_
