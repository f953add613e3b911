// Engine instances for connections.
#ifndef ORVAK_SRC_WRAP_H_
#define ORVAK_SRC_WRAP_H_

#include <memory>

#include "internal/sqlite3_wrap/wrap.h"

namespace orvak::internal {

// A fresh engine instance in its own memory, initialised and ready for
// sqlite3_open_v2. A memory limit (pages; 0 for none) raises or lowers Max and
// sets the engine's soft heap limit 8 pages below it.
std::unique_ptr<Wrapper> createWrapper(int64_t memory_limit_pages);

}  // namespace orvak::internal

#endif  // ORVAK_SRC_WRAP_H_
