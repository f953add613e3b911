/*
 * Copies whole files through binary streams, so no newline is translated; WriteFile's temporary
 * stream closes before it returns.
 */
#include "util/files.h"

#include <fstream>
#include <iterator>

namespace orvak::testing {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

}  // namespace orvak::testing
