// The C API transcripts (capi_transcript.h, and with the argument
// "callbacks" capi_callbacks_transcript.h, its files in the working
// directory) on the native amalgamation, for the C API's tests to compare
// with orvak's: a program of its own, as the native library's sqlite3_*
// names are orvak's C API's too.
#include <cstdio>
#include <cstring>

#include "capi_callbacks_transcript.h"
#include "capi_transcript.h"

int main(int argc, char** argv) {
  const std::string out = argc > 1 && std::strcmp(argv[1], "callbacks") == 0
                              ? capi_callbacks_transcript::Run("")
                              : capi_transcript::Run();
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}
