// SQLite's mutexes: every kind is recursive (a fast mutex entered twice is
// undefined in SQLite, so recursion serves it as well), and each knows its
// holder, for sqlite3_mutex_held. The static mutexes exist for the life of
// the process.
#include <array>

#include "capi/capi.h"

namespace {

// A tag for the calling thread: the address of a thread-local object.
inline const void* ThisThread() {
  static thread_local const char tag = 0;
  return &tag;
}

constexpr int kStatics = SQLITE_MUTEX_STATIC_VFS3 - SQLITE_MUTEX_STATIC_MAIN + 1;

sqlite3_mutex* Static(int kind) {
  static std::array<sqlite3_mutex*, kStatics> statics = [] {
    std::array<sqlite3_mutex*, kStatics> all{};
    for (int i = 0; i < kStatics; i++) all[i] = new sqlite3_mutex(SQLITE_MUTEX_STATIC_MAIN + i);
    return all;
  }();
  return statics[kind - SQLITE_MUTEX_STATIC_MAIN];
}

}  // namespace

void sqlite3_mutex::Enter() {
  const void* me = ThisThread();
  if (owner.load(std::memory_order_relaxed) == me) {
    ++depth;
    return;
  }
  m.lock();
  owner.store(me, std::memory_order_relaxed);
  depth = 1;
}

bool sqlite3_mutex::TryEnter() {
  const void* me = ThisThread();
  if (owner.load(std::memory_order_relaxed) == me) {
    ++depth;
    return true;
  }
  if (!m.try_lock()) return false;
  owner.store(me, std::memory_order_relaxed);
  depth = 1;
  return true;
}

void sqlite3_mutex::Leave() {
  if (--depth == 0) {
    owner.store(nullptr, std::memory_order_relaxed);
    m.unlock();
  }
}

bool sqlite3_mutex::Held() const { return owner.load(std::memory_order_relaxed) == ThisThread(); }

extern "C" {

sqlite3_mutex* sqlite3_mutex_alloc(int kind) {
  if (kind == SQLITE_MUTEX_FAST || kind == SQLITE_MUTEX_RECURSIVE) return new sqlite3_mutex(kind);
  if (kind >= SQLITE_MUTEX_STATIC_MAIN && kind <= SQLITE_MUTEX_STATIC_VFS3) return Static(kind);
  return nullptr;
}

void sqlite3_mutex_free(sqlite3_mutex* p) {
  if (p != nullptr && (p->kind == SQLITE_MUTEX_FAST || p->kind == SQLITE_MUTEX_RECURSIVE)) delete p;
}

void sqlite3_mutex_enter(sqlite3_mutex* p) {
  if (p != nullptr) p->Enter();
}

int sqlite3_mutex_try(sqlite3_mutex* p) {
  if (p == nullptr) return SQLITE_OK;
  return p->TryEnter() ? SQLITE_OK : SQLITE_BUSY;
}

void sqlite3_mutex_leave(sqlite3_mutex* p) {
  if (p != nullptr) p->Leave();
}

int sqlite3_mutex_held(sqlite3_mutex* p) { return p == nullptr || p->Held(); }
int sqlite3_mutex_notheld(sqlite3_mutex* p) { return p == nullptr || !p->Held(); }

}  // extern "C"
