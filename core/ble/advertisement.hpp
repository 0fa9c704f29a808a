// What a Halvora device tells in its advertisement (manufacturer data under company 0xFFFF), decoded
// without connecting: serial, firmware, latest readings and LoRa settings.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "base/result.hpp"
#include "proto/device/core_error.hpp"
#include "platform/ble/central.hpp"

namespace halvora::core::ble {

inline constexpr std::uint16_t kHalvoraCompanyId = 0xFFFF;
inline constexpr std::size_t kAdvertMinLength = 23;
inline constexpr std::size_t kAdvertExtendedLength = 27;

struct DiscoveredDevice {
  std::uint64_t serial_number = 0;
  std::string hex_serial_number;  // 8 upper-case hex digits
  std::string firmware_version;   // "major.minor.patch"
  std::uint8_t firmware_major = 0;
  std::uint8_t firmware_minor_patch = 0;
  bool fw4_flag_a = false;
  bool fw4_flag_b = false;
  bool fw4_flag_c = false;
  std::uint8_t battery_level = 0;
  std::uint8_t air_temp = 0;
  std::uint8_t humidity = 0;
  double vpd = 0;
  std::uint16_t co2 = 0;
  std::uint16_t adv_word_13 = 0;
  std::uint8_t adv_byte_15 = 0;
  std::uint8_t adv_byte_16 = 0;
  std::uint8_t adv_byte_17 = 0;
  std::uint8_t lora_region_code = 0;
  std::uint8_t adv_low_nibble_17 = 0;
  std::string lora_region_name;
  std::uint8_t lora_interval = 0;
  std::optional<std::string> substrate;
  std::uint8_t pair_status = 0;
  std::uint8_t lora_network_code = 0;
  std::string lora_network_name;
  std::uint8_t adv_high_nibble_20 = 0;
  std::uint16_t point_count = 0;
  std::optional<std::uint8_t> adv_byte_23;
  std::optional<double> adv_hundredths_23;
  std::optional<double> adv_hundredths_25;
  std::string peripheral_id;  // "C0:12:34:56:78:9A"

  bool operator==(const DiscoveredDevice&) const = default;
};

// A controller's bond generation: byte 23 of its advertisement when it sends one (24 bytes).
inline std::optional<std::uint8_t> controller_bond_generation(const DiscoveredDevice& d) { return d.adv_byte_23; }

const char* lora_region_name(std::uint8_t code);
const char* lora_network_name(std::uint8_t code);
std::optional<std::string> substrate_name(std::uint8_t code);

// Decodes one payload; refuses the lengths that are not valid with an InvalidPacket error.
Result<DiscoveredDevice, CoreError> decode_advertisement(std::span<const std::uint8_t> payload,
                                                         const platform::ble::Address& address);

// The maker's payload of a peripheral decoded, or nothing: when it carries none (silently), or when
// the payload is refused (with a warning).
std::optional<DiscoveredDevice> parse_advertisement(const platform::ble::Peripheral& peripheral,
                                                    const platform::ble::PeripheralProperties& properties);

}  // namespace halvora::core::ble
