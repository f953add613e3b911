// orvakvfs-bench: measures the block VFS plain and sealed.
#include <sched.h>
#include <sys/utsname.h>

#include <cstdio>

#include "embed/embed.h"

namespace {

int UsableCPUs() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
  return 1;
}

}  // namespace

int main() {
  orvak::embed::PrintNotice();
  std::printf("orvakvfs-bench on %s/%s (%d CPU)\n", "linux", "amd64", UsableCPUs());
  std::printf("the block VFS is not built yet: no runs\n");
  return 0;
}
