// Taking a connection: the slow paths of InUse (see conn_use.h).
#include "driver/conn_use.h"

#include <unistd.h>

#include <algorithm>
#include <utility>

#include <linux/membarrier.h>
#include <sys/syscall.h>

#include "base/fault.h"

namespace orvak::internal {

constinit thread_local ThreadUse* thisThreadUse __attribute__((tls_model("initial-exec"))) =
    nullptr;

namespace {

// Records whose thread has ended; a plain list, so that it outlives every
// static destructor (the main thread returns its record at exit).
std::mutex recordsMu;
ThreadUse* freeRecords = nullptr;  // guarded by recordsMu

// Gives the thread's record back as the thread ends.
struct RecordReturn {
  bool armed = false;
  ~RecordReturn() {
    ThreadUse* record = std::exchange(thisThreadUse, nullptr);
    if (!armed || record == nullptr) return;
    record->depth.store(0, std::memory_order_relaxed);
    std::lock_guard lock(recordsMu);
    record->next_free = freeRecords;
    freeRecords = record;
  }
};

ThreadUse* NewRecord() {
  static thread_local RecordReturn give_back;
  give_back.armed = true;
  std::lock_guard lock(recordsMu);
  ThreadUse* record = freeRecords;
  if (record == nullptr) return new ThreadUse();
  freeRecords = record->next_free;
  return record;
}

// Whether t's record notes conn; true too when its depth is past what the
// record keeps, as it may then be inside.
bool Inside(const ThreadUse* t, const void* conn) {
  const uint32_t depth = t->depth.load(std::memory_order_acquire);
  if (depth > ThreadUse::kDepth) return true;
  for (uint32_t i = 0; i < depth; ++i)
    if (t->inside[i].load(std::memory_order_relaxed) == conn) return true;
  return false;
}

long Membarrier(int cmd) { return syscall(SYS_membarrier, cmd, 0, 0); }

// Whether this process may bias connections: it has registered for
// membarrier's expedited barrier.
bool CanBias() {
  static const bool can = [] {
    const long cmds = Membarrier(MEMBARRIER_CMD_QUERY);
    return cmds > 0 && (cmds & MEMBARRIER_CMD_PRIVATE_EXPEDITED) != 0 &&
           Membarrier(MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED) == 0;
  }();
  return can;
}

// Makes the stores that every running thread of the process has made so
// far visible to this one, and its stores to them.
void BarrierAllThreads() {
  if (Membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED) == 0) return;
  // A process made by fork may have to register again. (Linux carries the
  // registration into the child, so no test gets here; the fault is a kernel
  // that refuses the barrier it offered.)
  if (Membarrier(MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED) == 0 &&
      Membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED) == 0)
    return;
  Fault(AssertErr());
}

}  // namespace

InUse::Mode InUse::TakeSlow() {
  ThreadUse* me = thisThreadUse;
  if (me == nullptr) me = thisThreadUse = NewRecord();
  const auto id = reinterpret_cast<uintptr_t>(me);
  // A call of this thread's own holds the connection through its bias while
  // another thread is taking it (and will find the call and leave).
  if (Inside(me, &u_)) return kNested;
  for (;;) {
    uintptr_t owner = u_.owner.load(std::memory_order_acquire);
    if (owner == 0) {
      if (u_.owner.compare_exchange_strong(owner, id, std::memory_order_acquire,
                                           std::memory_order_relaxed))
        return kHeld;
      continue;  // another thread took it in between: a race no test times
    }
    if (owner == id) return kNested;
    if ((owner & 1) == 0) return kRefused;  // held by another thread
    std::lock_guard lock(u_.taking);
    owner = u_.owner.load(std::memory_order_acquire);
    if (owner == (id | 1)) {
      // Biased to this thread again (a taking found its call and gave the
      // bias back); no taking runs while the mutex is held.
      Note(me);
      return kBiased;
    }
    if ((owner & 1) == 0) continue;
    // Biased to another thread: take it unless that thread is inside. After
    // the barrier, a call of that thread has either noted itself where this
    // thread sees it, or sees this thread's name and does not enter.
    u_.owner.store(id, std::memory_order_relaxed);
    BarrierAllThreads();
    if (Inside(reinterpret_cast<const ThreadUse*>(owner & ~uintptr_t{1}), &u_)) {
      u_.owner.store(owner, std::memory_order_release);
      return kRefused;
    }
    u_.bias_after = std::min(u_.bias_after * 2, ConnUse::kMostBias);
    u_.last = id;
    u_.run = 0;
    return kHeld;
  }
}

void InUse::ReleaseToBias() {
  // Without membarrier's expedited barrier (a kernel before 4.14, or a
  // seccomp filter that refuses it); the tests run where there is one.
  if (!CanBias()) {
    u_.bias_after = ConnUse::kMostBias;
    u_.run = 0;
    u_.owner.store(0, std::memory_order_release);
    return;
  }
  u_.owner.store(reinterpret_cast<uintptr_t>(thisThreadUse) | 1, std::memory_order_release);
}

const Error& InUseError() {
  static const Error err =
      Error::Wrap("sqlite3: connection in use by another thread", ErrorCode::MISUSE);
  return err;
}

}  // namespace orvak::internal
