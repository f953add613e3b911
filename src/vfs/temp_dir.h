// The directory for temporary files that a layer above may impose on the
// operating-system VFS: SQLite's sqlite3_temp_directory, which the C API
// keeps and may change at any time.
#ifndef ORVAK_SRC_VFS_TEMP_DIR_H_
#define ORVAK_SRC_VFS_TEMP_DIR_H_

#include <string>

namespace orvak::vfs::internal {

// Makes *dir (a C string that the owner may replace or clear) the directory
// the operating-system VFS creates temporary files in while it is set and
// not empty. Set once, before any connection opens.
void SetTempDirectorySource(char* const* dir);

// *dir of the source, or empty when there is none.
std::string ImposedTempDirectory();

}  // namespace orvak::vfs::internal

#endif  // ORVAK_SRC_VFS_TEMP_DIR_H_
