#include "desktop/history_guard.hpp"

#include "core/ble/service.hpp"

namespace halvora::desktop {

async::Task<bool> history_sync_running(ServiceState state, std::uint64_t serial) {
  std::shared_ptr<core::ble::BleServiceHandle> handle;
  {
    auto slot = co_await state.ble_service->lock();
    handle = *slot;
  }
  if (!handle) co_return false;
  auto syncing = co_await handle->syncing_serials->lock();
  co_return syncing->contains(serial);
}

async::Task<std::optional<std::string>> ensure_history_not_persisting(ServiceState state, std::uint64_t serial) {
  // Awaited on its own line: GCC mishandles a by-value argument of a coroutine awaited inside a condition.
  const bool running = co_await history_sync_running(std::move(state), serial);
  if (running) co_return std::string(kHistoryPersistingText);
  co_return std::nullopt;
}

}  // namespace halvora::desktop
