// Records that configure the core BLE service and the answer of device actions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace halvora::core {

struct BleIngestSettings {
  std::string source = "ble-desktop";
  std::uint64_t batch_size = 10;        // stored, not read by this program
  std::uint64_t flush_interval_secs = 30;  // stored, not read by this program
  std::uint64_t stall_timeout_secs = 8;
  std::uint32_t connect_attempts = 3;
  bool persist_enabled = true;          // stored, not read by this program
};

BleIngestSettings default_ble_ingest_settings();

struct StorageTarget {
  std::string timescale_api_url = "http://localhost:3001";
  std::optional<std::string> timescale_api_key;  // sent as "x-api-key" by the Edge upload
  std::optional<std::string> supabase_url;
  std::optional<std::string> supabase_anon_key;
  std::optional<std::string> reserved_text;      // never written or read
  std::optional<std::string> extra_text;         // never filled; cleared by both set commands
  std::optional<std::string> project_id;
  std::optional<std::string> region;
};

StorageTarget default_storage_target();

// Where the history sync sends readings, derived from a StorageTarget.
struct UploadDestination {
  enum class Kind { Cloud, Edge } kind;
  std::string region;    // Cloud
  std::string base_url;  // Edge
};

// `same_origin` decides whether two URL texts share an origin (the Edge link's rule).
Result<UploadDestination> upload_destination(const StorageTarget& target,
                                             bool (*same_origin)(const std::string&, const std::string&));

struct KnownDeviceEntry {
  std::uint64_t serial = 0;
  std::string name;
};

struct BleServiceConfig {
  StorageTarget storage_target;
  std::string log_level = "info";
  std::vector<KnownDeviceEntry> devices;
  std::optional<BleIngestSettings> ingest;
};

struct DeviceActionResult {
  std::int64_t serial_number = 0;
  std::string action;
  bool success = true;
};

std::string serialize_device_action_result(const DeviceActionResult& r);

}  // namespace halvora::core
