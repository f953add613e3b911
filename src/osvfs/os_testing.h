// Helpers for the tests of the operating-system VFS: engine name records for
// OpenFilename, and opening files of vfsOS directly.
#ifndef ORVAK_SRC_OSVFS_OS_TESTING_H_
#define ORVAK_SRC_OSVFS_OS_TESTING_H_

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/instance.h"
#include "orvak/vfs/vfs.h"
#include "osvfs/file.h"
#include "osvfs/os.h"

namespace orvak::vfs::internal {

// An engine with file-name records in its memory, as the engine lays them
// out: four NULs, the name, each URI key and value, and an empty key.
class NameMaker {
 public:
  NameMaker() : w_(orvak::internal::createWrapper(0)) {}

  Filename Make(const std::string& name, OpenFlag flags,
                const std::vector<std::pair<std::string, std::string>>& params = {}) {
    std::string rec(4, '\0');
    rec += name;
    rec += '\0';
    for (const auto& [k, v] : params) {
      rec += k;
      rec += '\0';
      rec += v;
      rec += '\0';
    }
    rec.append(4, '\0');
    const Ptr_t p = w_->New(rec.size());
    std::copy(rec.begin(), rec.end(), w_->memory().Bytes(p, rec.size()).begin());
    return orvak::vfs::internal::NewFilename(w_.get(), p + 4, flags);
  }

  Wrapper& wrapper() { return *w_; }

 private:
  std::unique_ptr<Wrapper> w_;
};

// Opens name on the OS VFS and returns the vfsFile, or the error.
inline std::expected<std::unique_ptr<vfsFile>, Error> OpenOS(NameMaker& names,
                                                             const std::string& name,
                                                             OpenFlag flags) {
  auto* vf = dynamic_cast<VFSFilename*>(vfsOS().get());
  std::expected<Opened, Error> o = vf->OpenFilename(names.Make(name, flags), flags);
  if (!o) return std::unexpected(o.error());
  return std::unique_ptr<vfsFile>(static_cast<vfsFile*>(o->file.release()));
}

constexpr OpenFlag kMainRW = OpenFlag::READWRITE | OpenFlag::CREATE | OpenFlag::MAIN_DB;

}  // namespace orvak::vfs::internal

#endif  // ORVAK_SRC_OSVFS_OS_TESTING_H_
