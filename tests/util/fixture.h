// Files under tests/fixtures of the source tree (whose place the build
// records).
#ifndef ORVAK_TESTS_UTIL_FIXTURE_H_
#define ORVAK_TESTS_UTIL_FIXTURE_H_

#include <string>
#include <string_view>

namespace orvak::testing {

// The path of tests/fixtures/name.
std::string FixturePath(std::string_view name);

// Writes the gzip-compressed fixture name, uncompressed, to path; false when
// it cannot (the fixture or gzip missing).
bool UnpackFixture(std::string_view name, const std::string& path);

}  // namespace orvak::testing

#endif  // ORVAK_TESTS_UTIL_FIXTURE_H_
