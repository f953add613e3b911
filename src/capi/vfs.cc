// sqlite3_vfs_register, sqlite3_vfs_find and sqlite3_vfs_unregister.
//
// The C API keeps SQLite's list of registered records, the default first;
// each record written in C is also in orvak's registry under its name, as
// the adapter of vfs_c.cc, so the engine reaches it like any orvak VFS. The
// default is the operating-system VFS ("os") until a record is registered
// with makeDflt; connections opened without a VFS name then open on it.
// sqlite3_vfs_find also answers the names of orvak's own VFSes (and "unix",
// SQLite's name for the default of a Unix build, for the operating-system
// VFS) with records of vfs_orvak.cc.
//
// orvak's registry never forgets a name, so an unregistered C VFS stays
// there: its adapter then refuses to open main databases (a new connection,
// or an ATTACH), while the connections that use it go on with their other
// files, as in SQLite.
#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "capi/vfs_internal.h"

namespace orvak::capi {

namespace {

struct registration {
  sqlite3_vfs* vfs;
  CVfsHandle* adapter;  // null for orvak's own records
};

std::mutex& listMtx() {
  static std::mutex mtx;
  return mtx;
}
// Guarded by listMtx: the registered records, the default first when
// defaultSet.
std::vector<registration>& list() {
  static std::vector<registration> l;
  return l;
}
bool defaultSet = false;
// The adapters made so far, by record: registering a record again reuses
// its adapter. Guarded by listMtx.
struct adapted {
  std::shared_ptr<vfs::VFS> vfs;
  CVfsHandle* handle = nullptr;
};
std::map<sqlite3_vfs*, adapted>& adapters() {
  static std::map<sqlite3_vfs*, adapted> m;
  return m;
}

bool IsOsName(const char* name) { return std::strncmp(name, "unix", 4) == 0; }

sqlite3_vfs* FindLocked(const char* name) {
  if (name == nullptr) return defaultSet ? list().front().vfs : nullptr;
  for (const registration& r : list()) {
    if (r.vfs->zName != nullptr && std::strcmp(r.vfs->zName, name) == 0) return r.vfs;
  }
  return nullptr;
}

// Links the records through pNext in SQLite's order, the default first, as
// SQLite does in the records it is given: a program walks them from
// sqlite3_vfs_find(0). The operating-system VFS's record is the first when
// it is the default, else the last.
void Relink() {
  std::vector<sqlite3_vfs*> order;
  sqlite3_vfs* os = OrvakRecord("os");
  if (!defaultSet) order.push_back(os);
  for (const registration& r : list()) {
    if (r.vfs != os) order.push_back(r.vfs);
  }
  if (defaultSet) order.push_back(os);
  for (size_t i = 0; i < order.size(); i++)
    order[i]->pNext = i + 1 < order.size() ? order[i + 1] : nullptr;
}

}  // namespace

const char* VfsNameForOpen(const char* name) {
  std::lock_guard lock(listMtx());
  if (name == nullptr || *name == 0) {
    if (!defaultSet) return nullptr;
    sqlite3_vfs* d = list().front().vfs;
    return d->zName;
  }
  if (FindLocked(name) != nullptr) return name;
  return IsOsName(name) ? nullptr : name;
}

}  // namespace orvak::capi

using orvak::capi::adapters;
using orvak::capi::list;
using orvak::capi::listMtx;

extern "C" {

sqlite3_vfs* sqlite3_vfs_find(const char* zVfsName) {
  {
    std::lock_guard lock(listMtx());
    if (sqlite3_vfs* v = orvak::capi::FindLocked(zVfsName)) return v;
    // An unregistered C VFS stays in orvak's registry, but is gone.
    for (const auto& [record, known] : adapters()) {
      if (zVfsName != nullptr && std::strcmp(record->zName, zVfsName) == 0) return nullptr;
    }
  }
  if (zVfsName == nullptr || orvak::capi::IsOsName(zVfsName)) return orvak::capi::OrvakRecord("os");
  return orvak::capi::OrvakRecord(zVfsName);
}

int sqlite3_vfs_register(sqlite3_vfs* pVfs, int makeDflt) {
  if (pVfs == nullptr || pVfs->zName == nullptr) return SQLITE_MISUSE;
  // orvak's reserved names always mean its operating-system VFS.
  const bool reserved = *pVfs->zName == 0 || std::strcmp(pVfs->zName, "os") == 0;
  if (reserved && !orvak::capi::IsOrvakRecord(pVfs)) return SQLITE_ERROR;
  std::lock_guard lock(listMtx());
  if (reserved) {
    // The operating-system VFS is the default again.
    if (makeDflt) orvak::capi::defaultSet = false;
    orvak::capi::Relink();
    return SQLITE_OK;
  }
  auto& l = list();
  const auto at = std::find_if(l.begin(), l.end(), [&](const auto& r) { return r.vfs == pVfs; });
  if (at != l.end()) {
    if (at == l.begin()) orvak::capi::defaultSet = false;
    l.erase(at);
  }
  orvak::capi::registration r{pVfs, nullptr};
  if (!orvak::capi::IsOrvakRecord(pVfs)) {
    orvak::capi::adapted& known = adapters()[pVfs];
    if (known.vfs == nullptr) known.vfs = orvak::capi::AdaptCVfs(pVfs, &known.handle);
    known.handle->SetRegistered(true);
    // Also again: another record of the same name may have replaced it.
    orvak::vfs::Register(pVfs->zName, known.vfs);
    r.adapter = known.handle;
  }
  if (makeDflt) {
    l.insert(l.begin(), r);
    orvak::capi::defaultSet = true;
  } else {
    l.insert(orvak::capi::defaultSet ? l.begin() + 1 : l.begin(), r);
  }
  orvak::capi::Relink();
  return SQLITE_OK;
}

int sqlite3_vfs_unregister(sqlite3_vfs* pVfs) {
  if (pVfs == nullptr) return SQLITE_MISUSE;
  std::lock_guard lock(listMtx());
  auto& l = list();
  const auto at = std::find_if(l.begin(), l.end(), [&](const auto& r) { return r.vfs == pVfs; });
  if (at == l.end()) return SQLITE_OK;
  if (at == l.begin()) orvak::capi::defaultSet = false;
  if (at->adapter != nullptr) at->adapter->SetRegistered(false);
  l.erase(at);
  pVfs->pNext = nullptr;
  orvak::capi::Relink();
  return SQLITE_OK;
}

}  // extern "C"
