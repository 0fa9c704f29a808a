// The channel configuration a controller holds, as one snapshot read from its configuration
// characteristic: four channel records, the device flags and up to 16 trailing records.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "core/ble/scanner.hpp"

namespace halvora::core::controller {

inline constexpr std::size_t kSnapshotHeadLength = 57;
inline constexpr std::size_t kSnapshotRecordLength = 12;
inline constexpr std::size_t kSnapshotMaxRecords = 16;

struct SnapshotChannel {
  std::uint8_t index = 0;
  std::optional<std::string> device_type;  // the name of device_type_code, when it has one
  std::uint8_t device_type_code = 0;
  std::uint8_t valve_type = 0;
  std::uint8_t accessory_type = 0;
  std::uint8_t rs485_address = 0;
  std::uint8_t rs485_profile = 0;
  std::uint8_t flags = 0;
  std::uint8_t load_kind = 0;
  std::uint8_t stroke_ds = 0;
  std::uint32_t word = 0;
};

struct SnapshotRecord {
  std::uint32_t a = 0;
  std::uint8_t b = 0;
  bool flag = false;
  std::uint16_t c = 0;
  std::uint32_t d = 0;
};

struct ConfigSnapshot {
  std::array<SnapshotChannel, 4> channels;
  std::vector<SnapshotRecord> records;
  std::uint32_t device_word = 0;
  std::uint8_t device_flags = 0;
};

// "config snapshot did not decode: {}" (an invalid packet) around the wire error's text.
Result<ConfigSnapshot, CoreError> decode_config_snapshot(std::span<const std::uint8_t> bytes);

// {"serialNumber", "channels": [...], "deviceFlags"} as JSON text.
std::string config_snapshot_json(std::uint64_t serial, const ConfigSnapshot& snapshot);

}  // namespace halvora::core::controller
