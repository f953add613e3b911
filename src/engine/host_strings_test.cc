#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "engine/instance.h"

namespace orvak::internal {
namespace {

int Sign(u32 r) { return static_cast<int32_t>(r) < 0 ? -1 : r != 0 ? 1 : 0; }
int Sign(int r) { return r < 0 ? -1 : r != 0 ? 1 : 0; }

class HostStringTest : public ::testing::Test {
 protected:
  // Two texts in engine memory, each followed by a NUL.
  std::pair<Ptr_t, Ptr_t> Put(const std::string& a, const std::string& b) {
    const Ptr_t pa = w_->New(a.size() + 1), pb = w_->New(b.size() + 1);
    std::memcpy(w_->memory().Bytes(pa, a.size() + 1).data(), a.c_str(), a.size() + 1);
    std::memcpy(w_->memory().Bytes(pb, b.size() + 1).data(), b.c_str(), b.size() + 1);
    return {pa, pb};
  }
  // Fills the last n bytes of memory with 'x' (no NUL) and returns their address.
  Ptr_t Tail(uint32_t n) {
    const Ptr_t p = static_cast<Ptr_t>(w_->memory().size() - n);
    std::memset(w_->memory().Bytes(p, n).data(), 'x', n);
    return p;
  }
  Z_env_instance_t* env() { return w_->env(); }
  std::unique_ptr<Wrapper> w_ = createWrapper(0);
};

// The engine's comparisons must order text as native SQLite does: bytes
// unsigned, a prefix before its extensions, a length limit honoured.
TEST_F(HostStringTest, AgreeWithTheHostLibrary) {
  const struct {
    std::string a, b;
    u32 n;
  } cases[] = {{"abc", "abc", 3},
               {"abc", "abd", 3},
               {"abd", "abc", 2},
               {"ab", "abc", 3},
               {"", "", 1},
               {"\x80", "\x7f", 1},
               {"same prefix longer one", "same prefix", 22},
               {"x", "y", 0}};
  for (const auto& c : cases) {
    const auto [a, b] = Put(c.a, c.b);
    SCOPED_TRACE(c.a + " / " + c.b);
    EXPECT_EQ(Sign(Z_envZ_host_strcmp(env(), a, b)), Sign(std::strcmp(c.a.c_str(), c.b.c_str())));
    EXPECT_EQ(Sign(Z_envZ_host_strncmp(env(), a, b, c.n)),
              Sign(std::strncmp(c.a.c_str(), c.b.c_str(), c.n)));
    const u32 m = static_cast<u32>(std::min(c.a.size(), c.b.size()) + 1);
    EXPECT_EQ(Sign(Z_envZ_host_memcmp(env(), a, b, m)),
              Sign(std::memcmp(c.a.c_str(), c.b.c_str(), m)));
    EXPECT_EQ(Z_envZ_host_strlen(env(), a), c.a.size());
    const u32 at = Z_envZ_host_memchr(env(), a, 'c', static_cast<u32>(c.a.size()));
    const char* found = static_cast<const char*>(std::memchr(c.a.c_str(), 'c', c.a.size()));
    EXPECT_EQ(at, found ? a + static_cast<u32>(found - c.a.c_str()) : 0u);
  }
}

// strlen reads a word at a time before its vectorised search: lengths on
// either side of each word edge, bytes that look like a NUL to a careless
// word test, and texts without one that reach the end of memory.
TEST_F(HostStringTest, StrlenAcrossWordEdges) {
  const std::string fill[] = {"a", "\x80", "\x01", "\xff", "\x7f\x81"};
  for (const std::string& f : fill) {
    for (size_t n : {0, 1, 7, 8, 9, 15, 16, 17, 31, 32, 33, 40, 100}) {
      std::string text;
      while (text.size() < n) text += f;
      text.resize(n);
      const auto [a, b] = Put(text, "");
      (void)b;
      EXPECT_EQ(Z_envZ_host_strlen(env(), a), n) << n << " of " << static_cast<int>(f[0]);
    }
  }
  for (uint32_t n : {8u, 9u, 31u, 32u, 33u, 64u})
    EXPECT_DEATH(Z_envZ_host_strlen(env(), Tail(n)), "engine trap: out-of-bounds memory access")
        << n;
}

// A call stops where its answer is known; only one that would have to read
// past the end of memory traps, as the engine's own loop would.
TEST_F(HostStringTest, StopAtTheAnswerAndTrapOnlyPastTheEnd) {
  const Ptr_t tail = Tail(4);
  const auto [other, unused] = Put("xxy", "");
  (void)unused;
  EXPECT_NE(Z_envZ_host_memcmp(env(), tail, other, 100), 0u);
  EXPECT_NE(Z_envZ_host_strncmp(env(), tail, other, 100), 0u);
  EXPECT_EQ(Z_envZ_host_memchr(env(), tail, 'x', 100), tail);
  EXPECT_EQ(Z_envZ_host_memcmp(env(), tail, tail, 4), 0u);
  EXPECT_EQ(Z_envZ_host_strncmp(env(), tail, tail, 4), 0u);
  const char* trap = "engine trap: out-of-bounds memory access";
  EXPECT_DEATH(Z_envZ_host_strlen(env(), tail), trap);
  EXPECT_DEATH(Z_envZ_host_strcmp(env(), tail, tail), trap);
  EXPECT_DEATH(Z_envZ_host_memcmp(env(), tail, tail, 5), trap);
  EXPECT_DEATH(Z_envZ_host_memchr(env(), tail, 'y', 5), trap);
  EXPECT_DEATH(Z_envZ_host_strlen(env(), static_cast<u32>(w_->memory().size())), trap);
}

}  // namespace
}  // namespace orvak::internal
