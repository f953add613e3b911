// The process-wide map from VFS names to VFS objects.
//
// Lookups far outnumber registrations (every open, delete, access and full
// path name of every connection looks its VFS up by name), so the map sits
// behind a reader-writer lock. The reserved names bypass it entirely: they
// always mean the operating-system VFS, which its own layer installs and
// which never enters the map.
#include "vfs/registry.h"

#include <atomic>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "orvak/vfs/vfs.h"

namespace orvak::vfs {
namespace {

bool Reserved(std::string_view name) { return name.empty() || name == "os"; }

// Both are made on first use, so nothing runs before main.
std::shared_mutex& vfsRegistryMtx() {
  static std::shared_mutex mtx;
  return mtx;
}
// Guarded by vfsRegistryMtx. Entries are never removed.
std::map<std::string, std::shared_ptr<VFS>, std::less<>>& vfsRegistry() {
  static std::map<std::string, std::shared_ptr<VFS>, std::less<>> registry;
  return registry;
}

// Counts registrations, so that lookups cached by the bridge can tell that
// a name may now lead elsewhere.
std::atomic<uint64_t> registryVersion{0};

// Set once and never freed, so that a lookup reads it without a lock.
std::atomic<const std::shared_ptr<VFS>*> osVFS{nullptr};

}  // namespace

namespace internal {
uint64_t RegistryVersion() { return registryVersion.load(std::memory_order_acquire); }

void InstallOS(std::shared_ptr<VFS> os) {
  auto* slot = new std::shared_ptr<VFS>(std::move(os));
  const std::shared_ptr<VFS>* empty = nullptr;
  if (!osVFS.compare_exchange_strong(empty, slot, std::memory_order_acq_rel)) delete slot;
}
}  // namespace internal

void Register(std::string_view name, std::shared_ptr<VFS> vfs) {
  if (Reserved(name)) return;
  std::unique_lock lock(vfsRegistryMtx());
  vfsRegistry().insert_or_assign(std::string(name), std::move(vfs));
  registryVersion.fetch_add(1, std::memory_order_release);
}

std::shared_ptr<VFS> Find(std::string_view name) {
  if (Reserved(name)) {
    const std::shared_ptr<VFS>* os = osVFS.load(std::memory_order_acquire);
    return os ? *os : nullptr;
  }
  std::shared_lock lock(vfsRegistryMtx());
  const auto& registry = vfsRegistry();
  auto it = registry.find(name);
  return it == registry.end() ? nullptr : it->second;
}

std::vector<std::string> Names() {
  std::shared_lock lock(vfsRegistryMtx());
  std::vector<std::string> names;
  for (const auto& entry : vfsRegistry()) names.push_back(entry.first);
  return names;  // the map keeps them sorted
}

}  // namespace orvak::vfs
