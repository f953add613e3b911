// The start-up notice, printed once on standard error by the benchmark before
// anything else happens. The command's output is fixed: standard error holds
// this one line, which names the place of the code that prints it
// (orvak/cmd/orvakvfs-bench/embed), and standard output the results, so that
// a script reading the results never mistakes the notice for one.
#ifndef ORVAK_CMD_ORVAKVFS_BENCH_EMBED_H_
#define ORVAK_CMD_ORVAKVFS_BENCH_EMBED_H_

namespace orvak::embed {

void PrintNotice();

}  // namespace orvak::embed

#endif  // ORVAK_CMD_ORVAKVFS_BENCH_EMBED_H_
