#include "base/secure_random.h"

#include <cerrno>

#include <sys/random.h>

namespace orvak::internal {

Error SecureRandom(std::span<uint8_t> buf) {
  size_t done = 0;
  while (done < buf.size()) {
    // Requests of up to 256 bytes are never cut short once the pool is
    // ready; a signal before that makes getrandom fail with EINTR.
    const ssize_t n = getrandom(buf.data() + done, buf.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::System(errno, "getrandom");  // a kernel without it (before 3.17)
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

}  // namespace orvak::internal
