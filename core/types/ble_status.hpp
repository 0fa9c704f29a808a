// The one word for the state of Bluetooth work, with the serial of a running sync: what the web
// interface, the tray line and "ble-status-changed" all show.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace halvora::core {

struct BleStatus {
  // "disabled", "syncing", "busy", "starting", "scanning", "idle" or "stopped".
  std::string status;
  // Present only with "syncing": the serial of the sensor being synced.
  std::optional<std::uint64_t> syncing_serial;

  bool operator==(const BleStatus&) const = default;
};

// {"status": ..., "syncing_serial": number or null}, keys in that order.
nlohmann::ordered_json ble_status_json(const BleStatus& s);

}  // namespace halvora::core
