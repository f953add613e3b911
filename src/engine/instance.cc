// Instance creation: a fresh engine instance in its own memory, and the
// engine's memory import, which the instance asks for while it is made.
#include "engine/instance.h"

#include <algorithm>
#include <mutex>
#include <string>

#include "base/fault.h"

namespace orvak::internal {

std::expected<std::unique_ptr<Wrapper>, Error> newWrapper(int64_t memory_limit_pages) {
  static std::once_flag once;
  std::call_once(once, [] {
    wasm_rt_init();
    ENGINE_MODULE(init_module)();
  });
  auto w = std::make_unique<Wrapper>();
  if (Error err = w->memory().Reserve(5)) return std::unexpected(err);
  ENGINE_MODULE(instantiate)(w->Module(), w->env());
  ENGINE(_initialize)(w->Module());
  if (const Res_t rc = ENGINE(initialize_host)(w->Module()); rc != 0) {
    if (rc == static_cast<Res_t>(ErrorCode::NOMEM)) return std::unexpected(ErrorCode::NOMEM);
    Fault(AssertErr());
  }
  if (memory_limit_pages > 0) {
    const int64_t pages = static_cast<int64_t>(w->memory().size() / kWasmPage);
    const int64_t max = std::max(std::min(memory_limit_pages, kMaxPages), pages);
    w->memory().set_max(max);
    ENGINE(sqlite3_soft_heap_limit64)(w->Module(), static_cast<u64>((max - 8) * kWasmPage));
  }
  return w;
}

std::unique_ptr<Wrapper> createWrapper(int64_t memory_limit_pages) {
  auto w = newWrapper(memory_limit_pages);
  if (!w) Fault(w.error().Text());
  return std::move(*w);
}

}  // namespace orvak::internal

// host_memory: the instance's memory, asked for once when it is made.
extern "C" wasm_rt_memory_t* Z_envZ_memory(Z_env_instance_t* env) {
  return &orvak::internal::WrapperOf(env).memory().Slice();
}
