// Instantiates the templates of the public headers with the types users pass
// them, so that consume.sh's headers mode compiles their bodies under the
// strictest warnings a user's build may have (a header's template is checked
// only where it is instantiated). consume.sh puts an include of every public
// header before this file.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orvak/orvak.h"

namespace {

class Table : public orvak::VTab, public orvak::VTabDestroyer, public orvak::VTabUpdater {
 public:
  orvak::Error BestIndex(orvak::IndexInfo&) override { return {}; }
  std::expected<std::unique_ptr<orvak::VTabCursor>, orvak::Error> Open() override {
    return std::unexpected(orvak::Error(orvak::ErrorCode::ERROR));
  }
  orvak::Error Destroy() override { return {}; }
};

}  // namespace

// Each column read, for every kind of type Get takes (char is not one: text
// is read as a string).
template <typename... T>
void ReadAll(const orvak::Stmt& s) {
  int col = 0;
  (static_cast<void>(s.Get<T>(col++)), ...);
  (static_cast<void>(s.Get<std::optional<T>>(col++)), ...);
}

void UseTemplates(orvak::Conn& c, orvak::Stmt& s) {
  ReadAll<bool, signed char, unsigned char, short, unsigned short, int, unsigned, long,
          unsigned long, long long, unsigned long long, int8_t, uint8_t, int16_t, uint16_t, int32_t,
          uint32_t, int64_t, uint64_t, size_t, ptrdiff_t, float, double, std::string_view,
          std::string, std::span<const uint8_t>, std::vector<uint8_t>>(s);

  const std::vector<uint8_t> blob{1, 2};
  const std::string text = "t";
  static_cast<void>(s.BindAll(nullptr, true, 'c', static_cast<signed char>(-1), uint8_t{1},
                              short{-1}, uint16_t{1}, -1, 1u, -1L, 1UL, -1LL, 1ULL, size_t{1},
                              ptrdiff_t{-1}, 1.5f, 2.5, "text", text, std::string_view(text),
                              std::span<const uint8_t>(blob), blob, std::optional<int>(),
                              std::optional<uint64_t>(1), std::optional<std::string>("o")));
  static_cast<void>(c.Exec("SELECT ?, ?, ?", 1, uint64_t{2}, "three"));

  static_cast<void>(c.CreateModule<Table>("t", nullptr, nullptr));

  orvak::vfs::OpenFlag flags = orvak::vfs::OpenFlag::READWRITE | orvak::vfs::OpenFlag::CREATE;
  flags &= ~orvak::vfs::OpenFlag::CREATE;
  flags |= orvak::vfs::OpenFlag::CREATE;
  static_cast<void>(orvak::vfs::Has(flags, orvak::vfs::OpenFlag::CREATE));

  const orvak::Error err;
  static_cast<void>(err.As<orvak::ErrorCode>());
  static_cast<void>(err.As<orvak::ExtendedErrorCode>());
  static_cast<void>(orvak::vfs::Result<uint32_t>{});
}
