// The versions of orvak and of its SQLite (orvak/version.h).
#include "orvak/version.h"

namespace orvak {

std::string_view Version() { return ORVAK_VERSION_STRING; }
std::string_view SQLiteVersion() { return ORVAK_SQLITE_VERSION; }

}  // namespace orvak
