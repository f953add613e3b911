// Extensions: automatic ones, the entry points that sqlite3_auto_extension
// adds, run on every connection opened afterwards as (db, &errmsg, api) with
// api null (their code is already linked with this library: they call it
// directly); and loadable ones, which cannot be: an extension is native
// code built against SQLite's internals, and a connection's engine runs only
// the code it was built from.
#include <algorithm>
#include <mutex>
#include <vector>

#include "capi/capi.h"

namespace orvak::capi {

namespace {

constexpr const char* kNoLoading =
    "loading extensions is not supported: a connection's engine runs only its own code, "
    "never native code loaded into the process";

using entryPoint = int (*)(sqlite3*, char**, const sqlite3_api_routines*);

std::mutex& autoMtx() {
  static std::mutex mtx;
  return mtx;
}
std::vector<void (*)(void)>& autoExtensions() {  // guarded by autoMtx
  static std::vector<void (*)(void)> v;
  return v;
}

}  // namespace

int RunAutoExtensions(sqlite3* db) {
  std::vector<void (*)(void)> todo;
  {
    std::lock_guard lock(autoMtx());
    todo = autoExtensions();
  }
  for (void (*x)(void) : todo) {
    char* msg = nullptr;
    const int rc = reinterpret_cast<entryPoint>(x)(db, &msg, nullptr);
    if (rc != SQLITE_OK) {
      SetOwnError(
          db, rc,
          std::string("automatic extension loading failed: ") + (msg != nullptr ? msg : ""));
      sqlite3_free(msg);
      return rc;
    }
    sqlite3_free(msg);
  }
  return SQLITE_OK;
}

}  // namespace orvak::capi

extern "C" {

int sqlite3_auto_extension(void (*xEntryPoint)(void)) {
  if (xEntryPoint == nullptr) return SQLITE_MISUSE;
  std::lock_guard lock(orvak::capi::autoMtx());
  auto& v = orvak::capi::autoExtensions();
  if (std::find(v.begin(), v.end(), xEntryPoint) == v.end()) v.push_back(xEntryPoint);
  return SQLITE_OK;
}

int sqlite3_cancel_auto_extension(void (*xEntryPoint)(void)) {
  std::lock_guard lock(orvak::capi::autoMtx());
  auto& v = orvak::capi::autoExtensions();
  const auto at = std::find(v.begin(), v.end(), xEntryPoint);
  if (at == v.end()) return 0;
  v.erase(at);
  return 1;
}

void sqlite3_reset_auto_extension(void) {
  std::lock_guard lock(orvak::capi::autoMtx());
  orvak::capi::autoExtensions().clear();
}

// Turning loading off is always possible; on, never.
int sqlite3_enable_load_extension(sqlite3* db, int onoff) {
  return orvak::capi::Call(db, [&] {
    if (onoff == 0) return SQLITE_OK;
    orvak::capi::SetOwnError(db, SQLITE_ERROR, orvak::capi::kNoLoading);
    return SQLITE_ERROR;
  });
}

int sqlite3_load_extension(sqlite3* db, const char* zFile, const char*, char** pzErrMsg) {
  if (pzErrMsg != nullptr) *pzErrMsg = nullptr;
  return orvak::capi::Call(db, [&] {
    const std::string msg =
        std::string(orvak::capi::kNoLoading) + " (" + (zFile != nullptr ? zFile : "") + ")";
    if (pzErrMsg != nullptr) *pzErrMsg = orvak::capi::MallocCopy(msg);
    orvak::capi::SetOwnError(db, SQLITE_ERROR, msg);
    return SQLITE_ERROR;
  });
}

}  // extern "C"
