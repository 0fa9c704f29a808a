// The device list of the web interface: one discovery pass stored as the current list, the stored
// list read back, and their JSON forms.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "core/ble/advertisement.hpp"
#include "desktop/app.hpp"

namespace halvora::desktop {

inline constexpr std::chrono::seconds kRefreshScanWindow{5};
inline constexpr const char* kBleDisabledText = "Bluetooth service is disabled";

struct DeviceListEntry {
  std::int64_t serial_number = 0;
  std::string hex_serial_number;
  std::string firmware_version;
  std::uint8_t battery_level = 0;
  std::uint8_t air_temp = 0;
  std::uint8_t humidity = 0;
  double vpd = 0;
  std::uint16_t point_count = 0;
  std::uint8_t pair_status = 0;
  std::string lora_network_name;
  std::string lora_region_name;
  std::uint8_t lora_interval = 0;
  std::uint16_t co2 = 0;
};

DeviceListEntry device_list_entry(const core::ble::DiscoveredDevice& d);
std::vector<DeviceListEntry> device_list_entries(const std::vector<core::ble::DiscoveredDevice>& devices);

// The entry's object, keys in the order the web interface reads them.
Json device_list_entry_json(const DeviceListEntry& e);
// The list as a JSON array, and as its compact text.
Json device_list_json(const std::vector<DeviceListEntry>& entries);
std::string write_device_list_json(const std::vector<DeviceListEntry>& entries);
// {"batteryLevel","firmwareVersion","hexSerialNumber","pointCount","serialNumber"}: the payload of
// "ble-device-discovered", after a refresh and from the service's events alike.
Json device_discovered_payload(const DeviceListEntry& e);

// One 5 s discovery pass under the radio lease; stores the devices heard as the current list.
async::Task<Result<std::vector<DeviceListEntry>>> refresh_devices_scan(ServiceState state, async::Executor blocking);

// The stored list ([] before the BLE service runs).
async::Task<std::vector<DeviceListEntry>> stored_device_list(ServiceState state);

}  // namespace halvora::desktop
