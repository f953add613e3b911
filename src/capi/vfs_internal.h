// What the C API's VFS files share: C VFSes as orvak VFSes (vfs_c.cc), orvak
// VFSes as sqlite3_vfs records (vfs_orvak.cc), and the list that
// sqlite3_vfs_register keeps (vfs.cc).
#ifndef ORVAK_SRC_CAPI_VFS_INTERNAL_H_
#define ORVAK_SRC_CAPI_VFS_INTERNAL_H_

#include <memory>
#include <string_view>

#include "capi/capi.h"
#include "engine/wrap.h"
#include "orvak/vfs/vfs.h"

namespace orvak::capi {

using internal::Wrapper;

// The engine whose VFS call is running C code on this thread, or null: a
// file of an orvak VFS opened or mapped from that C code (a shim over "os")
// sees the engine's file name and maps its shared memory into that engine.
Wrapper* CurrentEngine();

// Makes w the current engine for its lifetime.
class EngineScope {
 public:
  explicit EngineScope(Wrapper* w);
  ~EngineScope();
  EngineScope(const EngineScope&) = delete;
  EngineScope& operator=(const EngineScope&) = delete;

 private:
  Wrapper* saved_;
};

// The record of orvak's VFS named name ("os" for the operating-system VFS),
// made once and never freed; null when orvak has no VFS of that name.
sqlite3_vfs* OrvakRecord(std::string_view name);
// Whether vfs is such a record.
bool IsOrvakRecord(const sqlite3_vfs* vfs);

// A C VFS as an orvak VFS. Unregistered, it opens no new main database.
class CVfsHandle {
 public:
  virtual ~CVfsHandle() = default;
  virtual void SetRegistered(bool on) = 0;
};
std::shared_ptr<vfs::VFS> AdaptCVfs(sqlite3_vfs* vfs, CVfsHandle** handle);

// The result code of a VFS error, as the bridge gives it to the engine,
// with def for an error without one.
int VfsCode(const Error& err, int def);

}  // namespace orvak::capi

#endif  // ORVAK_SRC_CAPI_VFS_INTERNAL_H_
