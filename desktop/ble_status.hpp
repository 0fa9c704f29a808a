// The status word of Bluetooth work, computed from the managed state; the command answer, the
// "ble-status-changed" event and the tray line all come from this one rule.
#pragma once

#include <chrono>

#include "core/async/asio.hpp"
#include "core/types/ble_status.hpp"
#include "desktop/service_state.hpp"

namespace halvora::desktop {

// The word for a computer without a usable Bluetooth adapter (none plugged in, or no BlueZ).
inline constexpr const char* kNoAdapterWord = "no-adapter";
// How often an absent adapter is looked for again (a dongle plugged in, BlueZ started).
inline constexpr std::chrono::seconds kAdapterProbeInterval{2};

// Never fails and never waits for the radio: the answer is a snapshot. With the radio free and
// nothing running, a computer known to have no adapter answers "no-adapter" instead of "idle".
async::Task<core::BleStatus> scanner_status(ServiceState state);

// What is known of the adapter: whether the Bluetooth stack listed one at the last look. Unknown
// until the first look; process-wide, like the shared central.
enum class AdapterPresence { Unknown, Present, Absent };
AdapterPresence adapter_presence();
void note_adapter_presence(AdapterPresence presence);

// Asks the Bluetooth stack for its adapters (bounded by the adapter-list time-out) and records the
// answer; returns it.
async::Task<AdapterPresence> probe_adapter_presence();

}  // namespace halvora::desktop
