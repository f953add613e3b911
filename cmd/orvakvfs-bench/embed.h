// The start-up notice, printed once on standard error by the benchmark before
// anything else happens.
// It exists only because the command's fixed start-up output begins with it.
#ifndef ORVAK_CMD_ORVAKVFS_BENCH_EMBED_H_
#define ORVAK_CMD_ORVAKVFS_BENCH_EMBED_H_

namespace orvak::embed {

void PrintNotice();

}  // namespace orvak::embed

#endif  // ORVAK_CMD_ORVAKVFS_BENCH_EMBED_H_
