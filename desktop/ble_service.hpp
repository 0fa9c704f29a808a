// The foreground BLE service of the desktop: its start-up, the forwarder of its events to the web
// interface, the status announcement, and the background refresh that the tray's "Scan Now" asks for.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "core/ble/service.hpp"
#include "core/types/records.hpp"
#include "desktop/app.hpp"
#include "desktop/tray.hpp"

namespace halvora::desktop {

// log level "info", source "ble-desktop", 3 and 2, a stall limit of 8 s, 3 connect attempts, no
// persistence; the default storage target.
core::BleServiceConfig foreground_ble_config();

// Starts the foreground service once: publishes its handle and configuration in the managed state,
// starts the forwarder and announces the first status.
async::Task<void> init_foreground_ble(App app, std::optional<TrayStatusItem> status_item);

// The web-interface event of a service event, if it has one: the name and the payload (keys sorted).
std::optional<std::pair<std::string, Json>> forwarded_event(const core::ble::BleEvent& event);
// Whether a service event is followed by a status announcement.
bool refreshes_status(const core::ble::BleEvent& event);

// Turns service events into web-interface events until the channel closes.
async::Task<void> forward_ble_events(App app, async::Broadcast<core::ble::BleEvent>::Receiver events,
                                     std::optional<TrayStatusItem> status_item);

// Reads the status word, shows it on the tray line (when there is one) and emits
// "ble-status-changed". Emit failures are dropped.
async::Task<void> refresh_ble_status(App app, std::optional<TrayStatusItem> status_item);

// While the computer is known to have no adapter, looks for one every kAdapterProbeInterval and
// announces the status when one appears. Never ends.
async::Task<void> watch_adapter_presence(App app, std::optional<TrayStatusItem> status_item);

// Announces the status of a command that is about to use the radio ("scanning" or "busy"), runs it,
// then announces the status as it stands after it: the page follows work it started itself.
template <class T>
async::Task<T> with_status_announced(App app, const char* word, async::Task<T> work);

// For a command that asks the person before it uses the radio: it announces "busy" itself once the
// answer is yes (confirm_radio_work); this announces the status as it stands after it.
template <class T>
async::Task<T> with_status_refreshed(App app, async::Task<T> work);

// The listener of "ble-scan-requested": starts a background refresh and returns at once.
void on_ble_scan_requested(const App& app, const std::optional<TrayStatusItem>& status_item);

// One background refresh with its events: "scanning" first, then the list and one event per device,
// then the status again.
async::Task<void> foreground_refresh(App app, std::optional<TrayStatusItem> status_item);

template <class T>
async::Task<T> with_status_announced(App app, const char* word, async::Task<T> work) {
  (void)emit_ble_status(app, core::BleStatus{word, std::nullopt});
  T result = co_await std::move(work);
  co_await refresh_ble_status(app, std::nullopt);
  co_return result;
}

template <class T>
async::Task<T> with_status_refreshed(App app, async::Task<T> work) {
  T result = co_await std::move(work);
  co_await refresh_ble_status(app, std::nullopt);
  co_return result;
}

}  // namespace halvora::desktop
