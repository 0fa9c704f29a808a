// The canonical Modbus polling configuration: JSON model, validation against the controller's
// capabilities, and the canonical body written in ascending id order.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.hpp"

namespace halvora::proto {

enum class ModbusConfigStatus : std::uint16_t {
  Ok, Truncated, TrailingBytes, BadMagic, InvalidLength, NonCanonicalOrder, ReservedId, DuplicateId,
  TooManyProfiles, TooManyDevices, TooManyEntries, TooManyActiveReads, BodyTooLarge, AddressRange,
  AddressConflict, AddressOverlap, MissingProfile, UnreferencedProfile, MaskOutsideProfile,
  MaskSelectsUnreadable, FunctionUnsupported, AccessMismatch, ValueKindUnsupported, SpanMismatch, BitRange,
  NonFinite, RangeInvalid, PollInterval, VerificationInvalid, VendorSequenceUnsupported, GenerationInvalid,
  CapabilityInvalid, BufferTooSmall, InvalidEnum, FieldReserved, InvalidArgument, TooManyPoints,
  TooManyRangedEntries, RuntimeInactive,
};
std::string_view modbus_status_name(ModbusConfigStatus s);

struct ModbusWake {
  std::uint16_t settle_ms = 0;
  std::uint8_t attempts = 0;
};

struct ModbusEntry {
  std::uint8_t id = 0;
  bool enabled = false;
  std::uint16_t address = 0;
  std::uint16_t span = 0;
  std::uint8_t read_function = 0;
  std::uint8_t write_function = 0;
  std::uint8_t access = 0;
  std::uint8_t value_kind = 0;
  std::uint8_t word_order = 0;
  std::uint8_t bit_source = 0;
  std::uint8_t bit_offset = 0;
  std::uint8_t bit_width = 0;
  std::uint8_t verification = 0;
  std::uint8_t vendor_sequence_id = 0;
  float scale = 0;
  float offset = 0;
  std::optional<float> minimum;
  std::optional<float> maximum;
  float tolerance = 0;
  std::uint32_t poll_interval_ms = 0;
};

struct ModbusProfile {
  std::uint8_t id = 0;
  std::uint16_t preset_id = 0;
  std::uint16_t revision = 0;
  std::optional<ModbusWake> wake;
  std::vector<ModbusEntry> entries;
};

struct ModbusDevice {
  std::uint16_t id = 0;
  std::uint8_t slave_address = 0;
  std::uint8_t profile_id = 0;
  bool enabled = false;
  std::uint64_t active_read_mask = 0;
};

struct ModbusPoint {
  std::uint16_t id = 0;
  std::uint16_t device_id = 0;
  std::uint8_t entry_id = 0;
};

struct ModbusConfig {
  std::uint32_t generation = 0;
  std::vector<ModbusProfile> profiles;
  std::vector<ModbusDevice> devices;
  std::vector<ModbusPoint> points;
};

struct ModbusCapabilities {
  std::uint16_t max_devices = 0;
  std::uint8_t max_profiles = 0;
  std::uint8_t max_entries_per_profile = 0;
  std::uint16_t max_active_reads = 0;
  std::uint16_t max_points = 0;
  std::uint16_t max_body_bytes = 0;
  std::uint16_t supported_read_functions = 0;
  std::uint32_t supported_write_functions = 0;
  std::uint16_t supported_value_kinds = 0;
  std::uint8_t supported_access = 0;
  std::uint8_t max_pages = 0;
  std::uint16_t max_page_bytes = 0;
  std::uint8_t max_write_queue = 0;
  std::uint32_t features = 0;
  std::uint16_t max_total_entries = 0;
  std::uint16_t max_ranged_entries = 0;
};

// Typed reading of the JSON objects; the error is the reader's own text.
Result<ModbusConfig> read_modbus_config(const nlohmann::json& config);
Result<ModbusCapabilities> read_modbus_capabilities(const nlohmann::json& capabilities);

// Checks every coded field against its value set; the error is the full conversion text.
Result<void> convert_modbus_codes(const ModbusConfig& config);

// Every rule of the model, in order; Ok when the configuration may be written.
ModbusConfigStatus validate_modbus_config(const ModbusConfig& config, const ModbusCapabilities& caps);

// 12 + 10·P + 40·E + 13·D + 5·N, or BodyTooLarge on overflow.
Result<std::size_t, ModbusConfigStatus> modbus_body_size(std::span<const std::size_t> entry_counts,
                                                         std::size_t devices, std::size_t points);

// Writes a validated configuration in canonical order into `out` (exactly the body size).
Result<std::size_t, ModbusConfigStatus> write_modbus_config_body(const ModbusConfig& config,
                                                                 std::span<std::uint8_t> out);

// Read, convert, validate and write. Errors are the person-facing texts.
Result<std::vector<std::uint8_t>> compile_modbus_config(const nlohmann::json& config,
                                                        const nlohmann::json& capabilities);

}  // namespace halvora::proto
