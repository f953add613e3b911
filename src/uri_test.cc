#include "uri.h"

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

}  // namespace
}  // namespace orvak::internal
