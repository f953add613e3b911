// SQLite's C API on orvak where user code is called back: the transcript of
// capi_callbacks_transcript.h must be the native amalgamation's, call for
// call.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "capi_callbacks_transcript.h"
#include "util/program.h"
#include "util/temp_dir.h"

namespace {

using orvak::testing::RunProgram;
using orvak::testing::TempDir;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    lines.push_back(text.substr(start, nl - start));
  return lines;
}

TEST(CApiCallbacksTest, TranscriptIsNativeSqlites) {
  TempDir ours_dir, native_dir;
  const std::string ours = capi_callbacks_transcript::Run(ours_dir.path() + "/");
  const auto native = RunProgram(ORVAK_CAPI_NATIVE_PROBE, {"callbacks"}, "", native_dir);
  ASSERT_EQ(native.status, 0) << native.err;
  const std::vector<std::string> a = Lines(ours), b = Lines(native.out);
  for (size_t i = 0; i < std::min(a.size(), b.size()); i++)
    ASSERT_EQ(a[i], b[i]) << "line " << i + 1;
  EXPECT_EQ(a.size(), b.size()) << ours;
}

}  // namespace
