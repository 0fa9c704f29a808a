// A sensor reading as the history sync stores and uploads it, and the staged download of one sensor
// (the manifest). Their compact JSON form is both the manifest file format and the Edge bulk body.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace halvora::core::sensor_sync {

using TimePoint = std::chrono::sys_time<std::chrono::nanoseconds>;

struct SensorReading {
  std::int64_t serial_number = 0;
  TimePoint time{};
  std::string source;
  std::optional<double> air_temp;
  std::optional<double> humidity;
  std::optional<double> vpd;
  std::optional<double> cal_vwc;
  std::optional<double> cal_ec;
  std::optional<double> soil_vwc;
  std::optional<double> bulk_ec;
  std::optional<double> pore_ec;
  std::optional<double> soil_temp;
  std::optional<double> battery_level;
  std::optional<double> raw_vwc;
  std::optional<double> raw_ec;
  std::optional<double> rssi;
  std::optional<double> snr;
  std::optional<double> co2;

  bool operator==(const SensorReading&) const = default;
};

enum class ManifestPersistence { Pending, Confirmed };

struct SyncManifest {
  std::uint8_t version = 1;
  std::int64_t serial_number = 0;
  std::uint16_t interval = 0;
  std::string firmware_version;
  std::uint32_t points_received = 0;
  std::uint32_t total_points = 0;
  ManifestPersistence persistence = ManifestPersistence::Pending;
  std::vector<SensorReading> readings;  // index 0 is the newest point

  bool operator==(const SyncManifest&) const = default;
};

// RFC 3339 in UTC with "Z": no fraction for whole seconds, else 3, 6 or 9 digits as needed.
std::string format_rfc3339(TimePoint t);
void append_rfc3339(std::string& out, TimePoint t);
// RFC 3339 with "Z" or a numeric offset (converted to UTC); nothing when the text is not one.
std::optional<TimePoint> parse_rfc3339(std::string_view text);

// The shortest text that reads back to the same double, with ".0" on integral values; "null" for an
// absent or non-finite value.
void append_json_number(std::string& out, std::optional<double> v);
void append_json_string(std::string& out, std::string_view s);

// The reading's 18 keys in declaration order, compact.
void serialize_sensor_reading(const SensorReading& r, std::string& out);
std::string serialize_sync_manifest(const SyncManifest& m);
// The same with another version number in the text (the readings are not copied for it).
std::string serialize_sync_manifest(const SyncManifest& m, std::uint8_t version);

// Reads one manifest (object or array form). The error is the reader's text ending in
// " at line L column C".
Result<SyncManifest> deserialize_sync_manifest(std::string_view bytes);
// Reads one reading on its own (same rules); for tests and fuzzing.
Result<SensorReading> deserialize_sensor_reading(std::string_view bytes);

}  // namespace halvora::core::sensor_sync
