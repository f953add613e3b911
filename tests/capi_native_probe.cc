// The C API transcript (capi_transcript.h) on the native amalgamation, for
// the C API's test to compare with orvak's: a program of its own, as the
// native library's sqlite3_* names are orvak's C API's too.
#include <cstdio>

#include "capi_transcript.h"

int main() {
  const std::string out = capi_transcript::Run();
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}
