// How orvak::Stmt and the C API copy the text and blobs of a bind into
// engine memory.
#ifndef ORVAK_SRC_DRIVER_BIND_COPY_H_
#define ORVAK_SRC_DRIVER_BIND_COPY_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace orvak::internal {

// Text and blobs up to this size go through the arena and the engine copies
// them into the parameter, reusing the parameter's buffer from the previous
// run: cheaper than a heap copy handed over and freed on the next bind.
// Larger ones are copied once, onto the heap, and handed over.
inline constexpr size_t kSmallBindCopy = 1024;

// Copies text into engine memory; short text, the common bind, without a
// call to memcpy: two overlapping words.
inline void CopyText(uint8_t* to, std::string_view text) {
  const size_t n = text.size();
  const char* from = text.data();
  if (n >= 8 && n <= 16) {
    uint64_t head, tail;
    std::memcpy(&head, from, 8);
    std::memcpy(&tail, from + n - 8, 8);
    std::memcpy(to, &head, 8);
    std::memcpy(to + n - 8, &tail, 8);
  } else if (n >= 4 && n < 8) {
    uint32_t head, tail;
    std::memcpy(&head, from, 4);
    std::memcpy(&tail, from + n - 4, 4);
    std::memcpy(to, &head, 4);
    std::memcpy(to + n - 4, &tail, 4);
  } else if (n != 0) {
    std::memcpy(to, from, n);
  }
}

}  // namespace orvak::internal

#endif  // ORVAK_SRC_DRIVER_BIND_COPY_H_
