// SQLite's mutexes: every kind is recursive (a fast mutex entered twice is
// undefined in SQLite, so recursion serves it as well), and each knows its
// holder, for sqlite3_mutex_held. The static mutexes exist for the life of
// the process.
#include <array>
#include <thread>

#include "capi/capi.h"

namespace orvak::capi {

// A tag for the calling thread: the address of a thread-local object.
const void* ThisThread() {
  static thread_local const char tag = 0;
  return &tag;
}

}  // namespace orvak::capi

namespace {

using orvak::capi::ThisThread;

constexpr int kStatics = SQLITE_MUTEX_STATIC_VFS3 - SQLITE_MUTEX_STATIC_MAIN + 1;

sqlite3_mutex* Static(int kind) {
  static std::array<sqlite3_mutex*, kStatics> statics = [] {
    std::array<sqlite3_mutex*, kStatics> all{};
    for (int i = 0; i < kStatics; i++) all[i] = new sqlite3_mutex(SQLITE_MUTEX_STATIC_MAIN + i);
    return all;
  }();
  return statics[kind - SQLITE_MUTEX_STATIC_MAIN];
}

// Whether another thread is inside a call of the connection whose mutex p
// is: its hold on the connection, which the calls take without the mutex.
bool OtherCallInside(sqlite3_mutex* p) {
  sqlite3* db = p->db;
  if (db == nullptr || db->s == nullptr || db->conn == nullptr) return false;
  const orvak::internal::InUse probe(db->s->use);
  return probe.refused();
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
  if (p == nullptr) return;
  p->Enter();
  // A connection's mutex is the connection's: a call that another thread
  // is running finishes first, and its next call waits for the mutex.
  if (p->depth == 1)
    while (OtherCallInside(p)) std::this_thread::yield();
}

int sqlite3_mutex_try(sqlite3_mutex* p) {
  if (p == nullptr) return SQLITE_OK;
  if (!p->TryEnter()) return SQLITE_BUSY;
  if (p->depth == 1 && OtherCallInside(p)) {
    p->Leave();
    return SQLITE_BUSY;
  }
  return SQLITE_OK;
}

void sqlite3_mutex_leave(sqlite3_mutex* p) {
  if (p != nullptr) p->Leave();
}

int sqlite3_mutex_held(sqlite3_mutex* p) { return p == nullptr || p->Held(); }
int sqlite3_mutex_notheld(sqlite3_mutex* p) { return p == nullptr || !p->Held(); }

}  // extern "C"
