// A VFS for tests that fails chosen file operations and simulates power
// loss, layered over any registered VFS through the public VFS contract.
//
//   auto fv = std::make_shared<FaultVFS>(vfs::Find("os"), /*keep_files=*/false, /*seed=*/7);
//   vfs::Register("fault", fv);
//   fv->FailAt(kWrite, 3, vfs::ErrorCode::IOERR_WRITE);  // the 3rd write fails
//   fv->CutPowerAt(kAll, 40);   // the 40th call and everything after fail
//   ... close every connection ...
//   fv->PowerLoss();            // unsynced changes survive, or not, at random
//
// Sealed files sit on it when it is their sealed VFS's inner one
// (sealvfs::Options::inner_vfs = "fault"): the faults and the power loss
// then strike the sealed records, size slots and headers on disk.
//
// Durability model, after SQLite's own crash tests. This VFS keeps a copy of
// every named file as the writes through it left it, and of the file as its
// last successful Sync left it (the durable image). A power loss treats each
// sector (the wrapped file's SectorSize) written or truncated since the last
// sync on its own: it keeps its new content, falls back to its old content,
// or becomes garbage, and the file's length is the old or the new one; each
// choice comes from the seeded generator. So a write that the engine made
// durable too late, or never synced, can survive out of order with others.
// Files have the same fate: a file made through this VFS and never synced
// may vanish or survive in part; a removal without a directory sync may be
// undone (the file then comes back as last synced); a file removed and made
// again before a sync comes back as one or the other. Files this VFS has not
// seen before are taken as durable as they are. After a power loss a file
// gets its new bytes when it is next opened (files of the operating-system
// VFS open by name only through the engine's name handle), and Access
// answers as if it already had.
//
// Every change to a file must go through this VFS: its copies are checked
// against the wrapped file when a handle closes, and a difference (or a
// failed read there) fails the close.
//
// Files promise nothing that power loss could break: the device
// characteristics of atomic or ordered writes and of powersafe overwrite are
// withheld from the engine, so that it syncs and pads as on a plain disk.
//
// keep_files is for VFSes whose files vanish when closed (the block VFS):
// this VFS then gives its copy of a named file to the next open of the name,
// and answers Access and Delete from its copies, so a database outlives its
// connection.
//
// Shared memory passes through untouched: its operations are private to
// orvak's VFS layer. kShm instead makes a file offer no shared memory.
#ifndef ORVAK_TESTS_UTIL_FAULT_VFS_H_
#define ORVAK_TESTS_UTIL_FAULT_VFS_H_

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "orvak/vfs/vfs.h"

namespace orvak::testing {

// Kinds of operation, as bits so that a fault can count several kinds.
enum FaultOp : uint32_t {
  kOpen = 1 << 0,
  kDelete = 1 << 1,
  kAccess = 1 << 2,
  kRead = 1 << 3,
  kWrite = 1 << 4,
  kSync = 1 << 5,
  kTruncate = 1 << 6,
  kLock = 1 << 7,  // Lock, Unlock and CheckReservedLock
  kSize = 1 << 8,
  kShm = 1 << 9,  // an open of a file that has shared memory
  kAll = (1 << 10) - 1,
};

// The code a failure of op reports by default (IOERR_READ for kRead, ...).
vfs::ErrorCode DefaultFaultCode(FaultOp op);

class FaultVFS final : public vfs::VFS, public vfs::VFSFilename {
 public:
  // seed starts the generator that decides the fate of unsynced changes.
  FaultVFS(std::shared_ptr<vfs::VFS> inner, bool keep_files, uint64_t seed = 1);
  ~FaultVFS() override;

  // Counting calls of the kinds in ops from now on, the nth (1-based) fails
  // with code, and with sticky every later one too. A code of OK reports
  // each kind's default code. Replaces an earlier fault and any power cut.
  void FailAt(uint32_t ops, int64_t n, vfs::ErrorCode code, bool sticky = false);
  // Counting calls of the kinds in ops from now on, the power goes at the
  // nth: it and every later operation but Close fail with IOERR and change
  // nothing.
  void CutPowerAt(uint32_t ops, int64_t n);
  // No more faults; the power is back. Counters restart.
  void Disarm();

  // Calls of the kinds in ops since the last FailAt, CutPowerAt or Disarm.
  int64_t Calls(uint32_t ops) const;
  // Calls that were failed since then.
  int64_t Failures() const;
  // The names of every file this VFS has seen, in order.
  std::vector<std::string> Names() const;

  // Every file this VFS has seen loses what was not durable, as the head
  // comment says; the power is back. Call it with no file of this VFS open.
  // Returns how many sectors took each fate: kept new, fell back, garbage.
  struct Fates {
    int64_t kept = 0, old = 0, garbage = 0;
  };
  Fates PowerLoss();

  std::expected<vfs::Opened, Error> Open(std::string_view name, vfs::OpenFlag flags) override;
  std::expected<vfs::Opened, Error> OpenFilename(const vfs::Filename& name,
                                                 vfs::OpenFlag flags) override;
  Error Delete(std::string_view name, bool sync_dir) override;
  vfs::Result<bool> Access(std::string_view name, vfs::AccessFlag flag) override;
  vfs::Result<std::string> FullPathname(std::string_view name) override;

 private:
  friend class faultFile;
  using Bytes = std::vector<uint8_t>;
  struct node {
    bool exists = false;      // the file exists now
    Bytes current;            // and has these bytes
    bool durable = false;     // a copy of the file survives a power loss for sure
    Bytes synced;             // and has these bytes
    bool same_file = false;   // current is synced plus writes, not a file made anew
    std::set<int64_t> dirty;  // sectors written or truncated since the last sync
    int sector = 0;           // the wrapped file's sector size, once opened
    int open = 0;             // handles open now
    bool restore = false;     // the next open puts current back first
  };

  // Counts a call of op and returns the error it fails with, or none.
  Error Hit(FaultOp op);
  // Keep the copies in step with a successful operation on name.
  void Wrote(const std::string& name, std::span<const uint8_t> buf, int64_t offset);
  void Truncated(const std::string& name, int64_t size);
  void Synced(const std::string& name);
  Error Closed(const std::string& name, vfs::File& file);
  static std::expected<Bytes, Error> ReadAll(vfs::File& file);
  std::expected<vfs::Opened, Error> OpenNamed(std::string_view name, const vfs::Filename* fname,
                                              vfs::OpenFlag flags);
  // What n is after a power loss (nullopt: gone), drawn from rng_.
  std::optional<Bytes> Survivor(const node& n, Fates& fates);
  Bytes Mixed(const Bytes& old, const Bytes& now, const std::set<int64_t>* dirty, int sector,
              Fates& fates);

  std::shared_ptr<vfs::VFS> inner_;
  const bool keep_files_;
  mutable std::mutex mu_;
  std::map<std::string, node> files_;  // guarded by mu_, and the rest below
  std::mt19937_64 rng_;
  uint32_t ops_ = 0;
  int64_t at_ = 0;
  vfs::ErrorCode code_ = vfs::ErrorCode::OK;
  bool sticky_ = false;
  bool cut_ = false;  // a power cut is armed
  bool power_off_ = false;
  std::map<uint32_t, int64_t> calls_;
  int64_t counted_ = 0;
  int64_t failures_ = 0;
};

}  // namespace orvak::testing

#endif  // ORVAK_TESTS_UTIL_FAULT_VFS_H_
