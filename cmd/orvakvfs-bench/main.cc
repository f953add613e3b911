// orvakvfs-bench: measures the block VFS, plain and sealed, on a fixed
// insert and point-select workload, and prints one line of rates per mode.
//
// Start-up happens in a fixed order, before the header: the start-up notice
// on standard error, then the block VFS's own registration of "orvak". The
// command itself registers "raw" and "enc" and runs the workload on each.
// Nothing but the workload runs inside the timed intervals: no output, and
// the selected rows are never read.
#include <sched.h>

#include <cstdio>

#include "embed.h"
#include "orvak/orvakvfs/orvakvfs.h"
#include "workload.h"

#if defined(__linux__)
#define ORVAK_TARGET_OS "linux"
#else
#error "orvakvfs-bench is built for Linux only"
#endif

#if defined(__aarch64__)
#define ORVAK_TARGET_ARCH "arm64"
#elif defined(__x86_64__)
#define ORVAK_TARGET_ARCH "amd64"
#elif defined(__i386__)
#define ORVAK_TARGET_ARCH "386"
#elif defined(__arm__)
#define ORVAK_TARGET_ARCH "arm"
#elif defined(__riscv) && __riscv_xlen == 64
#define ORVAK_TARGET_ARCH "riscv64"
#else
#define ORVAK_TARGET_ARCH "unknown"
#endif

namespace {

// The CPUs this process may run on, counted once, before anything else runs.
const int kUsableCPUs = [] {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
  return 1;  // the calling process's own mask: the call does not fail
}();

}  // namespace

int main() {
  orvak::embed::PrintNotice();
  orvak::orvakvfs::RegisterDefault();

  std::printf("orvakvfs-bench on %s/%s (%d CPU)\n", ORVAK_TARGET_OS, ORVAK_TARGET_ARCH,
              kUsableCPUs);
  orvak::orvakvfs::Register("raw", false);
  orvak::orvakvfs::Register("enc", true);
  orvak::bench_cmd::Run(stdout, "native block-vfs (raw)", "file:/r.db?vfs=raw");
  orvak::bench_cmd::Run(stdout, "native block-vfs +AEAD", "file:/e.db?vfs=enc");
  return 0;
}
