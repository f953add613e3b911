// The engine's system callbacks: randomness, sleep, the clock, exit and the
// standard streams.
//
// Randomness is the kernel's, fetched a page at a time (every connection
// seeds its engine as it opens, and a system call each time costs more than
// the rest of the seeding) and handed out once: no two requests get the same
// bytes, and bytes handed out are wiped from the pool. The pool lives in a
// page the kernel clears in a forked child (MADV_WIPEONFORK), so a child
// never hands out what its parent will; where that cannot be had, every
// request asks the kernel.
//
// Exit and the streams are reached only from diagnostic code that this
// system never runs. The streams are not connected: writes go nowhere and
// flushing or closing reports failure, so diagnostic output can never
// interleave with the host's own. Exit hands its status to a process-wide
// hook; without one the process stops with a message, because the engine
// instance cannot continue after a fatal error and returning into it would
// run on in a broken state.
#include "engine/host_services.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include <sys/mman.h>
#include <sys/random.h>

#include "base/fault.h"
#include "base/secure_random.h"
#include "engine/wrap.h"

namespace orvak::internal {
namespace {
std::atomic<ExitHook> exit_hook{nullptr};

// Fills buf from the kernel's secure random source; it cannot fail but for a
// broken system.
void KernelRandom(uint8_t* buf, size_t n) {
  if (Error err = SecureRandom({buf, n})) Fault("sqlite3: " + err.Text());
}

// Kernel randomness not yet handed out: bytes[0, left). A forked child sees
// the page as zeros, an empty pool.
struct RandomPool {
  uint64_t left;
  uint8_t bytes[4096 - sizeof(uint64_t)];
};
constexpr size_t kMaxPooled = 256;  // larger requests go to the kernel

RandomPool* Pool() {
  static RandomPool* const pool = []() -> RandomPool* {
    void* p = mmap(nullptr, sizeof(RandomPool), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                   -1, 0);
    if (p == MAP_FAILED) return nullptr;
#ifdef MADV_WIPEONFORK
    if (madvise(p, sizeof(RandomPool), MADV_WIPEONFORK) == 0) {
#ifdef MADV_DONTDUMP
      (void)madvise(p, sizeof(RandomPool), MADV_DONTDUMP);
#endif
      return static_cast<RandomPool*>(p);
    }
#endif
    // A kernel without MADV_WIPEONFORK (before 4.14): no pool, every
    // request goes to the kernel.
    munmap(p, sizeof(RandomPool));
    return nullptr;
  }();
  return pool;
}
std::mutex pool_mu;

}  // namespace

void PooledRandom(uint8_t* buf, size_t n) {
  RandomPool* pool = n <= kMaxPooled ? Pool() : nullptr;
  if (pool == nullptr) return KernelRandom(buf, n);
  std::lock_guard lock(pool_mu);
  if (pool->left < n) {
    KernelRandom(pool->bytes, sizeof pool->bytes);
    pool->left = sizeof pool->bytes;
  }
  uint8_t* from = pool->bytes + pool->left - n;
  std::memcpy(buf, from, n);
  std::memset(from, 0, n);  // the pool is the kernel's again: no later read shows them
  pool->left -= n;
}

ExitHook SetExitHook(ExitHook hook) { return exit_hook.exchange(hook, std::memory_order_acq_rel); }

// 210866760000000 is the Unix epoch, Julian day 2440587.5, in milliseconds.
// floor, not a plain cast: an instant before the epoch belongs to the
// millisecond that starts before it.
int64_t JulianMillis(std::chrono::system_clock::time_point t) {
  const auto ms = std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch());
  return ms.count() + 210866760000000;
}

}  // namespace orvak::internal

using orvak::internal::AtEdge;
using orvak::internal::WrapperOf;

// Fills n bytes at p from the operating system's secure random source.
extern "C" u32 Z_envZ_host_randomness(Z_env_instance_t* env, u32, u32 n, u32 p) {
  return AtEdge([&]() -> u32 {
    auto buf = WrapperOf(env).memory().Bytes(p, n);
    orvak::internal::PooledRandom(buf.data(), buf.size());
    return n;
  });
}

extern "C" u32 Z_envZ_host_sleep(Z_env_instance_t*, u32, u32 microseconds) {
  const int32_t us = static_cast<int32_t>(microseconds);
  if (us > 0) std::this_thread::sleep_for(std::chrono::microseconds(us));
  return 0;
}

// The current time as Julian day number times 86400000, in milliseconds.
extern "C" u32 Z_envZ_host_current_time_64(Z_env_instance_t* env, u32, u32 p) {
  return AtEdge([&]() -> u32 {
    const int64_t ms = orvak::internal::JulianMillis(std::chrono::system_clock::now());
    WrapperOf(env).memory().Write64(p, static_cast<uint64_t>(ms));
    return 0;
  });
}

// When the hook returns, the engine's exit traps (see glue_sys.c).
extern "C" void Z_envZ_host_exit(Z_env_instance_t*, u32 status) {
  AtEdge([&] {
    const int32_t code = static_cast<int32_t>(status);
    if (const orvak::internal::ExitHook hook =
            orvak::internal::exit_hook.load(std::memory_order_acquire)) {
      hook(code);
      return;
    }
    // Said here rather than raised: nothing may unwind through the engine,
    // and the process is to stop either way. (Its death test,
    // host_services_test.cc, leaves no coverage counts: it aborts.)
    std::fprintf(stderr, "sqlite3: engine exit with status %d\n", static_cast<int>(code));
    std::abort();
  });
}

extern "C" u32 Z_envZ_host_fwrite(Z_env_instance_t*, u32, u32, u32, u32) { return 0; }

extern "C" u32 Z_envZ_host_fflush(Z_env_instance_t*, u32) { return static_cast<u32>(-1); }

extern "C" u32 Z_envZ_host_fclose(Z_env_instance_t*, u32) { return static_cast<u32>(-1); }
