// VFSes written in C on orvak's VFS framework: the classic shim over
// sqlite3_vfs_find(0) (orvak's "os"), counting the calls that reach it, in
// rollback and WAL modes with two connections (shared memory through both
// adapters, passed through without a copy); a C VFS of its own in memory,
// whose shared memory is the C code's heap (copied at locks and barriers);
// registration, the default, and unregistration.
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "orvak/sqlite3.h"
#include "util/temp_dir.h"

namespace {

using orvak::testing::TempDir;

// --- The shim: SQLite's pattern, in C style. ---------------------------------

struct ShimCounts {
  std::atomic<int> open{0}, read{0}, write{0}, sync{0}, lock{0}, unlock{0}, fcntl{0}, shm_map{0},
      shm_lock{0}, shm_barrier{0}, shm_unmap{0}, access{0}, del{0}, full{0};
  std::string tag;  // the "tag" URI parameter of the last main database
};
ShimCounts counts;
sqlite3_vfs* orig = nullptr;
sqlite3_vfs shim;

struct ShimFile {
  sqlite3_file base;
  sqlite3_file* real;  // orig's file, right after this struct
};

sqlite3_file* Real(sqlite3_file* f) { return reinterpret_cast<ShimFile*>(f)->real; }

int ShimClose(sqlite3_file* f) { return Real(f)->pMethods->xClose(Real(f)); }
int ShimRead(sqlite3_file* f, void* b, int n, sqlite3_int64 o) {
  counts.read++;
  return Real(f)->pMethods->xRead(Real(f), b, n, o);
}
int ShimWrite(sqlite3_file* f, const void* b, int n, sqlite3_int64 o) {
  counts.write++;
  return Real(f)->pMethods->xWrite(Real(f), b, n, o);
}
int ShimTruncate(sqlite3_file* f, sqlite3_int64 n) {
  return Real(f)->pMethods->xTruncate(Real(f), n);
}
int ShimSync(sqlite3_file* f, int flags) {
  counts.sync++;
  return Real(f)->pMethods->xSync(Real(f), flags);
}
int ShimFileSize(sqlite3_file* f, sqlite3_int64* n) {
  return Real(f)->pMethods->xFileSize(Real(f), n);
}
int ShimLock(sqlite3_file* f, int l) {
  counts.lock++;
  return Real(f)->pMethods->xLock(Real(f), l);
}
int ShimUnlock(sqlite3_file* f, int l) {
  counts.unlock++;
  return Real(f)->pMethods->xUnlock(Real(f), l);
}
int ShimCheckReserved(sqlite3_file* f, int* out) {
  return Real(f)->pMethods->xCheckReservedLock(Real(f), out);
}
// Answers "PRAGMA shim_reads" itself, passes every other request on.
int ShimFileControl(sqlite3_file* f, int op, void* arg) {
  counts.fcntl++;
  if (op == SQLITE_FCNTL_PRAGMA) {
    char** a = static_cast<char**>(arg);
    if (sqlite3_stricmp(a[1], "shim_reads") == 0) {
      a[0] = sqlite3_mprintf("%d", counts.read.load());
      return SQLITE_OK;
    }
  }
  return Real(f)->pMethods->xFileControl(Real(f), op, arg);
}
int ShimSectorSize(sqlite3_file* f) { return Real(f)->pMethods->xSectorSize(Real(f)); }
int ShimDevice(sqlite3_file* f) { return Real(f)->pMethods->xDeviceCharacteristics(Real(f)); }
int ShimShmMap(sqlite3_file* f, int i, int sz, int extend, void volatile** pp) {
  counts.shm_map++;
  return Real(f)->pMethods->xShmMap(Real(f), i, sz, extend, pp);
}
int ShimShmLock(sqlite3_file* f, int ofst, int n, int flags) {
  counts.shm_lock++;
  return Real(f)->pMethods->xShmLock(Real(f), ofst, n, flags);
}
void ShimShmBarrier(sqlite3_file* f) {
  counts.shm_barrier++;
  Real(f)->pMethods->xShmBarrier(Real(f));
}
int ShimShmUnmap(sqlite3_file* f, int del) {
  counts.shm_unmap++;
  return Real(f)->pMethods->xShmUnmap(Real(f), del);
}
int ShimFetch(sqlite3_file* f, sqlite3_int64 o, int n, void** pp) {
  return Real(f)->pMethods->xFetch(Real(f), o, n, pp);
}
int ShimUnfetch(sqlite3_file* f, sqlite3_int64 o, void* p) {
  return Real(f)->pMethods->xUnfetch(Real(f), o, p);
}

const sqlite3_io_methods kShimIo = {3,
                                    ShimClose,
                                    ShimRead,
                                    ShimWrite,
                                    ShimTruncate,
                                    ShimSync,
                                    ShimFileSize,
                                    ShimLock,
                                    ShimUnlock,
                                    ShimCheckReserved,
                                    ShimFileControl,
                                    ShimSectorSize,
                                    ShimDevice,
                                    ShimShmMap,
                                    ShimShmLock,
                                    ShimShmBarrier,
                                    ShimShmUnmap,
                                    ShimFetch,
                                    ShimUnfetch};
// The same for a file without shared memory: the shim offers no more than
// the file it wraps.
const sqlite3_io_methods kShimIoNoShm = [] {
  sqlite3_io_methods m = kShimIo;
  m.xShmMap = nullptr;
  m.xShmLock = nullptr;
  m.xShmBarrier = nullptr;
  m.xShmUnmap = nullptr;
  return m;
}();

int ShimOpen(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out) {
  counts.open++;
  auto* p = reinterpret_cast<ShimFile*>(f);
  p->real = reinterpret_cast<sqlite3_file*>(p + 1);
  if ((flags & SQLITE_OPEN_MAIN_DB) != 0) {
    const char* tag = sqlite3_uri_parameter(name, "tag");
    counts.tag = tag != nullptr ? tag : "";
  }
  const int rc = orig->xOpen(orig, name, p->real, flags, out);
  if (p->real->pMethods != nullptr)
    f->pMethods = p->real->pMethods->xShmMap != nullptr ? &kShimIo : &kShimIoNoShm;
  return rc;
}
int ShimDelete(sqlite3_vfs*, const char* name, int sync_dir) {
  counts.del++;
  return orig->xDelete(orig, name, sync_dir);
}
int ShimAccess(sqlite3_vfs*, const char* name, int flags, int* out) {
  counts.access++;
  return orig->xAccess(orig, name, flags, out);
}
int ShimFullPathname(sqlite3_vfs*, const char* name, int n, char* out) {
  counts.full++;
  return orig->xFullPathname(orig, name, n, out);
}

void RegisterShim() {
  static std::once_flag once;
  std::call_once(once, [] {
    orig = sqlite3_vfs_find(nullptr);
    shim = *orig;
    shim.zName = "counting-shim";
    shim.pAppData = orig;
    shim.szOsFile = static_cast<int>(sizeof(ShimFile)) + orig->szOsFile;
    shim.xOpen = ShimOpen;
    shim.xDelete = ShimDelete;
    shim.xAccess = ShimAccess;
    shim.xFullPathname = ShimFullPathname;
    ASSERT_EQ(sqlite3_vfs_register(&shim, 0), SQLITE_OK);
  });
}

void Exec(sqlite3* db, const char* sql) {
  char* err = nullptr;
  ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "") << sql;
}

std::string One(sqlite3* db, const char* sql) {
  sqlite3_stmt* s = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, sql, -1, &s, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  std::string out;
  if (sqlite3_step(s) == SQLITE_ROW && sqlite3_column_text(s, 0) != nullptr)
    out = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
  sqlite3_finalize(s);
  return out;
}

struct ShimCase {
  const char* journal_mode;
  bool shared_memory;  // whether the shim sees the WAL index
};

class ShimTest : public ::testing::TestWithParam<ShimCase> {};

// Two connections through the shim over "os" write and read one database;
// every kind of call the mode needs reaches the shim, and the database file
// is an ordinary one, also for a third connection that does not use the
// shim.
TEST_P(ShimTest, TwoConnectionsOverOs) {
  RegisterShim();
  ASSERT_EQ(sqlite3_vfs_find("counting-shim"), &shim);
  TempDir dir;
  const std::string path = dir.File("shim.db");
  const std::string uri = "file:" + path + "?tag=" + GetParam().journal_mode;
  sqlite3 *a = nullptr, *b = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI;
  ASSERT_EQ(sqlite3_open_v2(uri.c_str(), &a, flags, "counting-shim"), SQLITE_OK);
  EXPECT_EQ(counts.tag, GetParam().journal_mode);
  EXPECT_EQ(One(a, (std::string("PRAGMA journal_mode=") + GetParam().journal_mode).c_str()),
            std::string(GetParam().journal_mode) == "wal" ? "wal" : "delete");
  const int reads0 = counts.read, writes0 = counts.write, map0 = counts.shm_map,
            locks0 = counts.shm_lock;
  Exec(a, "CREATE TABLE t(x); INSERT INTO t VALUES (1), (2)");
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &b, SQLITE_OPEN_READWRITE, "counting-shim"), SQLITE_OK);
  EXPECT_EQ(One(b, "SELECT sum(x) FROM t"), "3");
  Exec(b, "INSERT INTO t VALUES (3)");
  EXPECT_EQ(One(a, "SELECT sum(x) FROM t"), "6");
  Exec(a, "BEGIN; INSERT INTO t VALUES (4); COMMIT");
  EXPECT_EQ(One(b, "SELECT count(*) FROM t"), "4");
  EXPECT_GT(counts.write, writes0);
  EXPECT_GT(counts.read, reads0);
  EXPECT_GT(counts.lock, 0);
  EXPECT_GT(counts.unlock, 0);
  EXPECT_GT(counts.sync, 0);
  EXPECT_GT(counts.access, 0);
  EXPECT_GT(counts.full, 0);
  // A file control the shim answers itself, through the pragma.
  EXPECT_EQ(One(a, "PRAGMA shim_reads"), std::to_string(counts.read.load()));
  if (GetParam().shared_memory) {
    EXPECT_GT(counts.shm_map, map0);
    EXPECT_GT(counts.shm_lock, locks0);
    EXPECT_GT(counts.shm_barrier, 0);
  } else {
    EXPECT_EQ(counts.shm_map, map0);
  }
  // A connection on "os" alone reads the same database, and the WAL index
  // the shim's connections share is the ordinary "-shm" file.
  sqlite3* c = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &c), SQLITE_OK);
  EXPECT_EQ(One(c, "SELECT group_concat(x) FROM t"), "1,2,3,4");
  EXPECT_EQ(sqlite3_close(c), SQLITE_OK);
  const int unmaps0 = counts.shm_unmap;
  EXPECT_EQ(sqlite3_close(b), SQLITE_OK);
  EXPECT_EQ(sqlite3_close(a), SQLITE_OK);
  if (GetParam().shared_memory) {
    EXPECT_GT(counts.shm_unmap, unmaps0);
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, ShimTest,
                         ::testing::Values(ShimCase{"delete", false}, ShimCase{"wal", true}),
                         [](const auto& param) { return std::string(param.param.journal_mode); });

// --- A C VFS of its own: files and WAL index in the C code's heap. -------------

constexpr int kShmSlots = SQLITE_SHM_NLOCK;

struct MemNode {
  std::vector<unsigned char> data;
  int shared = 0;  // SHARED holders
  bool reserved = false, pending = false, exclusive = false;
  std::vector<void*> regions;  // sqlite3_malloc'd WAL-index regions
  int shm_shared[kShmSlots] = {};
  bool shm_excl[kShmSlots] = {};
};

struct MemVfsState {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<MemNode>> files;
  int opens = 0, shm_maps = 0, shm_locks = 0;
};
MemVfsState mem;

struct MemFile {
  sqlite3_file base;
  MemNode* node;
  std::shared_ptr<MemNode>* keep;  // the node, while open (a temporary's only owner)
  int lock;
  bool reserved, pending, exclusive;  // which of the node's this file holds
  bool shm_shared[kShmSlots];
  bool shm_excl[kShmSlots];
};

MemFile& M(sqlite3_file* f) { return *reinterpret_cast<MemFile*>(f); }

int MemClose(sqlite3_file* f) {
  delete M(f).keep;
  return SQLITE_OK;
}
int MemRead(sqlite3_file* f, void* b, int n, sqlite3_int64 o) {
  std::lock_guard lock(mem.mu);
  const auto& d = M(f).node->data;
  const sqlite3_int64 have = std::max<sqlite3_int64>(0, static_cast<sqlite3_int64>(d.size()) - o);
  const auto got = static_cast<size_t>(std::min<sqlite3_int64>(n, have));
  if (got > 0) std::memcpy(b, d.data() + o, got);
  if (got < static_cast<size_t>(n)) {
    std::memset(static_cast<char*>(b) + got, 0, static_cast<size_t>(n) - got);
    return SQLITE_IOERR_SHORT_READ;
  }
  return SQLITE_OK;
}
int MemWrite(sqlite3_file* f, const void* b, int n, sqlite3_int64 o) {
  std::lock_guard lock(mem.mu);
  auto& d = M(f).node->data;
  if (d.size() < static_cast<size_t>(o + n)) d.resize(static_cast<size_t>(o + n));
  std::memcpy(d.data() + o, b, static_cast<size_t>(n));
  return SQLITE_OK;
}
int MemTruncate(sqlite3_file* f, sqlite3_int64 n) {
  std::lock_guard lock(mem.mu);
  M(f).node->data.resize(static_cast<size_t>(n));
  return SQLITE_OK;
}
int MemSync(sqlite3_file*, int) { return SQLITE_OK; }
int MemFileSize(sqlite3_file* f, sqlite3_int64* n) {
  std::lock_guard lock(mem.mu);
  *n = static_cast<sqlite3_int64>(M(f).node->data.size());
  return SQLITE_OK;
}
// SQLite's rollback-journal locks, between the connections of this process.
// An EXCLUSIVE request that must wait for readers keeps PENDING, as SQLite's
// unix VFS does, so that no new reader comes in meanwhile.
int MemLock(sqlite3_file* f, int level) {
  std::lock_guard lock(mem.mu);
  MemFile& m = M(f);
  MemNode& n = *m.node;
  if (m.lock >= level) return SQLITE_OK;
  if (level == SQLITE_LOCK_SHARED) {
    if (n.pending || n.exclusive) return SQLITE_BUSY;
    n.shared++;
  } else if (level == SQLITE_LOCK_RESERVED) {
    if (n.reserved) return SQLITE_BUSY;
    n.reserved = m.reserved = true;
  } else {
    if (!m.pending) {
      if (n.pending) return SQLITE_BUSY;
      n.pending = m.pending = true;
      m.lock = SQLITE_LOCK_PENDING;
    }
    if (n.shared > 1) return SQLITE_BUSY;
    n.exclusive = m.exclusive = true;
  }
  m.lock = level;
  return SQLITE_OK;
}
int MemUnlock(sqlite3_file* f, int level) {
  std::lock_guard lock(mem.mu);
  MemFile& m = M(f);
  MemNode& n = *m.node;
  if (m.lock <= level) return SQLITE_OK;
  if (m.reserved) n.reserved = m.reserved = false;
  if (m.pending) n.pending = m.pending = false;
  if (m.exclusive) n.exclusive = m.exclusive = false;
  if (level == SQLITE_LOCK_NONE && m.lock >= SQLITE_LOCK_SHARED) n.shared--;
  m.lock = level;
  return SQLITE_OK;
}
int MemCheckReserved(sqlite3_file* f, int* out) {
  std::lock_guard lock(mem.mu);
  *out = M(f).node->reserved ? 1 : 0;
  return SQLITE_OK;
}
int MemFileControl(sqlite3_file*, int, void*) { return SQLITE_NOTFOUND; }
int MemSectorSize(sqlite3_file*) { return 512; }
int MemDevice(sqlite3_file*) { return 0; }
int MemShmMap(sqlite3_file* f, int i, int sz, int extend, void volatile** pp) {
  std::lock_guard lock(mem.mu);
  mem.shm_maps++;
  auto& r = M(f).node->regions;
  *pp = nullptr;
  if (static_cast<size_t>(i) >= r.size()) {
    if (!extend) return SQLITE_OK;
    while (r.size() <= static_cast<size_t>(i)) {
      void* p = sqlite3_malloc(sz);
      std::memset(p, 0, static_cast<size_t>(sz));
      r.push_back(p);
    }
  }
  *pp = r[static_cast<size_t>(i)];
  return SQLITE_OK;
}
int MemShmLock(sqlite3_file* f, int ofst, int n, int flags) {
  std::lock_guard lock(mem.mu);
  mem.shm_locks++;
  MemFile& m = M(f);
  MemNode& node = *m.node;
  if ((flags & SQLITE_SHM_UNLOCK) != 0) {
    for (int i = ofst; i < ofst + n; i++) {
      if (m.shm_shared[i]) node.shm_shared[i]--;
      if (m.shm_excl[i]) node.shm_excl[i] = false;
      m.shm_shared[i] = m.shm_excl[i] = false;
    }
    return SQLITE_OK;
  }
  const bool excl = (flags & SQLITE_SHM_EXCLUSIVE) != 0;
  for (int i = ofst; i < ofst + n; i++) {
    if (m.shm_shared[i] || m.shm_excl[i]) continue;
    if (node.shm_excl[i] || (excl && node.shm_shared[i] > 0)) return SQLITE_BUSY;
  }
  for (int i = ofst; i < ofst + n; i++) {
    if (m.shm_shared[i] || m.shm_excl[i]) continue;
    if (excl) {
      node.shm_excl[i] = m.shm_excl[i] = true;
    } else {
      node.shm_shared[i]++;
      m.shm_shared[i] = true;
    }
  }
  return SQLITE_OK;
}
void MemShmBarrier(sqlite3_file*) { std::atomic_thread_fence(std::memory_order_seq_cst); }
int MemShmUnmap(sqlite3_file* f, int del) {
  std::lock_guard lock(mem.mu);
  if (del) {
    for (void* p : M(f).node->regions) sqlite3_free(p);
    M(f).node->regions.clear();
  }
  return SQLITE_OK;
}

const sqlite3_io_methods kMemIo = {2,           MemClose,         MemRead,        MemWrite,
                                   MemTruncate, MemSync,          MemFileSize,    MemLock,
                                   MemUnlock,   MemCheckReserved, MemFileControl, MemSectorSize,
                                   MemDevice,   MemShmMap,        MemShmLock,     MemShmBarrier,
                                   MemShmUnmap, nullptr,          nullptr};

int MemOpen(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out) {
  std::lock_guard lock(mem.mu);
  mem.opens++;
  MemFile& m = M(f);
  std::memset(&m, 0, sizeof m);
  std::shared_ptr<MemNode> node;
  if (name == nullptr) {
    node = std::make_shared<MemNode>();
  } else {
    auto& slot = mem.files[name];
    if (slot == nullptr) {
      if ((flags & SQLITE_OPEN_CREATE) == 0) return SQLITE_CANTOPEN;
      slot = std::make_shared<MemNode>();
    }
    node = slot;
  }
  m.node = node.get();
  m.keep = new std::shared_ptr<MemNode>(node);
  m.base.pMethods = &kMemIo;
  if (out != nullptr) *out = flags;
  return SQLITE_OK;
}
int MemDelete(sqlite3_vfs*, const char* name, int) {
  std::lock_guard lock(mem.mu);
  mem.files.erase(name);
  return SQLITE_OK;
}
int MemAccess(sqlite3_vfs*, const char* name, int, int* out) {
  std::lock_guard lock(mem.mu);
  *out = mem.files.contains(name) ? 1 : 0;
  return SQLITE_OK;
}
int MemFullPathname(sqlite3_vfs*, const char* name, int n, char* out) {
  sqlite3_snprintf(n, out, "/%s", name[0] == '/' ? name + 1 : name);
  return SQLITE_OK;
}

sqlite3_vfs memVfs = {1,         static_cast<int>(sizeof(MemFile)),
                      512,       nullptr,
                      "c-mem",   nullptr,
                      MemOpen,   MemDelete,
                      MemAccess, MemFullPathname,
                      nullptr,   nullptr,
                      nullptr,   nullptr,
                      nullptr,   nullptr,
                      nullptr,   nullptr,
                      nullptr,   nullptr,
                      nullptr,   nullptr};

// A C VFS of its own, registered and used by two connections in each mode:
// the data is the C code's (no file appears), and in WAL mode the WAL index
// is C heap memory, which each engine works on in a copy of its own; the two
// connections see each other's commits through it.
TEST(CVfsTest, InMemoryVfsOfItsOwn) {
  ASSERT_EQ(sqlite3_vfs_register(&memVfs, 0), SQLITE_OK);
  EXPECT_EQ(sqlite3_vfs_find("c-mem"), &memVfs);
  for (const char* mode : {"delete", "wal"}) {
    SCOPED_TRACE(mode);
    const std::string name = std::string("mem-") + mode + ".db";
    sqlite3 *a = nullptr, *b = nullptr;
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
    ASSERT_EQ(sqlite3_open_v2(name.c_str(), &a, flags, "c-mem"), SQLITE_OK) << sqlite3_errmsg(a);
    EXPECT_EQ(One(a, (std::string("PRAGMA journal_mode=") + mode).c_str()), mode);
    Exec(a, "CREATE TABLE t(x); INSERT INTO t VALUES (1)");
    ASSERT_EQ(sqlite3_open_v2(name.c_str(), &b, SQLITE_OPEN_READWRITE, "c-mem"), SQLITE_OK);
    const int maps0 = mem.shm_maps;
    for (int i = 2; i <= 40; i++) {
      sqlite3* w = i % 2 == 0 ? b : a;
      sqlite3* r = i % 2 == 0 ? a : b;
      Exec(w, ("INSERT INTO t VALUES (" + std::to_string(i) + ")").c_str());
      ASSERT_EQ(One(r, "SELECT count(*) FROM t"), std::to_string(i));
    }
    // A read transaction held open keeps its snapshot while the other writes.
    Exec(a, "BEGIN; SELECT count(*) FROM t");
    if (std::string(mode) == "wal") {
      Exec(b, "INSERT INTO t VALUES (41)");
      EXPECT_EQ(One(a, "SELECT count(*) FROM t"), "40");
      Exec(a, "COMMIT");
      EXPECT_EQ(One(a, "SELECT count(*) FROM t"), "41");
      EXPECT_EQ(One(b, "PRAGMA wal_checkpoint"), "0");
      EXPECT_GT(mem.shm_maps, maps0);
    } else {
      Exec(a, "COMMIT");
      EXPECT_EQ(mem.shm_maps, maps0);
    }
    EXPECT_EQ(One(b, "PRAGMA integrity_check"), "ok");
    EXPECT_EQ(sqlite3_close(a), SQLITE_OK);
    EXPECT_EQ(sqlite3_close(b), SQLITE_OK);
    std::lock_guard lock(mem.mu);
    EXPECT_TRUE(mem.files.contains("/" + name));
  }
  EXPECT_GT(mem.shm_locks, 0);
}

// Two threads writing at once through the C VFS's WAL index, each engine
// with its copy: no commit is lost and the database stays whole.
TEST(CVfsTest, ConcurrentWritersShareTheCopiedIndex) {
  ASSERT_EQ(sqlite3_vfs_register(&memVfs, 0), SQLITE_OK);
  sqlite3* setup = nullptr;
  ASSERT_EQ(
      sqlite3_open_v2("threads.db", &setup, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, "c-mem"),
      SQLITE_OK);
  EXPECT_EQ(One(setup, "PRAGMA journal_mode=wal"), "wal");
  Exec(setup, "CREATE TABLE t(who, n)");
  constexpr int kThreads = 3, kRows = 150;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([t, &failures] {
      sqlite3* db = nullptr;
      if (sqlite3_open_v2("threads.db", &db, SQLITE_OPEN_READWRITE, "c-mem") != SQLITE_OK) {
        failures++;
        return;
      }
      sqlite3_busy_timeout(db, 10000);
      for (int i = 0; i < kRows; i++) {
        const std::string sql = "INSERT INTO t VALUES (" + std::to_string(t) + ", (SELECT " +
                                "count(*) FROM t WHERE who = " + std::to_string(t) + "))";
        if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) failures++;
      }
      sqlite3_close(db);
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(One(setup, "SELECT count(*) FROM t"), std::to_string(kThreads * kRows));
  // Each writer saw its own earlier rows: every n from 0 to kRows - 1 once.
  EXPECT_EQ(One(setup, "SELECT count(DISTINCT who || '-' || n) FROM t"),
            std::to_string(kThreads * kRows));
  EXPECT_EQ(One(setup, "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(sqlite3_close(setup), SQLITE_OK);
}

// The default VFS: sqlite3_vfs_find(0) is the operating-system VFS until a
// record is registered with makeDflt, and connections opened without a name
// then open on it; unregistered, it is found no more and opens nothing new.
TEST(CVfsTest, DefaultAndUnregister) {
  sqlite3_vfs* os = sqlite3_vfs_find(nullptr);
  ASSERT_NE(os, nullptr);
  EXPECT_STREQ(os->zName, "os");
  EXPECT_EQ(sqlite3_vfs_find("os"), os);
  EXPECT_EQ(sqlite3_vfs_find("unix"), os);
  EXPECT_EQ(sqlite3_vfs_find("no-such-vfs"), nullptr);

  ASSERT_EQ(sqlite3_vfs_register(&memVfs, 1), SQLITE_OK);
  EXPECT_EQ(sqlite3_vfs_find(nullptr), &memVfs);
  // The records are linked from the default on, as SQLite links them.
  EXPECT_EQ(memVfs.pNext, os);
  EXPECT_EQ(os->pNext, nullptr);
  const int opens0 = mem.opens;
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open("dflt.db", &db), SQLITE_OK);
  Exec(db, "CREATE TABLE t(x)");
  EXPECT_GT(mem.opens, opens0);
  {
    std::lock_guard lock(mem.mu);
    EXPECT_TRUE(mem.files.contains("/dflt.db"));
  }

  EXPECT_EQ(sqlite3_vfs_unregister(&memVfs), SQLITE_OK);
  EXPECT_EQ(sqlite3_vfs_find(nullptr), os);
  EXPECT_EQ(sqlite3_vfs_find("c-mem"), nullptr);
  // The open connection goes on with its files.
  Exec(db, "INSERT INTO t VALUES (1)");
  EXPECT_EQ(sqlite3_close(db), SQLITE_OK);
  sqlite3* again = nullptr;
  EXPECT_EQ(sqlite3_open_v2("dflt.db", &again, SQLITE_OPEN_READWRITE, "c-mem"), SQLITE_CANTOPEN);
  sqlite3_close(again);
  // Registered again, it serves again.
  ASSERT_EQ(sqlite3_vfs_register(&memVfs, 0), SQLITE_OK);
  ASSERT_EQ(sqlite3_open_v2("dflt.db", &again, SQLITE_OPEN_READWRITE, "c-mem"), SQLITE_OK);
  EXPECT_EQ(One(again, "SELECT count(*) FROM t"), "1");
  EXPECT_EQ(sqlite3_close(again), SQLITE_OK);
  EXPECT_EQ(sqlite3_vfs_find(nullptr), os);
  EXPECT_EQ(os->pNext, &memVfs);
  // Made the default and given back: "os" is the default again.
  ASSERT_EQ(sqlite3_vfs_register(&memVfs, 1), SQLITE_OK);
  ASSERT_EQ(sqlite3_vfs_register(os, 1), SQLITE_OK);
  EXPECT_EQ(sqlite3_vfs_find(nullptr), os);
}

}  // namespace
