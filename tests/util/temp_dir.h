// A fresh directory for one test's files, removed with everything in it when
// the object goes away.
#ifndef ORVAK_TESTS_UTIL_TEMP_DIR_H_
#define ORVAK_TESTS_UTIL_TEMP_DIR_H_

#include <string>
#include <string_view>

namespace orvak::testing {

class TempDir {
 public:
  // Under base (default: TMPDIR, else /tmp).
  explicit TempDir(std::string_view base = {});
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name.
  std::string File(std::string_view name) const;

 private:
  std::string path_;
};

}  // namespace orvak::testing

#endif  // ORVAK_TESTS_UTIL_TEMP_DIR_H_
