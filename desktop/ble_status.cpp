// The status rule up to what the managed state alone can tell: without a running BLE service the
// word is "disabled"; with one, a live monitor or a held radio makes it "busy", otherwise "idle".
// The running service's own scanner state and syncing set take their place here once that
// service exists.
#include "desktop/ble_status.hpp"

namespace halvora::desktop {

async::Task<core::BleStatus> scanner_status(ServiceState state) {
  bool live_monitor = false;
  {
    auto slot = co_await state.live_monitor->lock();
    live_monitor = static_cast<bool>(*slot);
  }
  auto service = co_await state.ble_service->lock();
  if (!*service) co_return core::BleStatus{"disabled", std::nullopt};
  if (live_monitor) co_return core::BleStatus{"busy", std::nullopt};
  // Only looked at, never taken.
  if (state.radio_permits->available() > 0) co_return core::BleStatus{"idle", std::nullopt};
  co_return core::BleStatus{"busy", std::nullopt};
}

}  // namespace halvora::desktop
