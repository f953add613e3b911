/*
 * Finds fixtures under a directory fixed at compile time and unpacks them with the gzip program,
 * holding the whole output in memory before writing it.
 */
#include "util/fixture.h"

#include <filesystem>
#include <fstream>

#include "util/child.h"

namespace orvak::testing {

std::string FixturePath(std::string_view name) {
  return std::string(ORVAK_TEST_FIXTURES) + "/" + std::string(name);
}

bool UnpackFixture(std::string_view name, const std::string& path) {
  const std::string from = FixturePath(name);
  if (!std::filesystem::exists(from)) return false;
  const RunResult r = RunProgram({"gzip", "-dc", from});
  if (r.status != 0) return false;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << r.output;
  // Flushing here lets a failed write show in the result.
  return static_cast<bool>(out.flush());
}

}  // namespace orvak::testing
