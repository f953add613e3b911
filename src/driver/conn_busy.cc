// Waiting for a locked database: the busy timeout. (The busy handler, a
// hook, is in hooks.cc.)
//
// A busy timeout (sqlite3_busy_timeout, PRAGMA busy_timeout) makes the engine
// call host_busy_timeout instead of its own sleeping loop, which sleeps in
// steps of growing length and so can oversleep a lock released early. Here a
// wait retries at once while retries are rare, and only retries that come
// less than 1 ms after the previous busy callback pause, for a random time of
// at most about 2.1 ms, so that connections contending for one lock drift
// apart instead of waking in step. The wait gives up once tmout ms have
// passed since its first call, by a monotonic clock.
#include "driver/conn_busy.h"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>

#include "driver/conn_state.h"
#include "orvak/conn.h"

namespace orvak {

namespace internal {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::nanoseconds kClose{1000000};  // retries closer than this pause
constexpr uint64_t kPauseMask = 0x1FFFFF;            // at most 2097151 ns

// splitmix64 over an atomic counter: each taker gets its own step, so the
// generator needs no lock and never hands two threads the same number.
std::atomic<uint64_t> randomState{static_cast<uint64_t>(Clock::now().time_since_epoch().count())};

}  // namespace

uint64_t randomUint63() {
  uint64_t z = randomState.fetch_add(0x9E3779B97F4A7C15ull, std::memory_order_relaxed) +
               0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return (z ^ (z >> 31)) >> 1;
}

bool busyTimeout(ConnState& s, int32_t count, int32_t tmout) {
  if (s.interrupt.Ended()) return false;
  Clock::time_point now = Clock::now();
  if (count == 0) {
    s.busy1st = now;
  } else if (now - s.busy1st >= std::chrono::milliseconds(tmout)) {
    return false;
  }
  if (now - s.busylst < kClose) {
    const uint64_t pause = randomUint63() & kPauseMask;
    const timespec ts{0, static_cast<long>(pause)};
    nanosleep(&ts, nullptr);
    now = Clock::now();
  }
  s.busylst = now;
  return true;
}

}  // namespace internal

Error Conn::BusyTimeout(std::chrono::milliseconds timeout) {
  internal::ConnState& s = *s_;
  if (s.handle == 0) return ErrorCode::MISUSE;
  ORVAK_IN_USE(s, internal::InUseError());
  const int64_t ms = std::clamp<int64_t>(timeout.count(), 0, INT32_MAX);
  const Res_t rc = ENGINE(sqlite3_busy_timeout)(s.wrp->Module(), s.handle, static_cast<u32>(ms));
  return internal::ErrorOf(*this, rc);
}

}  // namespace orvak

using orvak::internal::AtEdge;
using orvak::internal::ConnState;
using Env = Z_env_instance_t;

extern "C" {

u32 Z_envZ_host_busy_timeout(Env* env, u32 count, u32 tmout) {
  return AtEdge([&]() -> u32 {
    orvak::internal::ConnState* s = orvak::internal::StateOf(env);
    if (s == nullptr) return 0;
    return orvak::internal::busyTimeout(*s, static_cast<int32_t>(count),
                                        static_cast<int32_t>(tmout))
               ? 1
               : 0;
  });
}

}  // extern "C"
