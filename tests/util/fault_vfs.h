// A VFS for tests that fails chosen file operations and simulates power
// loss, layered over any registered VFS through the public VFS contract.
//
//   auto fv = std::make_shared<FaultVFS>(vfs::Find("os"), /*keep_files=*/false);
//   vfs::Register("fault", fv);
//   fv->FailAt(kWrite, 3, vfs::ErrorCode::IOERR_WRITE);  // the 3rd write fails
//   fv->CutPowerAt(kAll, 40);   // the 40th call and everything after fail
//   ... close every connection ...
//   fv->PowerLoss();            // files fall back to what was synced
//
// Durability model. A file's synced image is what its last successful Sync
// left; a file created through this VFS exists after a power loss only once
// it was synced (SQLite syncs the directory on the first sync of a new
// journal or log), and a removal survives only when Delete was asked to sync
// the directory. Files this VFS has not seen are left alone. After a power
// loss a file that survives gets its synced bytes back when it is next
// opened (files of the operating-system VFS open by name only through the
// engine's name handle), and Access answers as if it already had.
//
// keep_files is for VFSes whose files vanish when closed (the block VFS):
// this VFS then keeps each named file's bytes itself when the engine closes
// it, gives them back to the next open of the name, and answers Access and
// Delete from what it keeps, so a database outlives its connection.
//
// Shared memory passes through untouched: its operations are private to
// orvak's VFS layer. kShm instead makes a file offer no shared memory.
#ifndef ORVAK_TESTS_UTIL_FAULT_VFS_H_
#define ORVAK_TESTS_UTIL_FAULT_VFS_H_

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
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
  FaultVFS(std::shared_ptr<vfs::VFS> inner, bool keep_files);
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

  // Every file this VFS has seen falls back to its synced image (or goes
  // away when it never had one); the power is back. Call it with no file of
  // this VFS open.
  void PowerLoss();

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
    bool synced_exists = false;  // whether the file survives a power loss
    Bytes synced;                // and then with these bytes
    bool kept = false;           // keep_files: the file exists while closed
    Bytes bytes;                 // keep_files: its bytes while closed
    int open = 0;                // handles open now
    bool restore = false;        // the next open puts synced back first
  };

  // Counts a call of op and returns the error it fails with, or none.
  Error Hit(FaultOp op);
  // Records name's current bytes (read through file) as its synced image.
  void Synced(const std::string& name, vfs::File& file);
  void Closed(const std::string& name, vfs::File& file);
  static Bytes ReadAll(vfs::File& file);
  std::expected<vfs::Opened, Error> OpenNamed(std::string_view name, const vfs::Filename* fname,
                                              vfs::OpenFlag flags);

  std::shared_ptr<vfs::VFS> inner_;
  const bool keep_files_;
  mutable std::mutex mu_;
  std::map<std::string, node> files_;  // guarded by mu_
  uint32_t ops_ = 0;                   // guarded by mu_, and the rest below
  int64_t at_ = 0;
  vfs::ErrorCode code_ = vfs::ErrorCode::OK;
  bool sticky_ = false;
  bool cut_ = false;      // a power cut is armed
  bool power_off_ = false;
  std::map<uint32_t, int64_t> calls_;
  int64_t counted_ = 0;
  int64_t failures_ = 0;
};

}  // namespace orvak::testing

#endif  // ORVAK_TESTS_UTIL_FAULT_VFS_H_
