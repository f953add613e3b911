// sharedHint: two counters in memory that the processes of one user share
// for a database, beside its WAL index (sealvfs.cc): one counts writes of
// R, one writes of W and of a WAL's G. A connection that saw the counters
// unchanged since it last read the slots need not read them again, which
// in WAL mode it would before every read (another process may checkpoint,
// or begin the WAL anew, at any time). Only a hint: who changes a slot
// counts afterwards, and a reader that sees a count it has not seen reads
// the slot.
#ifndef ORVAK_SRC_SEALVFS_HINT_H_
#define ORVAK_SRC_SEALVFS_HINT_H_

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "orvak/error.h"

namespace orvak::sealvfs::internal {

class sharedHint {
 public:
  // The hint in the file at path, made when missing; null when it cannot be
  // mapped.
  static std::shared_ptr<sharedHint> Open(const std::string& path);
  ~sharedHint();
  sharedHint(const sharedHint&) = delete;
  sharedHint& operator=(const sharedHint&) = delete;

  uint64_t Root() const;
  void CountRoot();
  uint64_t Wal() const;
  void CountWal();

 private:
  explicit sharedHint(uint64_t* counters) : counters_(counters) {}
  uint64_t* const counters_;  // two, in a shared mapping of one page
};

// The WAL index of a sealed database is each user's own, so users must not
// share a database in WAL mode. Every open main database holds a read lock
// on the byte of its user (kUserLocks + uid of the database file fd):
// MarkUser takes it, OtherUser tells whether another user's is held.
inline constexpr int64_t kUserLocks = 0x40000400;
Error MarkUser(int fd);
std::expected<bool, Error> OtherUser(int fd);

}  // namespace orvak::sealvfs::internal

#endif  // ORVAK_SRC_SEALVFS_HINT_H_
