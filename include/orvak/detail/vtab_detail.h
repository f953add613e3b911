// Helpers of the Conn::CreateModule template (orvak/conn.h); not part of the
// API. They turn a module's table type into the capability bits the engine
// is told and its constructors into constructors of the base VTab; the
// driver's CreateModule (src/driver/vtab/vtab.cc) does the rest.
#ifndef ORVAK_DETAIL_VTAB_DETAIL_H_
#define ORVAK_DETAIL_VTAB_DETAIL_H_

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <type_traits>

#include "orvak/error.h"
#include "orvak/vtab.h"

// What follows is orvak's API: exported from a shared liborvak, whose
// own code is otherwise hidden.
#pragma GCC visibility push(default)

namespace orvak {

class Conn;

namespace detail {

enum VTabCapability : uint32_t {
  kVTabCreate = 1 << 0,  // a create constructor: CREATE VIRTUAL TABLE works
  kVTabDestroy = 1 << 1,
  kVTabUpdate = 1 << 2,
  kVTabRename = 1 << 3,
  kVTabOverload = 1 << 4,
  kVTabIntegrity = 1 << 5,
  kVTabTxn = 1 << 6,
  kVTabSavepoint = 1 << 7,
};

template <typename T>
constexpr uint32_t VTabCapabilitiesOf() {
  uint32_t caps = 0;
  if constexpr (std::is_base_of_v<VTabDestroyer, T>) caps |= kVTabDestroy;
  if constexpr (std::is_base_of_v<VTabUpdater, T>) caps |= kVTabUpdate;
  if constexpr (std::is_base_of_v<VTabRenamer, T>) caps |= kVTabRename;
  if constexpr (std::is_base_of_v<VTabOverloader, T>) caps |= kVTabOverload;
  if constexpr (std::is_base_of_v<VTabChecker, T>) caps |= kVTabIntegrity;
  if constexpr (std::is_base_of_v<VTabTxn, T>) caps |= kVTabTxn;
  if constexpr (std::is_base_of_v<VTabSavepointer, T>) caps |= kVTabSavepoint;
  return caps;
}

template <typename T>
VTabConstructor<VTab> EraseVTabConstructor(VTabConstructor<T> f) {
  if (!f) return nullptr;
  return
      [f = std::move(f)](
          Conn& c, std::string_view module, std::string_view schema, std::string_view table,
          std::span<const std::string_view> args) -> std::expected<std::unique_ptr<VTab>, Error> {
        auto t = f(c, module, schema, table, args);
        if (!t) return std::unexpected(t.error());
        return std::unique_ptr<VTab>(std::move(*t));
      };
}

Error CreateModule(Conn& c, std::string_view name, uint32_t caps, VTabConstructor<VTab> create,
                   VTabConstructor<VTab> connect);

}  // namespace detail
}  // namespace orvak

#pragma GCC visibility pop

#endif  // ORVAK_DETAIL_VTAB_DETAIL_H_
