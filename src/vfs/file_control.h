// File-control requests: the engine's xFileControl turned into calls on a
// file's optional capabilities.
#ifndef ORVAK_SRC_VFS_FILE_CONTROL_H_
#define ORVAK_SRC_VFS_FILE_CONTROL_H_

#include <cstdint>

#include "vfs/bridge.h"

namespace orvak::vfs::internal {

// Answers request op with argument arg (an engine address whose meaning
// depends on op) for a file with the given capabilities; NOTFOUND for a
// request the file cannot serve, which makes the engine use its own
// behaviour. Callable for any File: a wrapper implementing FileControl calls
// it with the file it wraps.
ErrorCode vfsFileControlImpl(Wrapper& w, const fileCaps& caps, FcntlOpcode op, Ptr_t arg);
ErrorCode vfsFileControlImpl(Wrapper& w, File& file, FcntlOpcode op, Ptr_t arg);

}  // namespace orvak::vfs::internal

#endif  // ORVAK_SRC_VFS_FILE_CONTROL_H_
