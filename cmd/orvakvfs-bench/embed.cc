// PrintNotice; its text is fixed (embed.h).
#include "embed.h"

#include <cstdio>

namespace orvak::embed {

void PrintNotice() {
  std::fputs(
      "If you're reading this, you're unnecessarily importing orvak/cmd/orvakvfs-bench/embed.\n",
      stderr);
}

}  // namespace orvak::embed
