#include "driver/uri.h"

#include <gtest/gtest.h>

namespace orvak::internal {
namespace {

// Key and value of each pair; "<none>" for a pair kept without a value.
using Pairs = std::vector<std::pair<std::string, std::string>>;

Pairs Decoded(std::string_view uri) {
  Pairs out;
  for (const URIParam& p : ParseURIQuery(uri)) out.emplace_back(p.key, p.value.value_or("<none>"));
  return out;
}

TEST(ParseURIQueryTest, Cases) {
  const struct {
    const char* uri;
    Pairs want;
  } cases[] = {
      {"file:a.db", Pairs{}},
      {"file:a.db?_pragma=A&_pragma=B", Pairs{{"_pragma", "A"}, {"_pragma", "B"}}},
      {"file:a.db?k=a%3Db+c&x", Pairs{{"k", "a=b c"}, {"x", ""}}},
      {"file:a.db?k=v=w", Pairs{{"k", "v=w"}}},  // split at the first "="
      {"file:a.db?&&k=1&", Pairs{{"k", "1"}}},   // empty pairs name nothing
      {"file:a.db?k=1#frag&j=2", Pairs{{"k", "1"}}},
      // A value that cannot be read keeps its key, so that it can be refused.
      {"file:a.db?k=a;b&j=1", Pairs{{"k", "<none>"}, {"j", "1"}}},
      {"file:a.db?k=%zz&j=2", Pairs{{"k", "<none>"}, {"j", "2"}}},
      {"file:a.db?k=%4&j=3", Pairs{{"k", "<none>"}, {"j", "3"}}},
      {"file:a.db?k=a\nb&j=4", Pairs{{"k", "<none>"}, {"j", "4"}}},
      {"file:a.db?k=a%3Bb", Pairs{{"k", "a;b"}}},  // an escaped ";" is data
      // A key that cannot be read names no parameter.
      {"file:a.db?%zz=1&k;x=2&j=5", Pairs{{"j", "5"}}},
      // The path is not the query's business.
      {"file:a%zz.db?k=1", Pairs{{"k", "1"}}},
      {"file:a\n.db?k=1", Pairs{{"k", "1"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(Decoded(c.uri), c.want) << c.uri;
  const std::vector<URIParam> params = ParseURIQuery("file:a.db?x=1&_pragma=a;b");
  ASSERT_EQ(params.size(), 2u);
  EXPECT_EQ(params[1].pair, "_pragma=a;b");
}

TEST(SharedMemoryOpenOfTest, Cases) {
  constexpr uint32_t kRWC = 0x2 | 0x4 | 0x40, kMemory = 0x80, kShared = 0x20000, kPrivate = 0x40000;
  const struct {
    const char* filename;
    uint32_t flags;
    const char* name;  // null: not a shared in-memory database
    const char* uri;
    uint32_t open_flags;
  } cases[] = {
      {"file::memory:?cache=shared", kRWC, ":memory:", "file:///%3Amemory%3A?vfs=v", kRWC},
      {"file:db?mode=memory&cache=shared", kRWC, "db", "file:///db?vfs=v", kRWC},
      {"file:db", kRWC | kMemory | kShared, "db", "file:///db?vfs=v", kRWC},
      {"file:db?mode=memory", kRWC | kShared, "db", "file:///db?vfs=v", kRWC},
      // Other parameters stay, re-escaped; "vfs" goes.
      {"file:a%20b+c?vfs=x&mode=memory&cache=shared&psow=0&_pragma=f(1)", kRWC, "a b+c",
       "file:///a%20b%2Bc?psow=0&_pragma=f%281%29&vfs=v", kRWC},
      // As SQLite reads them: decoded keys, %00 ends a part, empty keys and
      // the fragment name nothing, the last setting wins.
      {"file:x?cach%65=shared&mode=memory", kRWC, "x", "file:///x?vfs=v", kRWC},
      {"file:x%00y?mode=memory&cache=shared", kRWC, "x", "file:///x?vfs=v", kRWC},
      {"file:x?mode=memory&&=z&cache=shared#&cache=private", kRWC, "x", "file:///x?vfs=v", kRWC},
      {"file:x?mode=memory&cache=shared&cache=private", kRWC, nullptr, nullptr, 0},
      {"file:x?mode=memory&cache=shared&mode=rw", kRWC, nullptr, nullptr, 0},
      {"file:x?mode=memory&cache=shared", kRWC | kPrivate, "x", "file:///x?vfs=v", kRWC},
      {"file:x", kRWC | kMemory | kShared | kPrivate, nullptr, nullptr, 0},
      {"file:///x?mode=memory&cache=shared", kRWC, "/x", "file:////x?vfs=v", kRWC},
      {"file://localhost/x?mode=memory&cache=shared", kRWC, "/x", "file:////x?vfs=v", kRWC},
      // Read-only stays read-only; "mode=memory" alone opens read-write.
      {"file:x", 0x1 | kMemory | kShared, "x", "file:///x?vfs=v", 0x1},
      {"file:x?mode=memory&cache=shared", 0x1, "x", "file:///x?vfs=v", 0x2 | 0x4},
      // What the engine refuses is left to it.
      {"file://host/x?mode=memory&cache=shared", kRWC, nullptr, nullptr, 0},
      {"file:x?mode=memory&cache=bogus", kRWC, nullptr, nullptr, 0},
      {"file:x?mode=rwc&cache=shared", 0x1, nullptr, nullptr, 0},
      // Not shared, not in memory, not a URI, or nameless.
      {"file::memory:", kRWC, nullptr, nullptr, 0},
      {"file:x.db?cache=shared", kRWC, nullptr, nullptr, 0},
      {":memory:", kRWC | kShared, nullptr, nullptr, 0},
      {"x", kRWC | kMemory | kShared, nullptr, nullptr, 0},
      {"file:?mode=memory&cache=shared", kRWC, nullptr, nullptr, 0},
  };
  for (const auto& c : cases) {
    const std::optional<SharedMemoryOpen> got = SharedMemoryOpenOf(c.filename, c.flags, "v");
    if (c.name == nullptr) {
      EXPECT_FALSE(got) << c.filename << ": " << got->uri;
      continue;
    }
    ASSERT_TRUE(got) << c.filename;
    EXPECT_EQ(got->name, c.name) << c.filename;
    EXPECT_EQ(got->uri, c.uri) << c.filename;
    EXPECT_EQ(got->flags, c.open_flags) << c.filename;
  }
}

}  // namespace
}  // namespace orvak::internal
