// Text forms of the BLE central's small value types.
#include "platform/ble/central.hpp"

#include <cstdio>

namespace halvora::platform::ble {

namespace {

// Converts Bluetooth addresses and UUIDs between bytes and text. Both parsers check the length
// first, so that their fixed indexes stay inside the text, then read digit pairs through
// hex_value, whose -1 for any other character makes them return nothing. They take digits in
// either case.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The Bluetooth base UUID, into which 16-bit short forms are placed.
constexpr std::array<std::uint8_t, 16> kBaseUuid = {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                                    0x80, 0x00, 0x00, 0x80, 0x5f, 0x9b, 0x34, 0xfb};

}  // namespace

std::string address_text(const Address& a) {
  // 17 characters and the terminating zero.
  char buf[18];
  std::snprintf(buf, sizeof buf, "%02X:%02X:%02X:%02X:%02X:%02X", a[0], a[1], a[2], a[3], a[4], a[5]);
  return buf;
}

std::optional<Address> parse_address(std::string_view text) {
  if (text.size() != 17) return std::nullopt;
  Address a{};
  for (std::size_t i = 0; i < 6; ++i) {
    // The separator before byte i sits at i * 3 - 1, so at 2, 5, 8, 11 and 14. The underscore is
    // accepted because BlueZ object paths write addresses that way.
    if (i > 0 && text[i * 3 - 1] != ':' && text[i * 3 - 1] != '_') return std::nullopt;
    int hi = hex_value(text[i * 3]), lo = hex_value(text[i * 3 + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    a[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return a;
}

std::string Uuid::text() const {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 0x0F]);
  }
  return out;
}

std::optional<Uuid> Uuid::parse(std::string_view text) {
  Uuid u;
  if (text.size() == 4) {
    u.bytes = kBaseUuid;
    for (std::size_t i = 0; i < 2; ++i) {
      int hi = hex_value(text[i * 2]), lo = hex_value(text[i * 2 + 1]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // The short form fills bytes 2 and 3: "180a" becomes 0000180a-0000-1000-8000-00805f9b34fb.
      u.bytes[2 + i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return u;
  }
  if (text.size() != 36) return std::nullopt;
  std::size_t b = 0;
  for (std::size_t i = 0; i < 36;) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    // Each group between hyphens has an even number of digits, so i + 1 never lands on a hyphen or
    // past the end, and the 32 digits fill exactly 16 bytes.
    int hi = hex_value(text[i]), lo = hex_value(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    u.bytes[b++] = static_cast<std::uint8_t>(hi << 4 | lo);
    i += 2;
  }
  return u;
}

}  // namespace halvora::platform::ble
