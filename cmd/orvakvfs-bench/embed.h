// The start-up notice, printed once on standard error by the benchmark before
// anything else happens.
#ifndef ORVAK_SRC_EMBED_EMBED_H_
#define ORVAK_SRC_EMBED_EMBED_H_

namespace orvak::embed {

void PrintNotice();

}  // namespace orvak::embed

#endif  // ORVAK_SRC_EMBED_EMBED_H_
