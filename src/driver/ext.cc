// Connection initialisers (the extension registry) and the default logger.
#include "driver/ext.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "driver/func_builtin.h"

namespace orvak {
namespace {

std::shared_mutex extRegistryMtx;
std::vector<std::function<Error(Conn&)>> extRegistry;  // guarded by extRegistryMtx

// Swapped whole and atomically, so a reader needs no lock and never sees a half-replaced logger.
std::atomic<std::shared_ptr<const LogFunction>> defaultLogger;

}  // namespace

void RegisterExtension(std::function<Error(Conn&)> init) {
  std::unique_lock lock(extRegistryMtx);
  extRegistry.push_back(std::move(init));
}

void SetDefaultLogger(LogFunction logger) {
  // An empty function is stored as null, which DefaultLogger turns back into an empty LogFunction.
  defaultLogger.store(logger ? std::make_shared<const LogFunction>(std::move(logger)) : nullptr);
}

namespace internal {

LogFunction DefaultLogger() {
  auto logger = defaultLogger.load();
  return logger ? *logger : LogFunction();
}

Error initExtensions(Conn& c) {
  ORVAK_RETURN_IF_ERROR(RegisterBuiltinFunctions(c));
  // Shared, so connections can open concurrently. It is held while the initialisers run, so none
  // of them may call RegisterExtension, which needs the same mutex exclusively.
  std::shared_lock lock(extRegistryMtx);
  for (const auto& init : extRegistry) ORVAK_RETURN_IF_ERROR(init(c));
  return {};
}

}  // namespace internal
}  // namespace orvak
