// Online backup from one orvak connection's database into another's.
//
// Every connection has its own engine, so SQLite's backup cannot pair two of
// them directly. A Backup therefore gives the destination's engine a source
// of its own and runs SQLite's backup there, step by step:
//   - when the source database is a file that its VFS can open again by name
//     (the operating-system VFS, or any VFS whose Access finds the file), the
//     destination's engine opens that file itself. Each step reads the
//     source's committed state under the source's locks, and a change
//     committed by any connection between steps makes SQLite restart the
//     copy, so the result is the source as committed at the last step;
//   - otherwise (":memory:", temporary databases, the block VFS, whose files
//     have no names) the source is serialized once at Start, and the copy is
//     that snapshot.
//
//   auto b = orvak::Backup::Start(dest, "main", src, "main");
//   if (!b) return b.error();
//   while (true) {
//     auto done = (*b)->Step(64);
//     if (!done) return done.error();
//     report((*b)->Remaining(), (*b)->PageCount());
//     if (*done) break;
//   }
//   ORVAK_RETURN_IF_ERROR((*b)->Finish());
//
// While a Backup is open its destination connection may be used only for
// reading other databases; it must be finished or destroyed before either
// connection closes (destroying the destination's Conn finishes it, and its
// calls then return MISUSE). Used by the thread that is using the
// destination connection, which must also be using the source's while Start
// runs; see Conn's thread rules (a call refused there is MISUSE, and the
// destructor waits).
#ifndef ORVAK_BACKUP_H_
#define ORVAK_BACKUP_H_

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string_view>

#include "orvak/error.h"

// What follows is orvak's API: exported from a shared liborvak, whose
// own code is otherwise hidden.
#pragma GCC visibility push(default)

namespace orvak {

class Conn;

class Backup {
 public:
  // Prepares the copy of database src_schema of src into dest_schema of
  // dest; no page is copied yet. The destination's previous content is
  // replaced when the copy completes.
  static std::expected<std::unique_ptr<Backup>, Error> Start(Conn& dest,
                                                             std::string_view dest_schema,
                                                             Conn& src,
                                                             std::string_view src_schema);
  // Finishes quietly when Finish was not called.
  ~Backup();
  Backup(const Backup&) = delete;
  Backup& operator=(const Backup&) = delete;

  // Copies up to pages pages (all that remain for a negative count): true
  // once the whole database is copied. BUSY and LOCKED (the source or the
  // destination is locked) leave the backup usable for another try.
  std::expected<bool, Error> Step(int pages);
  // Pages still to copy and pages in all, as of the last Step.
  int Remaining() const;
  int PageCount() const;
  // Ends the backup and releases its source; the error of a failed step is
  // reported here as well. Finishing again does nothing.
  Error Finish();

 private:
  struct State;
  explicit Backup(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

// The whole copy in one call: Start, then Step with pages_per_step until
// done, calling progress(remaining, total) after every step, then Finish.
Error BackupDatabase(Conn& dest, Conn& src, int pages_per_step = 256,
                     const std::function<void(int remaining, int total)>& progress = {},
                     std::string_view dest_schema = "main", std::string_view src_schema = "main");

}  // namespace orvak

#pragma GCC visibility pop

#endif  // ORVAK_BACKUP_H_
