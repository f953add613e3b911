// PrintNotice; its text is fixed.
#include "embed.h"

#include <cstdio>

namespace orvak::embed {

void PrintNotice() {
  std::fputs("If you're reading this, you're unnecessarily importing orvak/src/embed.\n", stderr);
}

}  // namespace orvak::embed
