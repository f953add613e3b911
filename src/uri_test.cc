#include "uri.h"

#include <gtest/gtest.h>

namespace orvak::internal {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

TEST(ParseURIQueryTest, Cases) {
  const struct {
    const char* uri;
    std::optional<Pairs> want;
  } cases[] = {
      {"file:a.db", Pairs{}},
      {"file:a.db?_pragma=A&_pragma=B", Pairs{{"_pragma", "A"}, {"_pragma", "B"}}},
      {"file:a.db?k=a%3Db+c&x", Pairs{{"k", "a=b c"}, {"x", ""}}},
      {"file:a.db?k=v=w", Pairs{{"k", "v=w"}}},     // split at the first "="
      {"file:a.db?k=a;b&j=1", Pairs{{"j", "1"}}},   // ";" skips the pair
      {"file:a.db?k=%zz&j=2", Pairs{{"j", "2"}}},   // so does a bad escape
      {"file:a.db?k=%4&j=3", Pairs{{"j", "3"}}},    // and a short one
      {"file:a.db?k=1#frag", Pairs{{"k", "1"}}},
      {"file:a%zz.db?k=1", std::nullopt},           // bad escape before the query
      {"file:a\n.db?k=1", std::nullopt},            // control character
  };
  for (const auto& c : cases) EXPECT_EQ(ParseURIQuery(c.uri), c.want) << c.uri;
}

}  // namespace
}  // namespace orvak::internal
