// The engine's VFS, file and shared-memory callbacks, each forwarded to the
// bridge function of the same role with the calling instance's Wrapper.
#include "engine/wrap.h"
#include "vfs/bridge.h"

namespace bridge = orvak::vfs::internal;
using orvak::internal::AtEdge;
using orvak::internal::WrapperOf;
using Env = Z_env_instance_t;

extern "C" {

u32 Z_envZ_host_vfs_find(Env* e, u32 name) {
  return AtEdge([&] { return bridge::vfsFind(WrapperOf(e), name); });
}
// The engine passes its 32-bit arguments as u32. Those the bridge treats as signed, here the
// buffer size n, are cast back, so the word 0xffffffff arrives as -1 and not as a huge length.
u32 Z_envZ_host_full_pathname(Env* e, u32 vfs, u32 rel, u32 n, u32 full) {
  return AtEdge(
      [&] { return bridge::vfsFullPathname(WrapperOf(e), vfs, rel, static_cast<s32>(n), full); });
}
u32 Z_envZ_host_delete(Env* e, u32 vfs, u32 path, u32 sync_dir) {
  return AtEdge(
      [&] { return bridge::vfsDelete(WrapperOf(e), vfs, path, static_cast<s32>(sync_dir)); });
}
u32 Z_envZ_host_access(Env* e, u32 vfs, u32 path, u32 flags, u32 res) {
  return AtEdge([&] { return bridge::vfsAccess(WrapperOf(e), vfs, path, flags, res); });
}
u32 Z_envZ_host_open(Env* e, u32 vfs, u32 path, u32 file, u32 flags, u32 out_flags, u32 out_vfs) {
  return AtEdge(
      [&] { return bridge::vfsOpen(WrapperOf(e), vfs, path, file, flags, out_flags, out_vfs); });
}
u32 Z_envZ_host_close(Env* e, u32 file) {
  return AtEdge([&] { return bridge::vfsClose(WrapperOf(e), file); });
}
// Addresses stay unsigned offsets into the engine's memory; the byte count and the 64-bit file
// offset become signed again, which is how vfsRead takes them.
u32 Z_envZ_host_read(Env* e, u32 file, u32 buf, u32 n, u64 off) {
  return AtEdge([&] {
    return bridge::vfsRead(WrapperOf(e), file, buf, static_cast<s32>(n), static_cast<s64>(off));
  });
}
u32 Z_envZ_host_write(Env* e, u32 file, u32 buf, u32 n, u64 off) {
  return AtEdge([&] {
    return bridge::vfsWrite(WrapperOf(e), file, buf, static_cast<s32>(n), static_cast<s64>(off));
  });
}
u32 Z_envZ_host_truncate(Env* e, u32 file, u64 size) {
  return AtEdge([&] { return bridge::vfsTruncate(WrapperOf(e), file, static_cast<s64>(size)); });
}
u32 Z_envZ_host_sync(Env* e, u32 file, u32 flags) {
  return AtEdge([&] { return bridge::vfsSync(WrapperOf(e), file, flags); });
}
u32 Z_envZ_host_file_size(Env* e, u32 file, u32 size) {
  return AtEdge([&] { return bridge::vfsFileSize(WrapperOf(e), file, size); });
}
u32 Z_envZ_host_lock(Env* e, u32 file, u32 level) {
  return AtEdge([&] { return bridge::vfsLock(WrapperOf(e), file, level); });
}
u32 Z_envZ_host_unlock(Env* e, u32 file, u32 level) {
  return AtEdge([&] { return bridge::vfsUnlock(WrapperOf(e), file, level); });
}
u32 Z_envZ_host_check_reserved_lock(Env* e, u32 file, u32 res) {
  return AtEdge([&] { return bridge::vfsCheckReservedLock(WrapperOf(e), file, res); });
}
u32 Z_envZ_host_file_control(Env* e, u32 file, u32 op, u32 arg) {
  return AtEdge([&] { return bridge::vfsFileControl(WrapperOf(e), file, op, arg); });
}
// The result is a size in bytes and not a result code, so a failure cannot be told to the engine
// here: a file that throws gives 4096.
u32 Z_envZ_host_sector_size(Env* e, u32 file) {
  return AtEdge([&] { return bridge::vfsSectorSize(WrapperOf(e), file); });
}
u32 Z_envZ_host_device_characteristics(Env* e, u32 file) {
  return AtEdge([&] { return bridge::vfsDeviceCharacteristics(WrapperOf(e), file); });
}
// pp is the address of the engine's word that receives the region's address; region, size and
// extend are signed numbers in the bridge.
u32 Z_envZ_host_shm_map(Env* e, u32 file, u32 region, u32 size, u32 extend, u32 pp) {
  return AtEdge([&] {
    return bridge::vfsShmMap(WrapperOf(e), file, static_cast<s32>(region), static_cast<s32>(size),
                             static_cast<s32>(extend), pp);
  });
}
u32 Z_envZ_host_shm_lock(Env* e, u32 file, u32 offset, u32 n, u32 flags) {
  return AtEdge([&] {
    return bridge::vfsShmLock(WrapperOf(e), file, static_cast<s32>(offset), static_cast<s32>(n),
                              flags);
  });
}
// There is no result to return, so an exception from the file's barrier reaches neither the engine
// nor the system error slot.
void Z_envZ_host_shm_barrier(Env* e, u32 file) {
  AtEdge([&] { bridge::vfsShmBarrier(WrapperOf(e), file); });
}
u32 Z_envZ_host_shm_unmap(Env* e, u32 file, u32 del) {
  return AtEdge([&] { return bridge::vfsShmUnmap(WrapperOf(e), file, static_cast<s32>(del)); });
}

}  // extern "C"
