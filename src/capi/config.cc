// Process-wide state: sqlite3_config, start-up and shut-down, heap limits,
// the log, and the status counters summed over every connection's engine.
//
// Every connection has an engine of its own, made from an image of one
// already initialised, so the options that SQLite's sqlite3_config sets in
// its one engine before start-up are taken where they make sense per
// connection, at its open:
//   - SINGLETHREAD, MULTITHREAD, SERIALIZED: whether connections get their
//     mutex (MULTITHREAD: only with SQLITE_OPEN_FULLMUTEX; SINGLETHREAD:
//     never);
//   - URI: whether "file:" names are URIs without SQLITE_OPEN_URI (on by
//     default, as the engines are built with SQLITE_USE_URI=1);
//   - LOOKASIDE: each connection's lookaside (SQLITE_DBCONFIG_LOOKASIDE);
//   - MEMSTATUS: whether the memory counters are reported;
//   - LOG: the log callback, which every engine opened afterwards feeds;
//   - MMAP_SIZE: accepted; the engines are built without memory-mapped I/O
//     (SQLITE_MAX_MMAP_SIZE=0), so, as in such a build of SQLite, no effect;
//   - PCACHE (a no-op in SQLite too) and SMALL_MALLOC (a hint): accepted;
//   - GETMALLOC and GETMUTEX: the C API's allocator and mutexes;
//   - PCACHE_HDRSZ: the engine's own answer.
// Options whose memory or methods would have to serve the engine from the
// host (MALLOC, PAGECACHE, HEAP, MUTEX, PCACHE2 and GETPCACHE2, GETPCACHE),
// or that are engine-wide settings fixed in the image (COVERING_INDEX_SCAN,
// STMTJRNL_SPILL, SORTERREF_SIZE, MEMDB_MAXSIZE, ROWID_IN_VIEW, PMASZ,
// SQLLOG, WIN32_HEAPSIZE, SCRATCH), answer SQLITE_ERROR, as SQLite does for
// options it was built without. As in SQLite, every option but LOG and
// PCACHE_HDRSZ is MISUSE between sqlite3_initialize (or the first open) and
// sqlite3_shutdown.
//
// The heap limits apply to every engine opened afterwards: the soft limit
// as the engine's own, the hard limit as the engine's own too unless the
// engine has a lower one already (the connection's memory limit).
#include <array>
#include <cstdarg>
#include <cstring>
#include <mutex>
#include <vector>

#include "capi/capi.h"
#include "driver/conn_use.h"
#include "vfs/temp_dir.h"

// The C API's allocator's methods (memory.cc).
extern "C" const sqlite3_mem_methods orvak_capi_memory;

namespace orvak::capi {

namespace {

enum class threading : uint8_t { kSingle, kMulti, kSerialized };

std::atomic<bool> initialized{false};
std::atomic<threading> mode{threading::kSerialized};
std::atomic<bool> memstatus{true};
// On, as the engines are built (SQLITE_USE_URI=1).
std::atomic<bool> uri{true};
std::atomic<int> lookasideSize{-1}, lookasideCount{-1};  // -1: the engine's
std::atomic<int64_t> softLimit{0}, hardLimit{0};

std::mutex& logMtx() {
  static std::mutex mtx;
  return mtx;
}
void (*logFn)(void*, int, const char*) = nullptr;  // guarded by logMtx
void* logArg = nullptr;

void Log(int code, const char* msg) {
  void (*fn)(void*, int, const char*);
  void* arg;
  {
    std::lock_guard lock(logMtx());
    fn = logFn;
    arg = logArg;
  }
  if (fn != nullptr) fn(arg, code, msg);
}

// The engines of the open connections, for the status counters. Each
// serialized connection is asked when its mutex is free (never waiting, so
// two threads asking from inside their connections cannot deadlock); the
// counters of one that is busy, or of a connection without a mutex (whose
// thread alone may enter it), are the last ones read.
constexpr int kStatusOps = SQLITE_STATUS_MALLOC_COUNT + 1;
struct engineStatus {
  sqlite3* db;
  std::array<std::pair<int64_t, int64_t>, kStatusOps> last{};
};
std::mutex& openMtx() {
  static std::mutex mtx;
  return mtx;
}
std::vector<engineStatus>& open() {  // guarded by openMtx
  static std::vector<engineStatus> v;
  return v;
}

bool AskEngine(sqlite3* db, int op, bool reset, std::pair<int64_t, int64_t>& out) {
  if (!db->serialized || !db->mutex.TryEnter()) return false;
  bool asked = false;
  {
    const internal::InUse use(db->s->use);
    if (!use.refused() && db->s->handle != 0 && db->s->wrp != nullptr) {
      internal::Arena& a = db->s->arena;
      auto mark = a.Take();
      const Ptr_t cells = a.New(16);
      internal::Memory& mem = MemoryOf(db);
      mem.Write64(cells, 0);
      mem.Write64(cells + 8, 0);
      const auto rc = ENGINE(sqlite3_status64)(ModuleOf(db), static_cast<u32>(op), cells, cells + 8,
                                               reset ? 1 : 0);
      if (rc == SQLITE_OK) {
        out = {static_cast<int64_t>(mem.Read64(cells)),
               static_cast<int64_t>(mem.Read64(cells + 8))};
        asked = true;
      }
    }
  }
  db->mutex.Leave();
  return asked;
}

// Whether the counter adds up over engines (else the largest counts).
bool Summed(int op) {
  return op == SQLITE_STATUS_MEMORY_USED || op == SQLITE_STATUS_PAGECACHE_USED ||
         op == SQLITE_STATUS_PAGECACHE_OVERFLOW || op == SQLITE_STATUS_MALLOC_COUNT;
}

int64_t PcacheHeaderSize() {
  static const int64_t size = [] {
    auto conn = Conn::Open(":memory:");
    if (!conn) return int64_t{0};
    internal::ConnState& s = internal::ConnAccess::State(**conn);
    const internal::InUse use(s.use);
    auto mark = s.arena.Take();
    const Ptr_t args = s.arena.New(8);
    const Ptr_t out = args + 4;
    s.wrp->memory().Write32(args, out);
    s.wrp->memory().Write32(out, 0);
    if (ENGINE(sqlite3_config)(s.wrp->Module(), SQLITE_CONFIG_PCACHE_HDRSZ, args) != 0)
      return int64_t{0};
    return static_cast<int64_t>(s.wrp->memory().Read32(out));
  }();
  return size;
}

int MutexInit() { return SQLITE_OK; }
int MutexEnd() { return SQLITE_OK; }
// SQLite's answers without a mutex: held, and not held.
int MutexHeld(sqlite3_mutex* m) { return m == nullptr || m->Held() ? 1 : 0; }
int MutexNotHeld(sqlite3_mutex* m) { return m == nullptr || !m->Held() ? 1 : 0; }

int Configure(int op, va_list ap) {
  if (initialized.load() && op != SQLITE_CONFIG_LOG && op != SQLITE_CONFIG_PCACHE_HDRSZ)
    return SQLITE_MISUSE;
  switch (op) {
    case SQLITE_CONFIG_SINGLETHREAD:
      mode = threading::kSingle;
      return SQLITE_OK;
    case SQLITE_CONFIG_MULTITHREAD:
      mode = threading::kMulti;
      return SQLITE_OK;
    case SQLITE_CONFIG_SERIALIZED:
      mode = threading::kSerialized;
      return SQLITE_OK;
    case SQLITE_CONFIG_MEMSTATUS:
      memstatus = va_arg(ap, int) != 0;
      return SQLITE_OK;
    case SQLITE_CONFIG_URI:
      uri = va_arg(ap, int) != 0;
      return SQLITE_OK;
    case SQLITE_CONFIG_LOOKASIDE:
      lookasideSize = va_arg(ap, int);
      lookasideCount = va_arg(ap, int);
      return SQLITE_OK;
    case SQLITE_CONFIG_MMAP_SIZE:
      (void)va_arg(ap, sqlite3_int64);
      (void)va_arg(ap, sqlite3_int64);
      return SQLITE_OK;
    case SQLITE_CONFIG_PCACHE:
    case SQLITE_CONFIG_SMALL_MALLOC:
      return SQLITE_OK;
    case SQLITE_CONFIG_LOG: {
      using LogFn = void (*)(void*, int, const char*);
      LogFn fn = va_arg(ap, LogFn);
      void* arg = va_arg(ap, void*);
      {
        std::lock_guard lock(logMtx());
        logFn = fn;
        logArg = arg;
      }
      // Every engine opened from now on sends its log here.
      static std::once_flag once;
      if (fn != nullptr) {
        std::call_once(once, [] {
          SetDefaultLogger([](ExtendedErrorCode code, std::string_view msg) {
            Log(static_cast<int>(code), std::string(msg).c_str());
          });
        });
      }
      return SQLITE_OK;
    }
    case SQLITE_CONFIG_PCACHE_HDRSZ:
      *va_arg(ap, int*) = static_cast<int>(PcacheHeaderSize());
      return SQLITE_OK;
    case SQLITE_CONFIG_GETMALLOC:
      *va_arg(ap, sqlite3_mem_methods*) = orvak_capi_memory;
      return SQLITE_OK;
    case SQLITE_CONFIG_GETMUTEX:
      *va_arg(ap, sqlite3_mutex_methods*) = sqlite3_mutex_methods{
          MutexInit,           MutexEnd,          sqlite3_mutex_alloc, sqlite3_mutex_free,
          sqlite3_mutex_enter, sqlite3_mutex_try, sqlite3_mutex_leave, MutexHeld,
          MutexNotHeld};
      return SQLITE_OK;
    default:
      return SQLITE_ERROR;
  }
}

}  // namespace

uint32_t ConfiguredOpenFlags(uint32_t flags) {
  initialized = true;
  NativeReady();
  static std::once_flag once;
  std::call_once(once, [] { vfs::internal::SetTempDirectorySource(&sqlite3_temp_directory); });
  return uri.load() ? flags | SQLITE_OPEN_URI : flags;
}

bool ConfiguredSerialized(uint32_t flags) {
  switch (mode.load()) {
    case threading::kSingle:
      return false;
    case threading::kMulti:
      return (flags & SQLITE_OPEN_FULLMUTEX) != 0;
    case threading::kSerialized:
      return (flags & SQLITE_OPEN_NOMUTEX) == 0;
  }
  return true;
}

int ConfigureOpened(sqlite3* db) {
  {
    const internal::InUse use(db->s->use);
    Z_engine_instance_t* m = ModuleOf(db);
    if (const int64_t soft = softLimit.load(); soft > 0)
      (void)ENGINE(sqlite3_soft_heap_limit64)(m, static_cast<u64>(soft));
    if (const int64_t hard = hardLimit.load(); hard > 0) {
      const auto now =
          static_cast<int64_t>(ENGINE(sqlite3_hard_heap_limit64)(m, static_cast<u64>(int64_t{-1})));
      if (now <= 0 || hard < now)
        (void)ENGINE(sqlite3_hard_heap_limit64)(m, static_cast<u64>(hard));
    }
    if (const int size = lookasideSize.load(), count = lookasideCount.load();
        size >= 0 && count >= 0) {
      internal::Arena& a = db->s->arena;
      auto mark = a.Take();
      const Ptr_t args = a.New(12);
      internal::Memory& mem = MemoryOf(db);
      mem.Write32(args, 0);
      mem.Write32(args + 4, static_cast<u32>(size));
      mem.Write32(args + 8, static_cast<u32>(count));
      (void)ENGINE(sqlite3_db_config)(m, HandleOf(db), SQLITE_DBCONFIG_LOOKASIDE, args);
    }
  }
  if (const int rc = RunAutoExtensions(db); rc != SQLITE_OK) return rc;
  std::lock_guard lock(openMtx());
  open().push_back({db, {}});
  return SQLITE_OK;
}

void NoteClosed(sqlite3* db) {
  std::lock_guard lock(openMtx());
  std::erase_if(open(), [db](const engineStatus& e) { return e.db == db; });
}

bool MemStatusOn() { return memstatus.load(std::memory_order_relaxed); }

void AddEngineStatus(int op, int64_t* cur, int64_t* hi, bool reset) {
  if (op < 0 || op >= kStatusOps) return;
  std::lock_guard lock(openMtx());
  for (engineStatus& e : open()) {
    std::pair<int64_t, int64_t>& last = e.last[static_cast<size_t>(op)];
    (void)AskEngine(e.db, op, reset, last);
    if (Summed(op)) {
      *cur += last.first;
      *hi += last.second;
    } else {
      *cur = std::max(*cur, last.first);
      *hi = std::max(*hi, last.second);
    }
  }
}

}  // namespace orvak::capi

extern "C" {

int sqlite3_config(int op, ...) {
  va_list ap;
  va_start(ap, op);
  const int rc = orvak::capi::Configure(op, ap);
  va_end(ap);
  return rc;
}

int sqlite3_initialize(void) {
  orvak::capi::NativeReady();
  orvak::capi::initialized = true;
  return SQLITE_OK;
}

// As in SQLite, the automatic extensions are forgotten too. Connections
// still open (which SQLite forbids) keep working.
int sqlite3_shutdown(void) {
  sqlite3_reset_auto_extension();
  orvak::capi::initialized = false;
  return SQLITE_OK;
}

int sqlite3_os_init(void) { return SQLITE_OK; }
int sqlite3_os_end(void) { return SQLITE_OK; }

sqlite3_int64 sqlite3_soft_heap_limit64(sqlite3_int64 n) {
  const int64_t prior = orvak::capi::softLimit.load();
  if (n >= 0) orvak::capi::softLimit = n;
  return prior;
}

void sqlite3_soft_heap_limit(int n) { (void)sqlite3_soft_heap_limit64(n < 0 ? 0 : n); }

sqlite3_int64 sqlite3_hard_heap_limit64(sqlite3_int64 n) {
  const int64_t prior = orvak::capi::hardLimit.load();
  if (n >= 0) orvak::capi::hardLimit = n;
  return prior;
}

void sqlite3_log(int iErrCode, const char* zFormat, ...) {
  va_list ap;
  va_start(ap, zFormat);
  char* msg = sqlite3_vmprintf(zFormat, ap);
  va_end(ap);
  orvak::capi::Log(iErrCode, msg != nullptr ? msg : "");
  sqlite3_free(msg);
}

}  // extern "C"
