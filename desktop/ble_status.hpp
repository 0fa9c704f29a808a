// The status word of Bluetooth work, computed from the managed state; the command answer, the
// "ble-status-changed" event and the tray line all come from this one rule.
#pragma once

#include "core/async/asio.hpp"
#include "core/types/ble_status.hpp"
#include "desktop/service_state.hpp"

namespace halvora::desktop {

// Never fails and never waits for the radio: the answer is a snapshot.
async::Task<core::BleStatus> scanner_status(ServiceState state);

}  // namespace halvora::desktop
