// The engine's ABI for the host: SQLite's constants (SQLITE_ROW,
// SQLITE_OPEN_CREATE, SQLITE_FCNTL_VFS_POINTER, ...) from the pinned
// amalgamation's own sqlite3.h, the one the engine is compiled with, and the
// layouts of the records the host reads in engine memory (glue/abi.h).
//
// sqlite3.h also declares SQLite's functions, which the host never has: it
// calls the engine's, through ENGINE(). Here every one of them is marked
// unavailable, so a native call fails to compile instead of linking against
// whatever native SQLite a program carries. (A file that includes sqlite3.h
// itself before this header, as a test comparing with native SQLite does,
// keeps its declarations as they are.) Its pointer-valued macros
// (SQLITE_STATIC, SQLITE_TRANSIENT) are native pointers; the engine's forms
// are below.
#ifndef ORVAK_SRC_ENGINE_SQLITE_ABI_H_
#define ORVAK_SRC_ENGINE_SQLITE_ABI_H_

#include <cstdint>

#ifndef SQLITE3_H
#define SQLITE_API \
  __attribute__((unavailable("the host calls the engine's SQLite, through ENGINE()")))
#include "sqlite/sqlite3.h"  // the amalgamation's, copied into the engine's build folder
#undef SQLITE_API
#endif

#include "engine/glue/abi.h"

namespace orvak::internal {

// SQLITE_TRANSIENT as a wasm32 destructor argument: the engine copies the
// bytes before the call returns.
inline constexpr uint32_t kSqliteTransient = static_cast<uint32_t>(-1);

}  // namespace orvak::internal

#endif  // ORVAK_SRC_ENGINE_SQLITE_ABI_H_
