// Advertisement decoding of Halvora devices.
#include "core/ble/advertisement.hpp"

#include <spdlog/spdlog.h>

#include "core/ble/log.hpp"
#include "proto/cursor.hpp"

namespace halvora::core::ble {

namespace {

constexpr char kHexUpper[] = "0123456789ABCDEF";

// The raw value 0xFFFF means that there is no reading and gives nullopt; 1234 gives 12.34. The
// caller must have checked that bytes at and at + 1 exist.
std::optional<double> hundredths(std::span<const std::uint8_t> p, std::size_t at) {
  const std::uint16_t v = proto::load_u16(p.data() + at);
  if (v == 0xFFFF) return std::nullopt;
  return v / 100.0;
}

// Digits come out lowest first, so they are buffered and then appended in reverse. The do-while
// makes 0 give "0" and not an empty string. The buffer holds four digits; callers here pass at
// most 255.
void append_decimal(std::string& out, unsigned v) {
  char buf[4];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (n > 0) out.push_back(buf[--n]);
}

}  // namespace

// Codes past the end of the table read the same as code 0. The text has static storage, so the
// pointer stays valid.
const char* lora_region_name(std::uint8_t code) {
  static constexpr const char* kNames[] = {"UNKNOWN", "AS923", "AU915", "CN470", "CN779", "EU433",
                                           "EU868",   "KR920", "IN865", "US915", "RU864"};
  return code < std::size(kNames) ? kNames[code] : "UNKNOWN";
}

const char* lora_network_name(std::uint8_t code) {
  static constexpr const char* kNames[] = {"UNKNOWN", "DISABLED", "HALVORA", "HELIUM", "TTN", "CHIRPSTACK", "OTHER"};
  return code < std::size(kNames) ? kNames[code] : "UNKNOWN";
}

// Code 0 gives no substrate at all, whereas a code without a name of its own, such as 7, gives the
// text "unknown".
std::optional<std::string> substrate_name(std::uint8_t code) {
  switch (code) {
    case 0: return std::nullopt;
    case 1: return "promix";
    case 2: return "coco";
    case 3: return "rockwool";
    case 4: return "mineral";
    case 15: return "unconfigured";
    default: return "unknown";
  }
}

Result<DiscoveredDevice, CoreError> decode_advertisement(std::span<const std::uint8_t> p,
                                                         const platform::ble::Address& address) {
  const std::size_t n = p.size();
  // This check covers the fixed part: the furthest byte read without a further length test is
  // index 22, the high half of point_count.
  if (n < kAdvertMinLength) {
    return fail(CoreError(CoreError::InvalidPacket{"advertising packet too short: " + std::to_string(n) +
                                                   " bytes (need " + std::to_string(kAdvertMinLength) + ")"}));
  }
  // Past 24 bytes the payload must hold both trailing hundredths values, which end at byte 26.
  // Lengths 23, 24 and 27 or more pass, and bytes after the 27th are ignored.
  if (n == 25 || n == 26) {
    const proto::WireError e(proto::wire::UnexpectedEnd{0, kAdvertExtendedLength, n});
    return fail(CoreError(CoreError::InvalidPacket{"invalid advertising payload: " + e.message()}));
  }

  DiscoveredDevice d;
  // Little-endian: bytes 78 56 34 12 give 0x12345678. The top byte is made unsigned before its
  // shift so that it cannot reach the sign bit of an int.
  const std::uint32_t serial = static_cast<std::uint32_t>(p[0] | p[1] << 8 | p[2] << 16) | std::uint32_t(p[3]) << 24;
  d.serial_number = serial;
  d.hex_serial_number.resize(8);
  // Takes the highest nibble first, with shifts from 28 down to 0, so leading zeros are kept.
  for (int i = 0; i < 8; ++i) d.hex_serial_number[i] = kHexUpper[(serial >> (28 - 4 * i)) & 0xF];
  d.firmware_major = p[4];
  d.firmware_minor_patch = p[5];
  append_decimal(d.firmware_version, p[4]);
  d.firmware_version.push_back('.');
  // The low nibble is the minor number and the high nibble the patch: bytes 4 and 0x21 give
  // "4.1.2".
  append_decimal(d.firmware_version, p[5] & 0x0F);
  d.firmware_version.push_back('.');
  append_decimal(d.firmware_version, p[5] >> 4);
  d.fw4_flag_a = d.fw4_flag_b = d.fw4_flag_c = p[4] >= 4;
  d.battery_level = p[6];
  d.air_temp = p[7];
  d.humidity = p[8];
  // Sent in thousandths: 1250 becomes 1.25.
  d.vpd = proto::load_u16(p.data() + 9) / 1000.0;
  d.co2 = proto::load_u16(p.data() + 11);
  d.adv_word_13 = proto::load_u16(p.data() + 13);
  d.adv_byte_15 = p[15];
  d.adv_byte_16 = p[16];
  d.adv_byte_17 = p[17];
  // The region sits in the high nibble: 0x5A gives code 5, "EU433", and leaves 0x0A as the low
  // nibble.
  d.lora_region_code = p[17] >> 4;
  d.adv_low_nibble_17 = p[17] & 0x0F;
  d.lora_region_name = lora_region_name(d.lora_region_code);
  d.lora_interval = p[18];
  d.substrate = substrate_name(p[19] >> 4);
  d.pair_status = p[19] & 0x0F;
  // Here the nibbles are the other way round from byte 17: the network code is the low one.
  d.lora_network_code = p[20] & 0x0F;
  d.lora_network_name = lora_network_name(d.lora_network_code);
  d.adv_high_nibble_20 = p[20] >> 4;
  d.point_count = proto::load_u16(p.data() + 21);
  // Only at exactly 24 bytes does byte 23 stand alone; from 27 bytes on it is the low half of a
  // hundredths value.
  if (n == 24) d.adv_byte_23 = p[23];
  if (n >= kAdvertExtendedLength) {
    d.adv_hundredths_23 = hundredths(p, 23);
    d.adv_hundredths_25 = hundredths(p, 25);
  }
  d.peripheral_id = platform::ble::address_text(address);
  return d;
}

std::optional<DiscoveredDevice> parse_advertisement(const platform::ble::Peripheral& peripheral,
                                                    const platform::ble::PeripheralProperties& properties) {
  auto it = properties.manufacturer_data.find(kHalvoraCompanyId);
  if (it == properties.manufacturer_data.end()) return std::nullopt;
  auto decoded = decode_advertisement(it->second, peripheral.address());
  if (!decoded) {
    ble_log(kScannerTarget)->warn("failed to parse advertising from Halvora device: {}", decoded.error().message());
    return std::nullopt;
  }
  return std::move(decoded).value();
}

}  // namespace halvora::core::ble
