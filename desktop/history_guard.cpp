#include "desktop/history_guard.hpp"

#include "core/ble/service.hpp"

namespace halvora::desktop {

async::Task<std::optional<std::string>> ensure_history_not_persisting(ServiceState state, std::uint64_t serial) {
  std::shared_ptr<core::ble::BleServiceHandle> handle;
  {
    auto slot = co_await state.ble_service->lock();
    handle = *slot;
  }
  if (!handle) co_return std::nullopt;
  auto syncing = co_await handle->syncing_serials->lock();
  if (syncing->contains(serial)) co_return std::string(kHistoryPersistingText);
  co_return std::nullopt;
}

}  // namespace halvora::desktop
