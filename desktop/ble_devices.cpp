/*
 * Turns discovered devices into the entries and JSON shapes handed out, and runs a scan on
 * request. refresh_devices_scan marks the service as scanning, takes the radio lease, scans,
 * stores the result in the shared handle and clears the mark. stored_device_list returns what the
 * last successful scan left there without using the radio. Both reach the handle through the
 * locked slot in ServiceState, which is empty when the service is disabled.
 */
#include "desktop/ble_devices.hpp"

#include "core/ble/radio_lease.hpp"
#include "core/ble/scanner.hpp"
#include "core/ble/service.hpp"
#include "core/ble/timing.hpp"
#include "desktop/ble_status.hpp"

namespace halvora::desktop {

DeviceListEntry device_list_entry(const core::ble::DiscoveredDevice& d) {
  // The values are matched to DeviceListEntry by position, so their order here must follow its
  // declaration.
  return DeviceListEntry{static_cast<std::int64_t>(d.serial_number),
                         d.hex_serial_number,
                         d.firmware_version,
                         d.battery_level,
                         d.air_temp,
                         d.humidity,
                         d.vpd,
                         d.point_count,
                         d.pair_status,
                         d.lora_network_name,
                         d.lora_region_name,
                         d.lora_interval,
                         d.co2};
}

std::vector<DeviceListEntry> device_list_entries(const std::vector<core::ble::DiscoveredDevice>& devices) {
  std::vector<DeviceListEntry> out;
  out.reserve(devices.size());
  for (const auto& d : devices) out.push_back(device_list_entry(d));
  return out;
}

Json device_list_entry_json(const DeviceListEntry& e) {
  Json j;
  j["serial_number"] = e.serial_number;
  j["hex_serial_number"] = e.hex_serial_number;
  j["firmware_version"] = e.firmware_version;
  j["battery_level"] = e.battery_level;
  j["air_temp"] = e.air_temp;
  j["humidity"] = e.humidity;
  j["vpd"] = e.vpd;
  j["point_count"] = e.point_count;
  j["pair_status"] = e.pair_status;
  j["lora_network_name"] = e.lora_network_name;
  j["lora_region_name"] = e.lora_region_name;
  j["lora_interval"] = e.lora_interval;
  j["co2"] = e.co2;
  return j;
}

Json device_list_json(const std::vector<DeviceListEntry>& entries) {
  // Starts as an explicit array so that an empty list is written as [] and not as null.
  Json list = Json::array();
  list.get_ref<Json::array_t&>().reserve(entries.size());
  for (const auto& e : entries) list.push_back(device_list_entry_json(e));
  return list;
}

std::string write_device_list_json(const std::vector<DeviceListEntry>& entries) {
  return device_list_json(entries).dump();
}

// Carries five of the entry's fields under camelCase keys, whereas device_list_entry_json uses
// snake_case, so the two shapes are not interchangeable.
Json device_discovered_payload(const DeviceListEntry& e) {
  // Keys in byte order, the same payload as the forwarded service event.
  Json j;
  j["batteryLevel"] = e.battery_level;
  j["firmwareVersion"] = e.firmware_version;
  j["hexSerialNumber"] = e.hex_serial_number;
  j["pointCount"] = e.point_count;
  j["serialNumber"] = e.serial_number;
  return j;
}

namespace {

// Refreshes in flight, counted under the scanner state's lock: the state reads Scanning from the
// first request until the last one ends, so that the status word says so while a scan waits for
// the radio or runs.
int g_refreshes_in_flight = 0;

// The count changes on each call, but the state only at the edges. With two overlapping refreshes
// it goes 0, 1, 2, 1, 0: the first step sets Scanning and the last restores Idle. A state of
// another kind is left alone in both directions.
async::Task<void> mark_scanning(core::ble::BleServiceHandle& handle, bool start) {
  auto state = co_await handle.scan_state->lock();
  if (start) {
    if (g_refreshes_in_flight++ == 0 && state->kind == core::ble::ScanState::Kind::Idle)
      state->kind = core::ble::ScanState::Kind::Scanning;
  } else if (--g_refreshes_in_flight == 0 && state->kind == core::ble::ScanState::Kind::Scanning) {
    state->kind = core::ble::ScanState::Kind::Idle;
  }
}

async::Task<Result<std::vector<DeviceListEntry>>> scan_under_lease(const ServiceState& state,
                                                                    core::ble::BleServiceHandle& handle,
                                                                    async::Executor blocking) {
  // The lease is a local of this coroutine, so it is held through the scan and the storing of its
  // result, until the coroutine ends.
  auto lease =
      co_await core::ble::acquire_ble_radio_lease(state.radio_permits, core::ble::kRadioLeaseWait, std::move(blocking));
  if (!lease) co_return fail(std::move(lease).error());
  auto central = co_await core::ble::shared_central();
  // Recorded before the failure return, so that a missing adapter is noted as well as a present
  // one.
  note_adapter_presence(central ? AdapterPresence::Present : AdapterPresence::Absent);
  if (!central) co_return fail("BLE adapter error: " + central.error().message());
  auto found = co_await core::ble::discover_devices(central.value(), core::ble::scaled(kRefreshScanWindow));
  if (!found) co_return fail(core::ble::scan_failure_text(found.error()));
  {
    // The list is locked only for the assignment, not during the scan. It is replaced as a whole,
    // so devices not found this time disappear, while a failed scan returns earlier and keeps the
    // previous list.
    auto stored = co_await handle.discovered_devices->lock();
    *stored = found.value();
  }
  co_return device_list_entries(found.value());
}

}  // namespace

// The state is taken by value so that the coroutine owns its copy across suspensions.
async::Task<Result<std::vector<DeviceListEntry>>> refresh_devices_scan(ServiceState state, async::Executor blocking) {
  std::shared_ptr<core::ble::BleServiceHandle> handle;
  {
    auto slot = co_await state.ble_service->lock();
    if (!*slot) co_return fail(std::string(kBleDisabledText));
    // The shared pointer keeps the handle alive after the slot's lock is released, so the slot is
    // not blocked for the length of the scan.
    handle = *slot;
  }
  co_await mark_scanning(*handle, true);
  auto result = co_await scan_under_lease(state, *handle, std::move(blocking));
  // Failures come back as a Result and not as an early return from here, so a refused lease or a
  // missing adapter also reaches this call and lowers the count.
  co_await mark_scanning(*handle, false);
  co_return result;
}

async::Task<std::vector<DeviceListEntry>> stored_device_list(ServiceState state) {
  auto slot = co_await state.ble_service->lock();
  // A disabled service gives an empty list here, where refresh_devices_scan reports an error.
  if (!*slot) co_return std::vector<DeviceListEntry>{};
  // Taken while the slot is still locked, so the order is slot first, then device list. The
  // entries are built before either lock is released.
  auto stored = co_await (*slot)->discovered_devices->lock();
  co_return device_list_entries(*stored);
}

}  // namespace halvora::desktop
