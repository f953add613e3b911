// Engine instances: one per connection, each in its own memory.
#ifndef ORVAK_SRC_ENGINE_INSTANCE_H_
#define ORVAK_SRC_ENGINE_INSTANCE_H_

#include <cstdint>
#include <memory>

#include "engine/wrap.h"

namespace orvak::internal {

// A fresh engine instance in its own memory, initialised and ready for
// sqlite3_open_v2. A memory limit (pages; 0 for none) raises or lowers Max and
// sets the engine's soft heap limit 8 pages below it.
std::unique_ptr<Wrapper> createWrapper(int64_t memory_limit_pages);

}  // namespace orvak::internal

#endif  // ORVAK_SRC_ENGINE_INSTANCE_H_
