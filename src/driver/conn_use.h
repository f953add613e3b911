// One thread at a time inside a connection.
//
// Every driver call that enters a connection's engine (or uses its arena)
// holds an InUse for its length. A call from another thread meanwhile is
// refused: it returns InUseError, or the neutral answer of a call without an
// error value, and never reaches the engine. A call nested in one on the
// same thread (a callback that uses its own connection) passes. A
// connection handed to another thread between calls is simply taken there.
//
// A connection is taken in one of two ways:
//  - held: a compare-and-swap of its owner word from 0 to the thread, and a
//    store of 0 on return. Exact and simple, but the compare-and-swap waits
//    for the thread's pending stores, which costs a few nanoseconds on every
//    call;
//  - biased: after a run of calls from one thread alone (kFirstBias), the
//    last of them leaves the owner word naming that thread, tagged, instead
//    of 0. The thread's calls then only note the connection in a record of
//    its own (ThreadUse) and check that the word still names it: plain loads
//    and stores. Another thread takes such a connection under the
//    connection's mutex: it writes its own name into the word, makes every
//    thread's pending stores visible (membarrier), and then reads the biased
//    thread's record: a biased thread that was inside has noted it by then,
//    and one that comes later sees the new name and does not enter. Taking
//    a connection from its biased thread costs a system call, so each such
//    taking doubles the run needed to bias it again: connections that go
//    back and forth between threads stay held.
// Without membarrier (a kernel or sandbox without it) connections are only
// ever held.
#ifndef ORVAK_SRC_DRIVER_CONN_USE_H_
#define ORVAK_SRC_DRIVER_CONN_USE_H_

#include <sched.h>

#include <atomic>
#include <cstdint>
#include <mutex>

#include "orvak/error.h"

namespace orvak::internal {

// The connections a thread is inside through their bias, innermost last.
// Written only by its thread; read by a thread that takes a connection
// biased to it. Records are never freed: one whose thread has ended serves
// the next new thread, which then inherits the biases, safely, as the
// ended thread is inside nothing.
struct ThreadUse {
  static constexpr uint32_t kDepth = 16;
  std::atomic<uint32_t> depth{0};  // past kDepth, the entries above are not kept
  std::atomic<const void*> inside[kDepth] = {};
  ThreadUse* next_free = nullptr;  // in the list of records whose thread has ended
};

// The calling thread's record, or null before its first call.
// constinit: no dynamic initialisation, so its reads need no check for one.
extern constinit thread_local ThreadUse* thisThreadUse __attribute__((tls_model("initial-exec")));

// The part of a connection's state that decides who is inside.
struct ConnUse {
  static constexpr uint32_t kFirstBias = 64;
  static constexpr uint32_t kMostBias = 1u << 24;

  // 0 while free; the holding thread's record; or that record tagged with 1
  // while the connection is biased to its thread.
  std::atomic<uintptr_t> owner{0};
  // The run of held calls by one thread, and the run that biases: written
  // only by the thread that holds the connection.
  uintptr_t last = 0;
  uint32_t run = 0;
  uint32_t bias_after = kFirstBias;
  std::mutex taking;  // held while a thread takes the connection from its bias
};

class InUse {
 public:
  // Destructors cannot report a refusal, and must not leave their object
  // registered with the connection: they wait instead (kWait), until the
  // other thread leaves.
  enum Wait { kWait };

  explicit InUse(ConnUse& u) : u_(u), mode_(Take()) {}
  InUse(ConnUse& u, Wait) : u_(u), mode_(Take()) {
    while (mode_ == kRefused) {
      sched_yield();
      mode_ = Take();
    }
  }
  ~InUse() {
    if (mode_ == kBiased) {
      me_->depth.store(depth_, std::memory_order_release);
    } else if (mode_ == kHeld) {
      Release();
    }
  }
  InUse(const InUse&) = delete;
  InUse& operator=(const InUse&) = delete;

  bool refused() const { return mode_ == kRefused; }

 private:
  enum Mode : uint8_t { kNested, kHeld, kBiased, kRefused };

  Mode Take() {
    ThreadUse* me = thisThreadUse;
    const uintptr_t owner = u_.owner.load(std::memory_order_relaxed);
    const auto id = reinterpret_cast<uintptr_t>(me);
    if (me != nullptr) [[likely]] {
      if (owner == (id | 1)) {
        Note(me);
        // Keeps the compiler from reading the word before the note is
        // written; the taking thread's membarrier orders the processor.
        std::atomic_signal_fence(std::memory_order_seq_cst);
        if (u_.owner.load(std::memory_order_acquire) == (id | 1)) [[likely]]
          return kBiased;
        me->depth.store(depth_, std::memory_order_relaxed);
      } else if (owner == 0) {
        uintptr_t free = 0;
        if (u_.owner.compare_exchange_strong(free, id, std::memory_order_acquire,
                                             std::memory_order_relaxed)) [[likely]]
          return kHeld;
      } else if (owner == id) {
        return kNested;
      }
    }
    return TakeSlow();
  }
  // Notes the connection in the thread's record; the destructor takes it
  // out again.
  void Note(ThreadUse* me) {
    me_ = me;
    depth_ = me->depth.load(std::memory_order_relaxed);
    if (depth_ < ThreadUse::kDepth) me->inside[depth_].store(&u_, std::memory_order_relaxed);
    me->depth.store(depth_ + 1, std::memory_order_relaxed);
  }
  void Release() {
    const auto id = reinterpret_cast<uintptr_t>(thisThreadUse);
    if (u_.last == id) {
      ++u_.run;
    } else {
      u_.last = id;
      u_.run = 1;
    }
    if (u_.run >= u_.bias_after) [[unlikely]] {
      ReleaseToBias();
      return;
    }
    u_.owner.store(0, std::memory_order_release);
  }
  Mode TakeSlow();
  void ReleaseToBias();

  ConnUse& u_;
  ThreadUse* me_;   // while biased: the thread's record,
  uint32_t depth_;  // and its depth before this call
  Mode mode_;
};

// MISUSE, "sqlite3: connection in use by another thread".
const Error& InUseError();

}  // namespace orvak::internal

#endif  // ORVAK_SRC_DRIVER_CONN_USE_H_
