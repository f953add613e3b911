// Instance creation: a fresh engine instance in its own memory, and the
// engine's memory import, which the instance asks for while it is made.
//
// Instantiating the module and running the engine's one-time initialisation
// (the C library's constructors, sqlite3_initialize with its built-in
// functions) gives every instance the same state, and costs more than the
// rest of an open. So the first instance is made that way and its state taken
// as an image: its memory, its instance record (the stack pointer, the
// module's one mutable global) and its function table. Every later instance
// starts from a copy of the image. Its memory reads exactly as the first one
// did after its initialisation, and none of it comes from another
// connection: a reused memory is brought back to the image as it is released
// (mem_unix.cc). The initialisation calls no host service that keeps state
// for the instance (no handle, no randomness: those come with the first
// open), so the host side of a copy is as new as its memory. The records of
// closed engines are kept for the next ones with their function tables, which
// the module never writes.
#include "engine/instance.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "base/fault.h"

namespace orvak::internal {
namespace {

// The instance record holds the imports, the stack pointer and the table,
// and nothing else that a copy would have to make anew: a module that gains
// a memory, a table or a global of its own changes this size, and the copy
// below must learn of it.
static_assert(sizeof(Z_engine_instance_t) ==
              offsetof(Z_engine_instance_t, w2c_T0) + sizeof(wasm_rt_funcref_table_t));

// The state of an initialised engine.
struct EngineImage {
  explicit EngineImage(Wrapper& w)
      : memory(w.memory()), record(*w.Module()), origin(w.Module()) {
    const wasm_rt_funcref_table_t& t = w.Module()->w2c_T0;
    table.assign(t.data, t.data + t.size);
  }
  MemoryImage memory;
  Z_engine_instance_t record;             // its table and imports are the origin's
  std::vector<wasm_rt_funcref_t> table;   // entries close over the origin
  const Z_engine_instance_t* origin;      // the instance it was taken from
};

std::mutex image_mu;
std::atomic<const EngineImage*> image{nullptr};  // set once, then kept

// Instance records of closed engines, kept with their tables; never
// destroyed, so that what they hold stays reachable to the end.
constexpr size_t kMaxKeptModules = 16;
std::mutex kept_mu;
auto& kept = *new std::vector<std::unique_ptr<Z_engine_instance_t>>;  // guarded by kept_mu

std::unique_ptr<Z_engine_instance_t> TakeModule() {
  std::lock_guard lock(kept_mu);
  if (kept.empty()) return nullptr;
  auto m = std::move(kept.back());
  kept.pop_back();
  return m;
}

// Makes w's instance a copy of the image, in a memory that holds its image.
Error CopyOf(const EngineImage& from, Wrapper& w) {
  if (Error err = w.memory().Reserve(from.memory)) return err;
  if (auto m = TakeModule()) {
    const wasm_rt_funcref_table_t table = m->w2c_T0;  // closes over m already
    *m = from.record;
    m->w2c_T0 = table;
    w.set_module(std::move(m));
  } else {
    Z_engine_instance_t* n = w.Module();
    *n = from.record;
    // Every entry is written below: the table needs no zeroing first. The
    // runtime frees it (wasm_rt_free_funcref_table).
    const wasm_rt_funcref_table_t& t = from.record.w2c_T0;
    n->w2c_T0.data =
        static_cast<wasm_rt_funcref_t*>(malloc(std::max<size_t>(t.size, 1) * sizeof *t.data));
    if (n->w2c_T0.data == nullptr) Fault(kOutOfMemory);
    const uintptr_t moved =
        reinterpret_cast<uintptr_t>(n) - reinterpret_cast<uintptr_t>(from.origin);
    for (uint32_t i = 0; i < t.size; ++i) {
      wasm_rt_funcref_t f = from.table[i];
      if (f.module_instance != nullptr)
        f.module_instance =
            reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(f.module_instance) + moved);
      n->w2c_T0.data[i] = f;
    }
  }
  Z_engine_instance_t* m = w.Module();
  m->Z_env_instance = w.env();
  m->Z_envZ_memory = &w.memory().Slice();
  return {};
}

// Instantiates the module in w and initialises the engine.
Error Instantiate(Wrapper& w) {
  if (Error err = w.memory().Reserve(5)) return err;
  ENGINE_MODULE(instantiate)(w.Module(), w.env());
  ENGINE(_initialize)(w.Module());
  if (const Res_t rc = ENGINE(initialize_host)(w.Module()); rc != 0) {
    if (rc == static_cast<Res_t>(ErrorCode::NOMEM)) return ErrorCode::NOMEM;
    Fault(AssertErr());
  }
  Check(w.handles().size() == 0 && w.regions().empty());
  std::lock_guard lock(image_mu);
  if (image.load() == nullptr) image.store(new EngineImage(w));
  return {};
}

}  // namespace

std::expected<std::unique_ptr<Wrapper>, Error> newWrapper(int64_t memory_limit_pages) {
  static std::once_flag once;
  std::call_once(once, [] {
    wasm_rt_init();
    ENGINE_MODULE(init_module)();
  });
  auto w = std::make_unique<Wrapper>();
  const EngineImage* from = image.load(std::memory_order_acquire);
  if (Error err = from != nullptr ? CopyOf(*from, *w) : Instantiate(*w))
    return std::unexpected(err);
  if (memory_limit_pages > 0) {
    const int64_t pages = static_cast<int64_t>(w->memory().size() / kWasmPage);
    const int64_t max = std::max(std::min(memory_limit_pages, kMaxPages), pages);
    w->memory().set_max(max);
    ENGINE(sqlite3_soft_heap_limit64)(w->Module(), static_cast<u64>((max - 8) * kWasmPage));
  }
  return w;
}

void releaseModule(std::unique_ptr<Z_engine_instance_t> m) {
#if ORVAK_ENGINE_HAS_SEGMENT
  // The segment form leaves the last instance run current; a record freed or
  // reused must not stay so.
  if (orvak_engine_segment_mode) orvak_segment_forget(m.get());
#endif
  if (m->w2c_T0.data != nullptr) {
    std::lock_guard lock(kept_mu);
    if (kept.size() < kMaxKeptModules) {
      kept.push_back(std::move(m));
      return;
    }
  }
  ENGINE_MODULE(free)(m.get());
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
