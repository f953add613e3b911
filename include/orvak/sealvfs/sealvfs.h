// Sealed database files: a VFS that keeps every block of a database, its
// rollback journal, its write-ahead log and its temporary files encrypted
// and authenticated with ChaCha20-Poly1305 on disk, in ordinary files of the
// operating-system VFS.
//
//   orvak::sealvfs::Register("sealed", [](std::string_view db) {
//     return orvak::sealvfs::Secret::Passphrase(LoadPassphraseFor(db));
//   });
//   auto conn = orvak::Conn::Open("file:/data/app.db?vfs=sealed");
//
// Keys. The VFS asks its key provider for the secret of a database each time
// a connection opens that database's main file, with the database's full
// path; the secret is a 32-byte key or a passphrase, which scrypt (OpenSSL 3)
// turns into a key with the parameters and salt recorded in the file. A key
// thus never travels in a URI, an SQL text, an error message or a trace. The
// secret handed over is wiped when the open is done with it; the derived key
// lives in memory (wiped when freed) while the database has open files in
// this process, so that its journal and WAL open under the same key without
// a second key derivation. A secret that does not open the database fails
// the open (CANTOPEN) with the text "sqlite3: sealed database: wrong key".
//
// What it protects and what not. Without the key, the contents of the
// database, journal, WAL and temporary files cannot be read, and any change
// to them (a flipped byte, a block moved, swapped or copied from another
// file, an older copy of one block or of the database's first page, a
// journal or WAL of another database, or an older one of this database, a
// truncation, a damaged header) is detected: reads fail with IOERR_DATA or
// the open fails, never with altered data. A journal's or WAL's records
// written after its last sync may be dropped, as a crash may drop them.
// Not protected: the memory of a running process that holds the key, the
// sizes of the files and the pattern of their accesses, and the whole set
// of files put back together to an older consistent copy, which only state
// kept elsewhere can tell (Options::on_open). The WAL index is kept in
// /dev/shm/orvak-sealed-<uid>, not beside the database; journals and WALs
// are named "<db>-journal-sealed" and "<db>-wal-sealed", names SQLite itself
// never looks for. The README's "Sealed databases" has the whole table.
//
// Several processes holding the key share a database in both journal modes
// (in WAL mode, processes of one user): locks are those of the
// operating-system VFS.
#ifndef ORVAK_SEALVFS_SEALVFS_H_
#define ORVAK_SEALVFS_SEALVFS_H_

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "orvak/error.h"

// What follows is orvak's API: exported from a shared liborvak, whose
// own code is otherwise hidden.
#pragma GCC visibility push(default)

namespace orvak::sealvfs {

// The cost of scrypt: N = 2^log2_n, block size r, parallelism p. Opening a
// database runs scrypt once per connection; the default takes 32 MiB and a
// few tens of milliseconds. The format allows N from 2^1 to 2^24, r and p
// from 1 with r * p at most 1024; a database is never created or rekeyed
// under parameters outside that, or above the ScryptLimit in force.
struct ScryptParams {
  uint8_t log2_n = 15;
  uint32_t r = 8;
  uint32_t p = 1;
};

// The largest scrypt cost this process pays for a database. The header of
// a database names its parameters, and whoever wrote the file chose them:
// an open pays for scrypt before anything in the file is authenticated, so
// a header asking for more than this is refused at once ("scrypt cost above
// this application's limit"), and so is creating or rekeying a database
// under more. The default allows four times the default parameters, in
// memory and in time.
struct ScryptLimit {
  // The memory scrypt takes, 128 * r * N bytes; the default parameters take
  // 32 MiB.
  uint64_t max_memory = uint64_t{128} << 20;
  // The work, N * r * p (the time grows with it); the default parameters
  // do 2^18.
  uint64_t max_work = uint64_t{1} << 20;
};

// The settings of a sealed VFS.
struct Options {
  ScryptLimit scrypt_limit;
  // Called each time a connection opens a database's main file, with the
  // database's full path and its state counter: a number the files hold
  // authenticated, which grows with every change they record (every flush
  // of the database's blocks, every journal begun and finished, every sync
  // of its WAL; 0 for a database not written yet). Nothing in the files can
  // tell that all of them were put back together to an older copy of
  // themselves; an application that keeps the largest counter it has seen
  // elsewhere (another machine, a TPM, a file the attacker cannot write)
  // can, by refusing a smaller one: an error returned here fails the open.
  std::function<Error(std::string_view database, uint64_t counter)> on_open;
  // The registered VFS (orvak::vfs::Register) that holds the sealed files,
  // looked up by name at each open: the operating-system VFS, or a layer
  // over it that keeps each file as the operating-system file of its name
  // (the presence lock that Rekey tests opens the database file itself).
  std::string inner_vfs = "os";
};

// A database's secret: a 32-byte key or a passphrase. The bytes are kept in
// memory that core dumps leave out (and that is locked in RAM where the
// process may lock memory), and wiped when the Secret goes; copies wipe
// their own.
class Secret {
 public:
  static constexpr size_t kKeySize = 32;

  // A key used as it is.
  static Secret Key(std::span<const uint8_t, kKeySize> key);
  // A key written as 64 hex digits (either case), blanks around them
  // ignored, as key files hold raw keys; none for any other text.
  static std::optional<Secret> HexKey(std::string_view hex);
  // A passphrase for scrypt. params apply when a database is created or
  // rekeyed under it; an existing database uses those in its header.
  static Secret Passphrase(std::string_view passphrase, ScryptParams params = {});

  Secret(const Secret& other);
  Secret& operator=(const Secret& other);
  ~Secret();

  bool is_passphrase() const { return passphrase_; }
  std::span<const uint8_t> bytes() const { return {data_, size_}; }
  const ScryptParams& params() const { return params_; }

 private:
  Secret(std::span<const uint8_t> bytes, bool passphrase, ScryptParams params);
  void Assign(std::span<const uint8_t> bytes);
  void Wipe();

  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  bool passphrase_ = false;
  ScryptParams params_;
};

// Answers the secret of the database at the full path database, or an error
// that fails the open. Called on the thread of the connection that opens the
// database, possibly on several threads at once.
using KeyProvider = std::function<std::expected<Secret, Error>(std::string_view database)>;

// Makes a sealed VFS available under name (orvak::vfs::Register), on top of
// options.inner_vfs, asking provider for keys. Thread-safe.
void Register(std::string_view name, KeyProvider provider, const Options& options = {});

// Rewrites every block of the database at path under next, crash-safely: the
// new file is written beside the old one, synced and renamed over it, so a
// crash leaves either the old or the new database, which is of format
// version 2 also when the old one was of version 1. Refused with BUSY while
// another connection has the database open, and with an error while it has
// a hot journal or a non-empty WAL (open and close it once first). A cold
// journal or empty WAL left beside it is removed. The database gets a new
// file identifier, and so fresh block keys. limit bounds the scrypt cost
// of the database's header and of next, as it does for an open.
Error Rekey(std::string_view path, const Secret& current, const Secret& next,
            const ScryptLimit& limit = {});

// The version of the file format this build writes and reads; it also reads
// databases of version 1, read only (Rekey converts them).
inline constexpr uint32_t kFormatVersion = 2;

}  // namespace orvak::sealvfs

#pragma GCC visibility pop

#endif  // ORVAK_SEALVFS_SEALVFS_H_
