// The version of orvak and of the SQLite engine inside it.
#ifndef ORVAK_VERSION_H_
#define ORVAK_VERSION_H_

#include <string_view>

#define ORVAK_VERSION_MAJOR 0
#define ORVAK_VERSION_MINOR 2
#define ORVAK_VERSION_PATCH 0
#define ORVAK_VERSION_STRING "0.2.0"
// MAJOR * 1000000 + MINOR * 1000 + PATCH, as SQLITE_VERSION_NUMBER counts.
#define ORVAK_VERSION_NUMBER 2000

// The SQLite release every connection's engine is built from.
#define ORVAK_SQLITE_VERSION "3.53.2"
#define ORVAK_SQLITE_VERSION_NUMBER 3053002

// What follows is orvak's API: exported from a shared liborvak, whose
// own code is otherwise hidden.
#pragma GCC visibility push(default)

namespace orvak {

// The version of the library linked in, which may differ from the header's
// ORVAK_VERSION_STRING when a shared library was replaced.
std::string_view Version();
// The SQLite version of the engine inside the library, e.g. "3.53.2".
std::string_view SQLiteVersion();

}  // namespace orvak

#pragma GCC visibility pop

#endif  // ORVAK_VERSION_H_
