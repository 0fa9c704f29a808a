// Reading a sensor's logged history over BLE: the history service, the byte commands, the sync
// description, single- and multi-point frames, and the conversion of a logged point into a reading.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "core/async/asio.hpp"
#include "core/ble/advertisement.hpp"
#include "core/ble/scanner.hpp"
#include "core/sensor_sync/records.hpp"
#include "proto/device/core_error.hpp"

namespace halvora::core::sensor_sync {

using namespace std::chrono_literals;

extern const platform::ble::Uuid kHistoryService;  // 7422726d-8489-445a-a118-6e3a319592cf
extern const platform::ble::Uuid kHistoryControl;  // 3fb731fc-58da-4793-b5bd-d9140ae59d27
extern const platform::ble::Uuid kHistoryData;     // cd5ce90d-c3ab-4445-8599-948f654da63c

inline constexpr std::uint8_t kMultiPointCommand = 0x4D;  // 'M'
inline constexpr std::uint8_t kMultiPointCount = 8;
inline constexpr std::uint8_t kStartCommand = 0x53;       // 'S'
inline constexpr std::uint8_t kEraseCommand = 0x47;       // 'G'
inline constexpr std::uint8_t kEndOfLogType = 4;
inline constexpr std::uint32_t kMaxHistoryPoints = 50'000;
inline constexpr std::size_t kHistoryPointLength = 15;
inline constexpr std::size_t kFrameLength = 20;

inline constexpr std::chrono::milliseconds kSettleWait = 400ms;
inline constexpr std::chrono::milliseconds kMultiPointWait = 100ms;
inline constexpr std::chrono::milliseconds kDescriptionWait = 1000ms;
inline constexpr std::chrono::milliseconds kAnchorWait = 1000ms;
inline constexpr std::chrono::milliseconds kNotReadyWait = 50ms;
inline constexpr std::chrono::milliseconds kNextFrameWait = 1ms;

// A command's bytes (a named vector: braced lists in co_await arguments trip the compiler).
template <class... B>
std::vector<std::uint8_t> bytes_of(B... b) {
  return {static_cast<std::uint8_t>(b)...};
}

struct SyncDescription {
  std::uint32_t total_points = 0;
  std::uint16_t interval = 0;
  std::uint32_t up_time = 0;
};

struct HistoryPoint {
  std::uint8_t frame_type = 0;
  std::uint8_t battery_level = 0;
  std::uint8_t air_temp = 0;
  std::uint8_t humidity = 0;
  std::uint16_t vpd_milli = 0;
  std::uint16_t cal_vwc = 0;
  std::uint16_t cal_ec = 0;
  std::uint8_t soil_temp = 0;
};

struct HistoryDownload {
  std::vector<SensorReading> readings;  // reception order: newest first
  std::string firmware_version;
  std::int64_t serial_number = 0;
  std::uint32_t points_received = 0;
  std::uint32_t total_points = 0;
  std::uint32_t up_time = 0;
  std::uint16_t interval = 0;
};

Result<SyncDescription, CoreError> decode_sync_description(std::span<const std::uint8_t> bytes);
Result<HistoryPoint, CoreError> decode_historical_point(std::span<const std::uint8_t> bytes, std::size_t offset);
SensorReading historical_point_to_reading(const HistoryPoint& p, std::int64_t serial, TimePoint anchor,
                                          std::uint16_t interval, std::uint32_t index, std::int32_t vwc_offset,
                                          std::int32_t ec_offset, const std::string& source);

// "major.minor.patch" of the advertised firmware bytes (minor: low nibble, patch: high nibble).
std::string advertised_firmware_text(const ble::DiscoveredDevice& device);

// Called with (received, total) as points arrive; the caller turns it into "sync-progress".
using ProgressFn = std::function<void(std::uint32_t received, std::uint32_t total)>;

// On a connected sensor; disconnects it when it ends on its own (success, stall, limit).
async::Task<Result<HistoryDownload, CoreError>> download_history(ble::PeripheralHandle peripheral,
                                                                 const ble::DiscoveredDevice& device,
                                                                 std::int64_t serial, std::string source,
                                                                 std::uint64_t stall_timeout_secs,
                                                                 ProgressFn progress);

}  // namespace halvora::core::sensor_sync
