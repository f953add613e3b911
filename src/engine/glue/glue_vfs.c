/* VFS records whose methods call the host.
 *
 * SQLite is built with SQLITE_OS_OTHER: it has no file code of its own. The
 * default record is named "os"; a record for any other name is made the first
 * time SQLite looks the name up and host_vfs_find confirms it, and is kept for
 * the life of the instance. All records share one set of methods, and the host
 * tells them apart by the name in the record; it keeps its lookup of that name
 * under a handle in the record's pAppData, which starts out NULL.
 *
 * A file record holds SQLite's pMethods, the handle under which the host
 * keeps the open file, and the file's fixed answers: which calls it answers
 * the same way for its whole life, and its sector size and device
 * characteristics when those are among them. The host writes the handle and
 * the answers on a successful open and reads the handle on every later call;
 * the methods here answer the fixed calls without calling the host.
 *
 * A file that only this handle changes (ORVAK_FIXED_SOLE_HANDLE) has nothing to
 * tell the engine that the engine has not seen go by: its size, and the 16
 * bytes at offset 24 (the change counter and page counts of the database
 * header) that the pager reads before every read transaction to learn of
 * other writers. The record keeps both as the host last reported them and
 * answers those calls from them until something may change them: a write, a
 * truncation or a file control (which may resize the file). Each write
 * transaction ends with file controls, so keeping what writes wrote would
 * save nothing. */
#include <stddef.h>
#include <string.h>

#include "glue.h"

#define VERS_OFFSET 24 /* the bytes the pager reads to learn of other writers */
#define VERS_SIZE 16

/* The file record; the host writes its fields up to deviceCharacteristics,
 * at the offsets of abi.h. */
typedef struct HostFile {
  const sqlite3_io_methods* pMethods;
  unsigned handle;
  unsigned fixed; /* ORVAK_FIXED_* bits */
  int sectorSize;
  int deviceCharacteristics;
  unsigned known;                /* KNOWN_* bits: which of the copies below hold */
  sqlite3_int64 size;            /* KNOWN_SIZE */
  unsigned char vers[VERS_SIZE]; /* KNOWN_VERS: the bytes at VERS_OFFSET */
} HostFile;

_Static_assert(offsetof(HostFile, handle) == ORVAK_FILE_HANDLE &&
                   offsetof(HostFile, fixed) == ORVAK_FILE_FIXED &&
                   offsetof(HostFile, sectorSize) == ORVAK_FILE_SECTOR_SIZE &&
                   offsetof(HostFile, deviceCharacteristics) == ORVAK_FILE_DEVICE,
               "the file record");
_Static_assert(offsetof(sqlite3_vfs, zName) == ORVAK_VFS_NAME &&
                   offsetof(sqlite3_vfs, pAppData) == ORVAK_VFS_APP_DATA,
               "sqlite3_vfs");

#define KNOWN_SIZE 1
#define KNOWN_VERS 2

static unsigned fixedOf(sqlite3_file* f) { return ((HostFile*)f)->fixed; }
static int soleHandle(sqlite3_file* f) { return (fixedOf(f) & ORVAK_FIXED_SOLE_HANDLE) != 0; }

HOST_IMPORT(host_vfs_find) int host_vfs_find(const char* zName);
HOST_IMPORT(host_full_pathname)
int host_full_pathname(sqlite3_vfs*, const char* zRelative, int nFull, char* zFull);
HOST_IMPORT(host_delete) int host_delete(sqlite3_vfs*, const char* zPath, int syncDir);
HOST_IMPORT(host_access) int host_access(sqlite3_vfs*, const char* zPath, int flags, int* pResOut);
HOST_IMPORT(host_open)
int host_open(sqlite3_vfs*, const char* zPath, sqlite3_file*, int flags, int* pOutFlags,
              int* pOutShm);

HOST_IMPORT(host_close) int host_close(sqlite3_file*);
HOST_IMPORT(host_read) int host_read(sqlite3_file*, void* zBuf, int iAmt, sqlite3_int64 iOfst);
HOST_IMPORT(host_write)
int host_write(sqlite3_file*, const void* zBuf, int iAmt, sqlite3_int64 iOfst);
HOST_IMPORT(host_truncate) int host_truncate(sqlite3_file*, sqlite3_int64 nByte);
HOST_IMPORT(host_sync) int host_sync(sqlite3_file*, int flags);
HOST_IMPORT(host_file_size) int host_file_size(sqlite3_file*, sqlite3_int64* pSize);
HOST_IMPORT(host_lock) int host_lock(sqlite3_file*, int eLock);
HOST_IMPORT(host_unlock) int host_unlock(sqlite3_file*, int eLock);
HOST_IMPORT(host_check_reserved_lock) int host_check_reserved_lock(sqlite3_file*, int* pResOut);
HOST_IMPORT(host_file_control) int host_file_control(sqlite3_file*, int op, void* pArg);
HOST_IMPORT(host_sector_size) int host_sector_size(sqlite3_file*);
HOST_IMPORT(host_device_characteristics) int host_device_characteristics(sqlite3_file*);
HOST_IMPORT(host_shm_map)
int host_shm_map(sqlite3_file*, int iRegion, int szRegion, int bExtend, void volatile** pp);
HOST_IMPORT(host_shm_lock) int host_shm_lock(sqlite3_file*, int offset, int n, int flags);
HOST_IMPORT(host_shm_barrier) void host_shm_barrier(sqlite3_file*);
HOST_IMPORT(host_shm_unmap) int host_shm_unmap(sqlite3_file*, int bDelete);

static int fileClose(sqlite3_file* f) { return host_close(f); }
static int fileRead(sqlite3_file* f, void* buf, int n, sqlite3_int64 off) {
  HostFile* h = (HostFile*)f;
  if (off == VERS_OFFSET && n == VERS_SIZE && (h->known & KNOWN_VERS)) {
    memcpy(buf, h->vers, VERS_SIZE);
    return SQLITE_OK;
  }
  int rc = host_read(f, buf, n, off);
  if (rc == SQLITE_OK && soleHandle(f) && off <= VERS_OFFSET &&
      off + n >= VERS_OFFSET + VERS_SIZE) {
    memcpy(h->vers, (const char*)buf + (VERS_OFFSET - off), VERS_SIZE);
    h->known |= KNOWN_VERS;
  }
  return rc;
}
static int fileWrite(sqlite3_file* f, const void* buf, int n, sqlite3_int64 off) {
  ((HostFile*)f)->known = 0;
  return host_write(f, buf, n, off);
}
static int fileTruncate(sqlite3_file* f, sqlite3_int64 size) {
  ((HostFile*)f)->known = 0;
  return host_truncate(f, size);
}
static int fileSync(sqlite3_file* f, int flags) { return host_sync(f, flags); }
static int fileSize(sqlite3_file* f, sqlite3_int64* size) {
  HostFile* h = (HostFile*)f;
  if (h->known & KNOWN_SIZE) {
    *size = h->size;
    return SQLITE_OK;
  }
  int rc = host_file_size(f, size);
  if (rc == SQLITE_OK && soleHandle(f)) {
    h->size = *size;
    h->known |= KNOWN_SIZE;
  }
  return rc;
}
static int fileLock(sqlite3_file* f, int level) {
  return fixedOf(f) & ORVAK_FIXED_NO_LOCKING ? SQLITE_OK : host_lock(f, level);
}
static int fileUnlock(sqlite3_file* f, int level) {
  return fixedOf(f) & ORVAK_FIXED_NO_LOCKING ? SQLITE_OK : host_unlock(f, level);
}
static int fileCheckReservedLock(sqlite3_file* f, int* out) {
  if (fixedOf(f) & ORVAK_FIXED_NO_LOCKING) {
    *out = 0;
    return SQLITE_OK;
  }
  return host_check_reserved_lock(f, out);
}
static int fileControl(sqlite3_file* f, int op, void* arg) {
  ((HostFile*)f)->known = 0;
  return host_file_control(f, op, arg);
}
static int fileSectorSize(sqlite3_file* f) {
  return fixedOf(f) & ORVAK_FIXED_GEOMETRY ? ((HostFile*)f)->sectorSize : host_sector_size(f);
}
static int fileDeviceCharacteristics(sqlite3_file* f) {
  return fixedOf(f) & ORVAK_FIXED_GEOMETRY ? ((HostFile*)f)->deviceCharacteristics
                                           : host_device_characteristics(f);
}
static int fileShmMap(sqlite3_file* f, int region, int size, int extend, void volatile** pp) {
  return host_shm_map(f, region, size, extend, pp);
}
static int fileShmLock(sqlite3_file* f, int offset, int n, int flags) {
  return host_shm_lock(f, offset, n, flags);
}
static void fileShmBarrier(sqlite3_file* f) { host_shm_barrier(f); }
static int fileShmUnmap(sqlite3_file* f, int del) { return host_shm_unmap(f, del); }

/* Files without shared memory get version 1, so SQLite never asks them for it
 * and falls back to exclusive locking for WAL. */
#define FILE_METHODS                                                                      \
  .xClose = fileClose, .xRead = fileRead, .xWrite = fileWrite, .xTruncate = fileTruncate, \
  .xSync = fileSync, .xFileSize = fileSize, .xLock = fileLock, .xUnlock = fileUnlock,     \
  .xCheckReservedLock = fileCheckReservedLock, .xFileControl = fileControl,               \
  .xSectorSize = fileSectorSize, .xDeviceCharacteristics = fileDeviceCharacteristics

static const sqlite3_io_methods plainMethods = {.iVersion = 1, FILE_METHODS};

static const sqlite3_io_methods shmMethods = {.iVersion = 2,
                                              FILE_METHODS,
                                              .xShmMap = fileShmMap,
                                              .xShmLock = fileShmLock,
                                              .xShmBarrier = fileShmBarrier,
                                              .xShmUnmap = fileShmUnmap};

static int vfsOpen(sqlite3_vfs* vfs, const char* path, sqlite3_file* file, int flags,
                   int* outFlags) {
  int shm = 0;
  HostFile* f = (HostFile*)file;
  memset(f, 0, sizeof *f);
  int rc = host_open(vfs, path, file, flags, outFlags, &shm);
  if (rc == SQLITE_OK) f->pMethods = shm ? &shmMethods : &plainMethods;
  return rc;
}
static int vfsDelete(sqlite3_vfs* vfs, const char* path, int syncDir) {
  return host_delete(vfs, path, syncDir);
}
static int vfsAccess(sqlite3_vfs* vfs, const char* path, int flags, int* out) {
  return host_access(vfs, path, flags, out);
}
static int vfsFullPathname(sqlite3_vfs* vfs, const char* rel, int n, char* full) {
  return host_full_pathname(vfs, rel, n, full);
}
static int vfsRandomness(sqlite3_vfs* vfs, int n, char* out) {
  return host_randomness(vfs, n, out);
}
static int vfsSleep(sqlite3_vfs* vfs, int us) { return host_sleep(vfs, us); }
static int vfsCurrentTimeInt64(sqlite3_vfs* vfs, sqlite3_int64* out) {
  return host_current_time_64(vfs, out);
}
static int vfsCurrentTime(sqlite3_vfs* vfs, double* out) {
  sqlite3_int64 ms = 0;
  int rc = host_current_time_64(vfs, &ms);
  *out = ms / 86400000.0;
  return rc;
}
static int vfsGetLastError(sqlite3_vfs* vfs, int n, char* out) {
  (void)vfs;
  if (n > 0) out[0] = 0;
  return 0;
}

static sqlite3_vfs osVfs = {
    .iVersion = 2,
    .szOsFile = sizeof(HostFile),
    /* The engine refuses a database whose journal name would pass this
     * length, and a super-journal's name adds 12 bytes to the database's, so
     * every file name the host reads back (at most 1023 bytes) fits. */
    .mxPathname = 1000,
    .zName = "os",
    .xOpen = vfsOpen,
    .xDelete = vfsDelete,
    .xAccess = vfsAccess,
    .xFullPathname = vfsFullPathname,
    .xRandomness = vfsRandomness,
    .xSleep = vfsSleep,
    .xCurrentTime = vfsCurrentTime,
    .xGetLastError = vfsGetLastError,
    .xCurrentTimeInt64 = vfsCurrentTimeInt64,
};

/* Runs the busy handler that the engine hands a file with
 * SQLITE_FCNTL_BUSYHANDLER: the pager passes its xBusyHandler and that
 * handler's argument as two consecutive pointers, which the host reads and
 * passes back here whenever the file waits for a lock. */
HOST_EXPORT(sqlite3_invoke_busy_handler_host)
int sqlite3_invoke_busy_handler_host(int (*xBusy)(void*), void* pArg) {
  return xBusy != NULL ? xBusy(pArg) : 0;
}

int sqlite3_os_init(void) { return sqlite3_vfs_register(&osVfs, 1); }
int sqlite3_os_end(void) { return SQLITE_OK; }

/* Whether the pager may skip looking for a hot journal and a WAL file of the
 * database open in f (see sqlite3.c.patch). */
int sqlite3_file_has_no_leftovers_host(sqlite3_file* f) {
  return (f->pMethods == &plainMethods || f->pMethods == &shmMethods) &&
         (fixedOf(f) & ORVAK_FIXED_NO_LEFTOVERS) != 0;
}

/* Replaces the amalgamation's lookup: records already made are found as
 * before; an unknown name gets a record only when the host knows it. */
sqlite3_vfs* sqlite3_vfs_find(const char* zVfs) {
  sqlite3_vfs* vfs = sqlite3_vfs_find_registered(zVfs);
  if (vfs != NULL || zVfs == NULL || !host_vfs_find(zVfs)) return vfs;
  size_t n = strlen(zVfs) + 1;
  vfs = sqlite3_malloc64(sizeof *vfs + n);
  if (vfs == NULL) return NULL;
  *vfs = osVfs;
  vfs->pAppData = NULL; /* the host's lookup of the name; this is a new name */
  vfs->zName = memcpy((char*)(vfs + 1), zVfs, n);
  if (sqlite3_vfs_register(vfs, 0) != SQLITE_OK) {
    sqlite3_free(vfs);
    return NULL;
  }
  return vfs;
}
