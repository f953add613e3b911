// The two limits on what the host reads from or copies into engine memory.
// A text the engine hands over is read only up to its limit, so a missing
// NUL is a fault rather than a read through the engine's whole memory.
#ifndef ORVAK_SRC_BASE_LIMITS_H_
#define ORVAK_SRC_BASE_LIMITS_H_

#include <cstdint>

namespace orvak::internal {

// The longest text or blob: SQLite's default SQLITE_MAX_LENGTH. Longer
// values bound or returned are TOOBIG; SQL, messages, pragma texts and
// virtual-table arguments are read up to it. Stmt::kMaxLength is its public
// face.
inline constexpr int64_t kMaxLength = 1000000000;

// The longest name read from engine memory: of a function, collation,
// schema, table, VFS or URI parameter.
inline constexpr int64_t kMaxName = 1000000;

}  // namespace orvak::internal

#endif  // ORVAK_SRC_BASE_LIMITS_H_
