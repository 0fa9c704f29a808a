// A sensor's live reading: the 18-byte value of its live characteristic, decoded, and the JSON
// record that the web interface receives for one reading.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "base/result.hpp"
#include "proto/device/core_error.hpp"
#include "platform/ble/central.hpp"

namespace halvora::core::ble {

extern const platform::ble::Uuid kSensorService;  // d5557b28-c72a-4886-9189-03e1fbd030bd
extern const platform::ble::Uuid kSensorLive;     // 90adacf8-9a89-4629-acee-8db50da3544d

inline constexpr std::size_t kLiveReadingLength = 18;

struct LiveEnvironment {
  std::uint8_t battery_level = 0;
  std::uint8_t air_temp = 0;  // degrees
  std::uint8_t humidity = 0;  // percent
  double vpd = 0;
  std::uint16_t cal_vwc = 0;
  std::uint16_t cal_ec = 0;
  std::uint8_t soil_temp = 0;
  std::uint8_t soil_vwc = 0;
  double bulk_ec = 0;
  std::uint8_t byte_13 = 0;
  std::uint16_t raw_vwc = 0;
  std::uint16_t raw_ec = 0;
  std::uint16_t co2 = 0;  // the same two bytes as cal_vwc

  bool operator==(const LiveEnvironment&) const = default;
};

// Refuses fewer than 18 bytes (InvalidPacket); later bytes are ignored.
Result<LiveEnvironment, CoreError> decode_live_environment(std::span<const std::uint8_t> bytes);

// Calibration offsets of a reading, raw minus calibrated.
std::int32_t ec_offset(const LiveEnvironment& e);
std::int32_t vwc_offset(const LiveEnvironment& e);

struct VerifiedReading {
  std::optional<std::uint64_t> session_id;  // only for the live monitor
  std::int64_t serial_number = 0;
  LiveEnvironment env;
  std::int64_t timestamp = 0;  // ms since 1970 UTC
};

// Milliseconds since 1970 UTC from the system clock; 0 before 1970.
std::int64_t unix_millis_now();

// Appends the compact JSON object: sessionId (only when present), serialNumber, batteryLevel,
// airTemp, humidity, vpd, calVwc, calEc, soilTemp, soilVwc, bulkEc, rawVwc, rawEc, co2, timestamp.
void write_verified_reading_json(const VerifiedReading& r, std::string& out);

}  // namespace halvora::core::ble
