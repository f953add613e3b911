/*
 * Creates a uniquely named directory on construction and deletes its tree on destruction.
 */
#include "util/temp_dir.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace orvak::testing {

TempDir::TempDir(std::string_view base) {
  std::string root(base);
  if (root.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    root = tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp";
  }
  std::string tmpl = root + "/orvak-test-XXXXXX";
  // mkdtemp replaces the six X characters in place, so tmpl then holds the real name.
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed under " + root);
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload reports failures through ec instead of throwing from the destructor.
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::File(std::string_view name) const { return path_ + "/" + std::string(name); }

}  // namespace orvak::testing
