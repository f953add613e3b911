// Memory for key material: pages kept out of core dumps (MADV_DONTDUMP) and
// locked in RAM where the process may lock memory (mlock; a refusal, EPERM
// or ENOMEM, is quietly accepted: the pages are then only kept out of
// dumps). Every master key, derived key and secret of the sealed VFS lives
// here; the copies OpenSSL keeps inside its cipher and MAC contexts do not.
#ifndef ORVAK_SRC_SEALVFS_SECURE_MEMORY_H_
#define ORVAK_SRC_SEALVFS_SECURE_MEMORY_H_

#include <cstddef>

namespace orvak::sealvfs::internal {

// n bytes (n > 0), zeroed. Thread-safe. Throws std::bad_alloc, as new does,
// when the system has no memory to map.
void* SecureAlloc(size_t n);
// Wipes and gives back the n bytes at p from SecureAlloc(n); p may be null.
void SecureFree(void* p, size_t n);

}  // namespace orvak::sealvfs::internal

#endif  // ORVAK_SRC_SEALVFS_SECURE_MEMORY_H_
