// The library as a whole: its version, its threading mode, its compile
// options (the engine's), start-up and shut-down, sleeping, randomness, and
// the functions on text that need no engine (SQLite's own code, native.c).
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/secure_random.h"
#include "capi/capi.h"

namespace orvak::capi {

bool HeapStatus(int op, int64_t* cur, int64_t* hi, bool reset);  // memory.cc

namespace {

// The engine's compile options, as PRAGMA compile_options lists them: asked
// once of an engine of their own, as every engine is built alike.
const std::vector<std::string>& CompileOptions() {
  static const std::vector<std::string> options = [] {
    std::vector<std::string> out;
    auto conn = Conn::Open(":memory:");
    if (!conn) return out;
    auto p = (*conn)->Prepare("PRAGMA compile_options");
    if (!p || p->stmt == nullptr) return out;
    while (p->stmt->Step()) out.emplace_back(p->stmt->ColumnRawText(0));
    return out;
  }();
  return options;
}

inline bool IsIdChar(unsigned char c) {
  return std::isalnum(c) || c == '_' || c == '$' || c >= 0x80;
}

}  // namespace

}  // namespace orvak::capi

extern "C" {

const char sqlite3_version[] = SQLITE_VERSION;
char* sqlite3_temp_directory = nullptr;
char* sqlite3_data_directory = nullptr;

const char* sqlite3_libversion(void) { return SQLITE_VERSION; }
int sqlite3_libversion_number(void) { return SQLITE_VERSION_NUMBER; }

// SQLite's source id, or ORVAK_SQLITE3_SOURCEID when set: a program built
// with another SQLite's header that insists on that header's id (SQLite's
// own shell does) runs once given it.
const char* sqlite3_sourceid(void) {
  static const char* const id = [] {
    const char* env = std::getenv("ORVAK_SQLITE3_SOURCEID");
    return env != nullptr && *env != 0 ? env : SQLITE_SOURCE_ID;
  }();
  return id;
}

// Serialized: a connection opened without SQLITE_OPEN_NOMUTEX serializes
// its calls with its mutex.
int sqlite3_threadsafe(void) { return 1; }

const char* sqlite3_compileoption_get(int N) {
  const std::vector<std::string>& options = orvak::capi::CompileOptions();
  if (N < 0 || static_cast<size_t>(N) >= options.size()) return nullptr;
  return options[static_cast<size_t>(N)].c_str();
}

int sqlite3_compileoption_used(const char* zOptName) {
  if (zOptName == nullptr) return 0;
  if (sqlite3_strnicmp(zOptName, "SQLITE_", 7) == 0) zOptName += 7;
  const size_t n = std::strlen(zOptName);
  for (const std::string& option : orvak::capi::CompileOptions()) {
    if (option.size() >= n &&
        sqlite3_strnicmp(zOptName, option.c_str(), static_cast<int>(n)) == 0 &&
        !orvak::capi::IsIdChar(static_cast<unsigned char>(option.c_str()[n])))
      return 1;
  }
  return 0;
}

// Every connection's engine starts itself; the library needs nothing more.
int sqlite3_initialize(void) {
  orvak::capi::NativeReady();
  return SQLITE_OK;
}
int sqlite3_shutdown(void) { return SQLITE_OK; }
int sqlite3_os_init(void) { return SQLITE_OK; }
int sqlite3_os_end(void) { return SQLITE_OK; }

int sqlite3_sleep(int ms) {
  if (ms < 0) ms = 0;
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  return ms;
}

// From the operating system's generator: SQLite's own is seeded from it and
// serves the same purpose.
void sqlite3_randomness(int N, void* P) {
  if (N <= 0 || P == nullptr) return;
  (void)orvak::internal::SecureRandom(std::span(static_cast<uint8_t*>(P), static_cast<size_t>(N)));
}

int sqlite3_status64(int op, sqlite3_int64* pCurrent, sqlite3_int64* pHighwater, int resetFlag) {
  if (pCurrent == nullptr || pHighwater == nullptr) return SQLITE_MISUSE;
  int64_t cur = 0, hi = 0;
  if (orvak::capi::HeapStatus(op, &cur, &hi, resetFlag != 0)) {
    *pCurrent = cur;
    *pHighwater = hi;
    return SQLITE_OK;
  }
  if (op < SQLITE_STATUS_MEMORY_USED || op > SQLITE_STATUS_MALLOC_COUNT) return SQLITE_MISUSE;
  *pCurrent = 0;
  *pHighwater = 0;
  return SQLITE_OK;
}

int sqlite3_status(int op, int* pCurrent, int* pHighwater, int resetFlag) {
  if (pCurrent == nullptr || pHighwater == nullptr) return SQLITE_MISUSE;
  sqlite3_int64 cur = 0, hi = 0;
  const int rc = sqlite3_status64(op, &cur, &hi, resetFlag);
  if (rc == SQLITE_OK) {
    *pCurrent = static_cast<int>(cur);
    *pHighwater = static_cast<int>(hi);
  }
  return rc;
}

int sqlite3_release_memory(int n) {
  (void)n;
  return 0;
}

int sqlite3_enable_shared_cache(int enable) {
  (void)enable;
  return SQLITE_OK;
}

int sqlite3_complete(const char* sql) {
  if (sql == nullptr) return 0;
  return orvak_native_complete(sql);
}

int sqlite3_complete16(const void* sql) {
  if (sql == nullptr) return 0;
  orvak::capi::NativeReady();
  return orvak_native_complete16(sql);
}

int sqlite3_keyword_count(void) { return orvak_native_keyword_count(); }
int sqlite3_keyword_name(int i, const char** pz, int* pn) {
  if (pz == nullptr || pn == nullptr) return SQLITE_ERROR;
  return orvak_native_keyword_name(i, pz, pn);
}
int sqlite3_keyword_check(const char* z, int n) {
  if (z == nullptr) return 0;
  return orvak_native_keyword_check(z, n);
}

int sqlite3_strglob(const char* zGlob, const char* zStr) {
  return orvak_native_strglob(zGlob, zStr);
}
int sqlite3_strlike(const char* zPattern, const char* zStr, unsigned int esc) {
  return orvak_native_strlike(zPattern, zStr, esc);
}
int sqlite3_stricmp(const char* a, const char* b) { return orvak_native_stricmp(a, b); }
int sqlite3_strnicmp(const char* a, const char* b, int n) { return orvak_native_strnicmp(a, b, n); }

}  // extern "C"
