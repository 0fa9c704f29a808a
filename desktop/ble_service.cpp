/*
 * Runs the desktop's foreground Bluetooth service and keeps the page and the tray line in step
 * with it. init_foreground_ble creates the service, fills its slots in the managed state and
 * spawns two loops: one turns service events into page events, the other looks again for an absent
 * adapter. Start-up, both loops and a requested background scan announce through
 * refresh_ble_status, which computes the word afresh from the managed state, so no caller has to
 * know the current status. The handle must be in its slot before the first announcement, or the
 * word would be "disabled".
 */
#include "desktop/ble_service.hpp"

#include <type_traits>

#include "base/log.hpp"
#include "core/async/timeout.hpp"
#include "desktop/ble_devices.hpp"
#include "desktop/ble_status.hpp"

namespace halvora::desktop {

namespace {

constexpr const char* kLogTarget = "halvora_desktop_lib";

// Payloads of forwarded events carry their keys sorted, as the web interface has always received them.
using SortedJson = nlohmann::json;

// Going through text keeps the sorted key order, because the parser inserts the keys in the order
// it reads them.
Json to_ordered(const SortedJson& j) { return Json::parse(j.dump()); }

}  // namespace

core::BleServiceConfig foreground_ble_config() {
  core::BleServiceConfig c;
  c.storage_target = core::default_storage_target();
  c.log_level = "info";
  core::BleIngestSettings ingest;
  ingest.source = "ble-desktop";
  ingest.batch_size = 3;
  ingest.flush_interval_secs = 2;
  ingest.stall_timeout_secs = 8;
  ingest.connect_attempts = 3;
  ingest.persist_enabled = false;
  c.ingest = ingest;
  return c;
}

// The branch is picked at compile time for each event type; a type without a branch of its own
// falls to the last one and gives nullopt.
std::optional<std::pair<std::string, Json>> forwarded_event(const core::ble::BleEvent& event) {
  namespace ev = core::ble::event;
  return std::visit(
      [](const auto& e) -> std::optional<std::pair<std::string, Json>> {
        using E = std::decay_t<decltype(e)>;
        SortedJson j;
        if constexpr (std::is_same_v<E, ev::DeviceDiscovered>) {
          // Shares its payload builder with foreground_refresh, so the page sees one shape from
          // both; that builder fixes the key order itself, hence no to_ordered here.
          return std::make_pair(std::string("ble-device-discovered"),
                                device_discovered_payload(device_list_entry(e.device)));
        } else if constexpr (std::is_same_v<E, ev::SyncStarted>) {
          j["serialNumber"] = static_cast<std::int64_t>(e.serial);
          return std::make_pair(std::string("sync-started"), to_ordered(j));
        } else if constexpr (std::is_same_v<E, ev::SyncProgress>) {
          // Serial 7 with 40 of 120 received goes out as
          // {"received":40,"serialNumber":7,"total":120}, whatever the order of these assignments.
          j["serialNumber"] = static_cast<std::int64_t>(e.serial);
          j["received"] = e.received;
          j["total"] = e.total;
          return std::make_pair(std::string("sync-progress"), to_ordered(j));
        } else if constexpr (std::is_same_v<E, ev::SyncComplete>) {
          j["serialNumber"] = static_cast<std::int64_t>(e.serial);
          j["pointsSynced"] = e.points_synced;
          return std::make_pair(std::string("sync-complete"), to_ordered(j));
        } else if constexpr (std::is_same_v<E, ev::SyncFailed>) {
          j["serialNumber"] = static_cast<std::int64_t>(e.serial);
          j["error"] = e.error;
          return std::make_pair(std::string("sync-failed"), to_ordered(j));
        } else {
          // StatusChanged ends here too: it has no page event of its own, but refreshes_status
          // still makes it lead to an announcement.
          return std::nullopt;
        }
      },
      event);
}

bool refreshes_status(const core::ble::BleEvent& event) {
  namespace ev = core::ble::event;
  return std::holds_alternative<ev::SyncStarted>(event) || std::holds_alternative<ev::SyncComplete>(event) ||
         std::holds_alternative<ev::SyncFailed>(event) || std::holds_alternative<ev::StatusChanged>(event);
}

async::Task<void> refresh_ble_status(App app, std::optional<TrayStatusItem> status_item) {
  // One snapshot serves both outputs, so the tray line and the page cannot show different words
  // for the same refresh.
  const core::BleStatus status = co_await scanner_status(app.state);
  if (status_item) set_tray_status(*status_item, status.status);
  (void)emit_ble_status(app, status);
}

async::Task<void> forward_ble_events(App app, async::Broadcast<core::ble::BleEvent>::Receiver events,
                                     std::optional<TrayStatusItem> status_item) {
  using Status = async::BroadcastRecv<core::ble::BleEvent>::Status;
  for (;;) {
    auto next = co_await events.recv();
    if (next.status == Status::Closed) co_return;
    // This must come before the value is read below, as a lag notice stands for skipped events. A
    // status change lost this way is made good by the next refresh, which reads the state and not
    // the event.
    if (next.status == Status::Lagged) {
      log::target(kLogTarget)->warn("event listener lagged, skipped {} events", next.skipped);
      continue;
    }
    // Refers into next, which lives to the end of this round and so across the await below.
    const core::ble::BleEvent& event = *next.value;
    if (auto forwarded = forwarded_event(event)) {
      try {
        app.emit(forwarded->first, forwarded->second);
      } catch (const std::exception&) {
        // An event the page cannot take is dropped; forwarding goes on.
      }
    }
    // Comes after the emit, so the page hears "sync-complete" before the status that follows from
    // it.
    if (refreshes_status(event)) co_await refresh_ble_status(app, status_item);
  }
}

async::Task<void> init_foreground_ble(App app, std::optional<TrayStatusItem> status_item) {
  core::BleServiceConfig config = foreground_ble_config();
  core::ble::BleService service = core::ble::create_ble_service(config);
  {
    // Set before the handle is published, so a status reader that finds the service also finds a
    // settled scan state. Each lock here is released by its block before the next one is awaited.
    auto state = co_await service.handle.scan_state->lock();
    state->kind = core::ble::ScanState::Kind::Idle;
  }
  {
    auto slot = co_await app.state.ble_service->lock();
    *slot = std::make_shared<core::ble::BleServiceHandle>(service.handle);
  }
  {
    auto slot = co_await app.state.service_config->lock();
    *slot = std::move(config);
  }
  // Subscribed before the task is spawned, so the subscription does not depend on when the task
  // first runs.
  auto receiver = service.handle.event_sender.subscribe();
  app.runtime->spawn(
      [app, receiver = std::make_shared<decltype(receiver)>(std::move(receiver)), status_item]() mutable {
        // The receiver is moved out of the shared pointer, so this lambda may run only once. The
        // coroutine takes its arguments by value and does not lean on the captures afterwards.
        return forward_ble_events(app, std::move(*receiver), status_item);
      },
      "forward_ble_events");
  // "Ready" or "no adapter" from the first announcement on.
  const AdapterPresence presence = co_await probe_adapter_presence();
  (void)presence;
  app.runtime->spawn([app, status_item] { return watch_adapter_presence(app, status_item); },
                     "watch_adapter_presence");
  co_await refresh_ble_status(app, status_item);
  log::target(kLogTarget)->info("foreground BLE commands initialized; unattended scanning is delegated to the daemon");
  // The service value goes here: its command queue closes, the handle in the state lives on.
}

async::Task<void> watch_adapter_presence(App app, std::optional<TrayStatusItem> status_item) {
  for (;;) {
    // Sleeps first, since init_foreground_ble has just probed.
    co_await async::sleep_for(kAdapterProbeInterval);
    // Only a recorded absence leads to a probe; this reads the stored value and leaves the
    // Bluetooth stack alone. A failed adapter reset can also record Absent, which sets the search
    // going again.
    if (adapter_presence() != AdapterPresence::Absent) continue;
    const AdapterPresence now = co_await probe_adapter_presence();
    // The probe has already stored Present, so the following rounds stop at the test above and the
    // arrival is announced once.
    if (now == AdapterPresence::Present) co_await refresh_ble_status(app, status_item);
  }
}

void on_ble_scan_requested(const App& app, const std::optional<TrayStatusItem>& status_item) {
  if (app.runtime == nullptr) return;
  app.runtime->spawn([app, status_item] { return foreground_refresh(app, status_item); }, "foreground_refresh");
}

async::Task<void> foreground_refresh(App app, std::optional<TrayStatusItem> status_item) {
  auto log = log::target(kLogTarget);
  log->info("ble-scan-requested: starting foreground refresh");
  if (status_item) set_tray_status(*status_item, "scanning");
  (void)emit_ble_status(app, core::BleStatus{"scanning", std::nullopt});

  auto entries = co_await refresh_devices_scan(app.state, app.runtime->blocking_pool().get_executor());
  // A failure goes to the log only; the page sees just the status leaving "scanning".
  if (!entries) {
    log->warn("ble-scan-requested: foreground refresh failed: {}", entries.error());
  } else {
    log->info("ble-scan-requested: foreground refresh complete count={}", entries->size());
    try {
      app.emit("ble-devices-refreshed", device_list_json(*entries));
    } catch (const std::exception&) {
    }
    // Each device has its own try, so one failed emit does not hold back the remaining devices.
    for (const auto& e : *entries) {
      try {
        app.emit("ble-device-discovered", device_discovered_payload(e));
      } catch (const std::exception&) {
      }
    }
  }
  // Reached after success and failure alike; without it the tray and the page would stay on
  // "scanning".
  co_await refresh_ble_status(app, status_item);
}

}  // namespace halvora::desktop
