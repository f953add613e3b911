// The engine's system callbacks (host_services.cc), through SQL and
// directly.
#include "engine/host_services.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>
#include <sys/wait.h>

#include "driver/conn_state.h"
#include "orvak/conn.h"
#include "orvak/stmt.h"
#include "util/conn_testing.h"

extern "C" {
// C linkage matches functions by name alone, so these hand-written declarations must agree with
// the definitions in every parameter: a difference would still link.
void Z_envZ_host_exit(Z_env_instance_t*, u32);
u32 Z_envZ_host_fwrite(Z_env_instance_t*, u32, u32, u32, u32);
u32 Z_envZ_host_fflush(Z_env_instance_t*, u32);
u32 Z_envZ_host_fclose(Z_env_instance_t*, u32);
}

namespace orvak {
namespace {

using internal::ConnAccess;

TEST(HostServices, JulianMillisAtTheEpochAndAroundIt) {
  using std::chrono::milliseconds;
  using std::chrono::nanoseconds;
  const std::chrono::system_clock::time_point epoch;
  // The cast drops whatever is finer than the clock's own tick, so the one-nanosecond cases reach
  // JulianMillis only where system_clock counts nanoseconds.
  const auto at = [&](nanoseconds d) {
    return internal::JulianMillis(
        epoch + std::chrono::duration_cast<std::chrono::system_clock::duration>(d));
  };
  // The Unix epoch is Julian day 2440587.5, and 2440587.5 * 86400000 = 210866760000000.
  EXPECT_EQ(at(nanoseconds(0)), 210866760000000);
  EXPECT_EQ(at(nanoseconds(999999)), 210866760000000);
  EXPECT_EQ(at(milliseconds(1)), 210866760000001);
  // Tells rounding down from truncation: cutting toward zero would give ...760000000 here, the
  // epoch itself.
  EXPECT_EQ(at(nanoseconds(-1)), 210866759999999);
  EXPECT_EQ(at(milliseconds(-1)), 210866759999999);
  // 2000-01-01T12:00:00Z is Julian day 2451545.0 exactly.
  EXPECT_EQ(at(std::chrono::seconds(946728000)), 2451545LL * 86400000);
}

TEST(HostServices, SqlSeesTheRealTimeAndRandomness) {
  auto c = OpenMemory();
  auto s = MustPrepare(*c,
                       "SELECT unixepoch('now'), datetime('now'), random(), random(), "
                       "length(randomblob(16))");
  // The engine reads system_clock; std::time may read a coarser clock
  // that lags it by a tick, across a second's edge.
  const auto now = [] {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  // 'now' is evaluated inside Step, so the two readings must enclose that call. All three are cut
  // to whole seconds, which keeps their order.
  const int64_t before = now();
  ASSERT_TRUE(s->Step()) << s->Err().Text();
  const int64_t after = now();
  EXPECT_GE(s->ColumnInt64(0), before);
  EXPECT_LE(s->ColumnInt64(0), after);
  EXPECT_EQ(s->ColumnRawText(1).size(), 19u);  // YYYY-MM-DD HH:MM:SS
  EXPECT_NE(s->ColumnInt64(2), s->ColumnInt64(3));
  EXPECT_EQ(s->ColumnInt64(4), 16);
  // Two engines draw their seeds independently.
  auto d = OpenMemory();
  auto t = MustPrepare(*d, "SELECT random()");
  // Starting the statement over makes the value compared below a new draw, not the one checked
  // above.
  ASSERT_FALSE(s->Reset());
  ASSERT_TRUE(s->Step());
  ASSERT_TRUE(t->Step());
  EXPECT_NE(s->ColumnInt64(2), t->ColumnInt64(0));
}

// 16 random bytes of a new connection's engine, as hex.
std::string FirstRandomBlob() {
  // The text is copied out before the statement and its connection go away. Success gives 32 hex
  // digits; a failure gives an empty string, which the forked child below detects by its size.
  auto c = OpenMemory();
  auto s = MustPrepare(*c, "SELECT hex(randomblob(16))");
  if (s == nullptr || !s->Step()) return "";
  return std::string(s->ColumnRawText(0));
}

TEST(HostServices, ConnectionsNeverShareRandomness) {
  // The pool hands out each byte once: many seeds in a row all differ, also
  // across threads, and a forked child does not repeat the parent's next one.
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) EXPECT_TRUE(seen.insert(FirstRandomBlob()).second);
  std::string other;
  // The join orders the thread's write to other before the read below, so no lock is needed.
  std::thread t([&] { other = FirstRandomBlob(); });
  t.join();
  EXPECT_TRUE(seen.insert(other).second);

  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  // The child has only a copy of seen, so it sends its blob through the pipe for the parent to
  // compare. It leaves by _exit, which runs no exit handlers and does not flush stdio buffers
  // inherited from the parent.
  if (pid == 0) {
    const std::string blob = FirstRandomBlob();
    const bool ok = write(fds[1], blob.data(), blob.size()) == static_cast<ssize_t>(blob.size());
    _exit(ok && blob.size() == 32 ? 0 : 1);
  }
  // With the parent's write end closed, a child that dies before writing makes read return 0
  // instead of blocking forever.
  close(fds[1]);
  std::string child(32, '\0');
  EXPECT_EQ(read(fds[0], child.data(), child.size()), 32);
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(seen.insert(child).second);
  // Drawn after the fork: a pool merely duplicated by fork would hand the parent the bytes its
  // child has just used, and this insert would find them present.
  EXPECT_TRUE(seen.insert(FirstRandomBlob()).second) << "the parent repeats its child's seed";
}

// FTS5 draws a locale header for each connection as it opens, and the
// header must be the connection's own, also where connections start with
// ":memory:" open already (instance.cc); FTS5 still knows its values.
TEST(HostServices, ConnectionsNeverShareFts5LocaleHeaders) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    auto c = OpenMemory();
    auto s = MustPrepare(*c, "SELECT hex(substr(fts5_locale('x', 'y'), 1, 16))");
    ASSERT_TRUE(s != nullptr && s->Step());
    EXPECT_TRUE(seen.insert(std::string(s->ColumnRawText(0))).second) << "connection " << i;
  }
  auto c = OpenMemory();
  // Without locale=1 the table would refuse a value made by fts5_locale.
  ASSERT_FALSE(
      c->Exec("CREATE VIRTUAL TABLE f USING fts5(x, locale=1);"
              "INSERT INTO f VALUES(fts5_locale('en', 'hello world'))"));
  auto s = MustPrepare(*c, "SELECT fts5_get_locale(f, 0) FROM f WHERE f MATCH 'hello'");
  ASSERT_TRUE(s != nullptr && s->Step());
  EXPECT_EQ(s->ColumnRawText(0), "en");
}

class HostCallbackTest : public ::testing::Test {
 protected:
  void SetUp() override { c_ = OpenMemory(); }
  Z_env_instance_t* env() { return ConnAccess::State(*c_).wrp->env(); }
  internal::Wrapper& wrapper() { return *ConnAccess::State(*c_).wrp; }
  std::unique_ptr<Conn> c_;
};

TEST_F(HostCallbackTest, RandomnessSleepAndTimeCallbacks) {
  const internal::Ptr_t p = wrapper().New(64);
  // Zeroed first, so that the request for 0 bytes can be seen to write nothing and the one for 64
  // to write something.
  std::memset(wrapper().memory().Bytes(p, 64).data(), 0, 64);
  EXPECT_EQ(Z_envZ_host_randomness(env(), 0, 0, p), 0u);
  EXPECT_EQ(wrapper().memory().Read64(p), 0u);
  EXPECT_EQ(Z_envZ_host_randomness(env(), 0, 64, p), 64u);
  const auto bytes = wrapper().memory().Bytes(p, 64);
  EXPECT_NE(std::count(bytes.begin(), bytes.end(), 0), 64);
  EXPECT_EQ(Z_envZ_host_sleep(env(), 0, 0), 0u);
  // A negative time arrives as the u32 4294967291 and must count as no wait, not as a very long
  // one.
  EXPECT_EQ(Z_envZ_host_sleep(env(), 0, static_cast<u32>(-5)), 0u);
  const int64_t before = internal::JulianMillis(std::chrono::system_clock::now());
  EXPECT_EQ(Z_envZ_host_current_time_64(env(), 0, p), 0u);
  const int64_t got = static_cast<int64_t>(wrapper().memory().Read64(p));
  EXPECT_GE(got, before);
  EXPECT_LE(got, internal::JulianMillis(std::chrono::system_clock::now()));
  wrapper().Free(p);
}

TEST_F(HostCallbackTest, StreamsAreUnconnected) {
  // No items written is fwrite's failure result; the other two report EOF, -1, which comes back as
  // a u32 and is cast to be compared.
  EXPECT_EQ(Z_envZ_host_fwrite(env(), 16, 1, 4, 8), 0u);
  EXPECT_EQ(static_cast<int32_t>(Z_envZ_host_fflush(env(), 8)), -1);
  EXPECT_EQ(static_cast<int32_t>(Z_envZ_host_fclose(env(), 8)), -1);
}

// At namespace scope because ExitHook is a plain function pointer: a lambda converts to one only
// if it captures nothing.
int32_t exit_status = 0;

TEST_F(HostCallbackTest, ExitGoesToTheHookOrStopsTheProcess) {
  const internal::ExitHook old =
      internal::SetExitHook([](int32_t status) { exit_status = status; });
  // The hook returns, and so does the callback, which lets the test go on.
  Z_envZ_host_exit(env(), 3);
  EXPECT_EQ(exit_status, 3);
  Z_envZ_host_exit(env(), static_cast<u32>(-2));
  EXPECT_EQ(exit_status, -2);
  EXPECT_NE(internal::SetExitHook(old), nullptr);
  internal::SetExitHook(nullptr);
  // The call runs in a child process, whose stderr must match the message; the test process itself
  // survives.
  EXPECT_DEATH(Z_envZ_host_exit(env(), 4), "sqlite3: engine exit with status 4");
}

}  // namespace
}  // namespace orvak
