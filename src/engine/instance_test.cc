// Engines made from the image of an initialised engine must start exactly as
// one instantiated from the module, even in a memory a previous engine wrote
// all over, and must share nothing with one another.
#include "engine/instance.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace orvak::internal {
namespace {

// An engine instantiated from the module and initialised, as the first
// engine of a process is.
std::unique_ptr<Wrapper> Instantiated() {
  (void)createWrapper(0);  // sets up the runtime and the module, once
  auto w = std::make_unique<Wrapper>();
  EXPECT_FALSE(w->memory().Reserve(5));
  ENGINE_MODULE(instantiate)(w->Module(), w->env());
  ENGINE(_initialize)(w->Module());
  EXPECT_EQ(ENGINE(initialize_host)(w->Module()), 0u);
  return w;
}

// Memory, stack pointer and table as a new instance has them.
void ExpectSameStart(Wrapper& got, Wrapper& want) {
  ASSERT_EQ(got.memory().size(), want.memory().size());
  EXPECT_EQ(std::memcmp(got.memory().base(), want.memory().base(), want.memory().size()), 0);
  const Z_engine_instance_t& g = *got.Module();
  const Z_engine_instance_t& w = *want.Module();
  EXPECT_EQ(g.Z_env_instance, got.env());
  EXPECT_EQ(g.Z_envZ_memory, &got.memory().Slice());
  EXPECT_EQ(g.w2c___stack_pointer, w.w2c___stack_pointer);
  ASSERT_EQ(g.w2c_T0.size, w.w2c_T0.size);
  EXPECT_EQ(g.w2c_T0.max_size, w.w2c_T0.max_size);
  for (uint32_t i = 0; i < w.w2c_T0.size; ++i) {
    const wasm_rt_funcref_t &a = g.w2c_T0.data[i], &b = w.w2c_T0.data[i];
    EXPECT_EQ(a.func_type, b.func_type) << i;
    EXPECT_EQ(a.func, b.func) << i;
    EXPECT_EQ(a.module_instance, b.module_instance == nullptr ? nullptr : &g) << i;
  }
}

TEST(InstanceTest, CopiesStartAsAnInstantiatedEngine) {
  auto first = createWrapper(0);  // the image exists from here on
  auto copy = createWrapper(0);
  auto want = Instantiated();
  ExpectSameStart(*copy, *want);
  ExpectSameStart(*first, *want);
}

// The isolation of connections: a memory given back, after its engine grew it
// and wrote every byte of it, holds nothing of that for the next engine.
TEST(InstanceTest, AReusedMemoryHoldsNothingOfItsLastEngine) {
  auto want = Instantiated();
  uint8_t* base = nullptr;
  uint64_t grown = 0;
  {
    auto w = createWrapper(0);
    w->Free(w->New(1 << 20));
    grown = w->memory().size();
    std::memset(w->memory().base(), 0x5a, grown);
    base = w->memory().base();
    EXPECT_FALSE(w->Close());
  }
  auto next = createWrapper(0);
  ASSERT_EQ(next->memory().base(), base);  // the spare was taken
  ExpectSameStart(*next, *want);
  Memory& m = next->memory();
  const uint64_t size = m.size();
  ASSERT_GE(m.Grow(static_cast<int64_t>((grown - size) / kWasmPage), kMaxPages), 0);
  for (uint64_t p = size; p < grown; p += 8) ASSERT_EQ(m.Read64(static_cast<Ptr_t>(p)), 0u) << p;
}

// The engine's random numbers are seeded by each engine's first use, not
// taken along in the image.
TEST(InstanceTest, EnginesDrawRandomnessOfTheirOwn) {
  auto a = createWrapper(0), b = createWrapper(0);
  std::vector<std::vector<uint8_t>> drawn;
  for (Wrapper* w : {a.get(), b.get()}) {
    const Ptr_t p = w->New(16);
    ENGINE(sqlite3_randomness)(w->Module(), 16, p);
    auto bytes = w->memory().Bytes(p, 16);
    drawn.emplace_back(bytes.begin(), bytes.end());
  }
  EXPECT_NE(drawn[0], drawn[1]);
}

}  // namespace
}  // namespace orvak::internal
