// Engine instances: one per connection, each in its own memory.
#ifndef ORVAK_SRC_ENGINE_INSTANCE_H_
#define ORVAK_SRC_ENGINE_INSTANCE_H_

#include <cstdint>
#include <expected>
#include <memory>

#include "engine/wrap.h"

namespace orvak::internal {

// A fresh engine instance in its own memory, initialised and ready for
// sqlite3_open_v2. A memory limit (pages, at most kMaxPages; 0 for the
// default, the largest memory the engine can address) lowers Max and sets
// the engine's soft heap limit 8 pages below it. An instance that cannot get
// its memory (no address space for the reservation, or the system refusing
// its first pages) is a NOMEM error value.
std::expected<std::unique_ptr<Wrapper>, Error> newWrapper(int64_t memory_limit_pages);
// newWrapper for tests and tools: a failure is an internal fault.
std::unique_ptr<Wrapper> createWrapper(int64_t memory_limit_pages);

// Gives back the instance record of a closed engine. A few are kept for the
// next engines with their function tables, which the module never changes and
// which close over the record itself; the rest are freed.
void releaseModule(std::unique_ptr<Z_engine_instance_t> m);

}  // namespace orvak::internal

#endif  // ORVAK_SRC_ENGINE_INSTANCE_H_
