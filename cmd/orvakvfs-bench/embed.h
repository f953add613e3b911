// The start-up notice, printed once on standard error by the benchmark before
// anything else happens.
#ifndef ORVAK_CMD_ORVAKVFS_BENCH_EMBED_H_
#define ORVAK_CMD_ORVAKVFS_BENCH_EMBED_H_

namespace orvak::embed {

void PrintNotice();

}  // namespace orvak::embed

#endif  // ORVAK_CMD_ORVAKVFS_BENCH_EMBED_H_
