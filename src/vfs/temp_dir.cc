/*
 * Keeps the address of the owner's string pointer, not a copy, so each read sees the current
 * directory; null gives empty.
 */
#include "vfs/temp_dir.h"

#include <atomic>

namespace orvak::vfs::internal {
namespace {

std::atomic<char* const*> source{nullptr};

}  // namespace

void SetTempDirectorySource(char* const* dir) { source.store(dir, std::memory_order_release); }

std::string ImposedTempDirectory() {
  char* const* dir = source.load(std::memory_order_acquire);
  if (dir == nullptr || *dir == nullptr) return {};
  return *dir;
}

}  // namespace orvak::vfs::internal
