// Instance creation, the engine's memory import, its host services
// (randomness, sleep, time) and the forwarders of its VFS callbacks.
#include "wrap.h"

#include <sys/random.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <thread>

#include "internal/errutil/error.h"
#include "vfs/bridge.h"

namespace orvak::internal {

std::unique_ptr<Wrapper> createWrapper(int64_t memory_limit_pages) {
  static std::once_flag once;
  std::call_once(once, [] {
    wasm_rt_init();
    ENGINE_MODULE(init_module)();
  });
  auto w = std::make_unique<Wrapper>();
  w->memory().Grow(5, 65536);
  ENGINE_MODULE(instantiate)(w->Module(), w->env());
  ENGINE(_initialize)(w->Module());
  if (const Res_t rc = ENGINE(initialize_host)(w->Module()); rc != 0)
    Fault(rc == 7 ? std::string(kOutOfMemory) : AssertErr());
  if (memory_limit_pages > 0) {
    const int64_t pages = static_cast<int64_t>(w->memory().size() / kWasmPage);
    const int64_t max = std::max(memory_limit_pages, pages);
    w->memory().set_max(max);
    ENGINE(sqlite3_soft_heap_limit64)(w->Module(), static_cast<u64>((max - 8) * kWasmPage));
  }
  return w;
}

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

// host_memory: the instance's memory, asked for once when it is made.
extern "C" wasm_rt_memory_t* Z_envZ_memory(Z_env_instance_t* env) {
  return &WrapperOf(env).memory().Slice();
}

// Fills n bytes at p from the operating system's secure random source.
extern "C" u32 Z_envZ_host_randomness(Z_env_instance_t* env, u32, u32 n, u32 p) {
  return AtEdge([&]() -> u32 {
    auto buf = WrapperOf(env).memory().Bytes(p, n);
    size_t done = 0;
    while (done < buf.size()) {
      const ssize_t got = getrandom(buf.data() + done, buf.size() - done, 0);
      if (got < 0) {
        if (errno == EINTR) continue;
        orvak::internal::Fault("sqlite3: " + orvak::Error::System(errno, "getrandom").Text());
      }
      done += static_cast<size_t>(got);
    }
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
