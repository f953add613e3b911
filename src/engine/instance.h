// Engine instances: one per connection, each in its own memory.
#ifndef ORVAK_SRC_ENGINE_INSTANCE_H_
#define ORVAK_SRC_ENGINE_INSTANCE_H_

#include <cstdint>
#include <expected>
#include <memory>
#include <string_view>

#include "engine/wrap.h"

namespace orvak::internal {

// A fresh engine instance in its own memory, initialised and ready for
// sqlite3_open_v2. A memory limit (pages, at most kMaxPages; 0 for the
// default, the largest memory the engine can address) lowers Max and sets
// the engine's soft heap limit 8 pages below it. An instance that cannot get
// its memory (no address space for the reservation, or the system refusing
// its first pages) is a NOMEM error value.
//
// first_open and flags name the database the caller opens first in it, with
// openDatabase, where it knows: ":memory:" with no memory limit, the one
// database every engine opens alike, comes open already in an engine started
// from an image of one that opened it, taken the first time with those flags.
std::expected<std::unique_ptr<Wrapper>, Error> newWrapper(int64_t memory_limit_pages,
                                                          std::string_view first_open = {},
                                                          uint32_t flags = 0);

// sqlite3_open_v2(name, cell, flags, NULL) in w's engine. Where w came open
// with that database already (newWrapper), its handle goes to cell instead,
// and the randomness that the open drew is drawn anew, as the open would
// have drawn it; where the database asked for is another, the one open is
// closed first.
Res_t openDatabase(Wrapper& w, Ptr_t name, Ptr_t cell, uint32_t flags);
// newWrapper for tests and tools: a failure is an internal fault.
std::unique_ptr<Wrapper> createWrapper(int64_t memory_limit_pages);

// Gives back the instance record of a closed engine. A few are kept for the
// next engines with their function tables, which the module never changes and
// which close over the record itself; the rest are freed.
void releaseModule(std::unique_ptr<Z_engine_instance_t> m);

}  // namespace orvak::internal

#endif  // ORVAK_SRC_ENGINE_INSTANCE_H_
