/*
 * Converts device serials and raw bytes to text and checks that a serial and a DevEUI name the
 * same controller. The check strips the DevEUI text down to its digits, derives the serial that
 * its last digits imply and compares that with the given one, using the white-space and formatting
 * helpers here. The functions share no state, so they can be called in any order.
 */
#include "proto/device/identity.hpp"

#include <cstdio>

namespace halvora::core {

// The kind is read from the serial's top byte: 0xF1000012 gives kControllerKind. Unlisted bytes
// give 0.
std::uint8_t device_kind_from_serial(std::uint32_t serial) {
  switch (serial >> 24) {
    case 0xA1:
    case 0xA3: return 1;
    case 0xE1: return 2;
    case 0xE2: return 3;
    case 0xE3: return 4;
    case 0xF1: return kControllerKind;
    case 0xA2: return 6;
    default: return 0;
  }
}

std::string controller_identity_text(std::uint32_t serial) {
  char buf[8];
  // The mask limits the number to four digits, so it fits the 8-byte buffer: 0xF1001234 ends in
  // "1234". Serials that share their low 16 bits get the same text.
  std::snprintf(buf, sizeof buf, "%04X", static_cast<unsigned>(serial & 0xFFFFu));
  return std::string("HALVORA-QEL-") + buf;
}

std::string hex_lower(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xF]);
  }
  return out;
}

std::string to_lower_hex(const std::uint8_t* begin, const std::uint8_t* end) {
  return hex_lower({begin, static_cast<std::size_t>(end - begin)});
}

std::string hex_digits_only(std::string_view text) {
  std::string out;
  for (char c : text) {
    // Drops other characters wherever they stand, not just separators: "0x1F" becomes "01F".
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')) out.push_back(c);
  }
  return out;
}

std::string serial_hex(std::uint32_t serial) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08X", serial);
  return buf;
}

namespace {

// Length in bytes of a UTF-8 sequence of the Unicode White_Space set starting at s[i], or 0.
std::size_t white_space_len(std::string_view s, std::size_t i) {
  auto u = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c = u(0);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  if (c == 0xC2 && i + 1 < s.size() && (u(1) == 0x85 || u(1) == 0xA0)) return 2;
  // The sequences below look two bytes past i, so a shorter rest has to end here.
  if (i + 2 >= s.size()) return 0;
  if (c == 0xE1 && u(1) == 0x9A && u(2) == 0x80) return 3;  // U+1680
  if (c == 0xE2 && u(1) == 0x80 && (u(2) <= 0x8A || u(2) == 0xA8 || u(2) == 0xA9 || u(2) == 0xAF)) return 3;
  if (c == 0xE2 && u(1) == 0x81 && u(2) == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && u(1) == 0x80 && u(2) == 0x80) return 3;  // U+3000
  return 0;
}

ControllerInventoryError identity_error(std::string text) {
  return {ControllerInventoryError::Kind::InvalidIdentity, std::move(text)};
}

}  // namespace

Result<ControllerDevEuiIdentity, ControllerInventoryError> ensure_dev_eui_matches_serial(
    std::int64_t serial64, std::string_view dev_eui) {
  // The range is checked on the 64-bit value, before the cast below could cut off high bits.
  if (serial64 < 0 || serial64 > 0xFFFFFFFFll) {
    return fail(identity_error("Controller serial number must fit an unsigned 32-bit value"));
  }
  auto serial = static_cast<std::uint32_t>(serial64);
  if ((serial >> 24) != 0xF1) return fail(identity_error("serial " + serial_hex(serial) + " is not a Controller"));

  std::string norm;
  for (std::size_t i = 0; i < dev_eui.size();) {
    if (auto n = white_space_len(dev_eui, i)) { i += n; continue; }
    char c = dev_eui[i++];
    if (c == '-' || c == ':') continue;
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    norm.push_back(c);
  }
  bool hex = norm.size() == 16;
  for (char c : norm) hex = hex && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
  if (!hex) return fail(identity_error("DevEUI must contain exactly 16 hexadecimal characters"));

  // norm is now 16 hex digits, so stoul cannot throw. The last six are the low 24 bits:
  // 0011223344012345 gives 0x012345 and an expected serial of F1012345. The first ten digits are
  // not compared.
  auto low24 = static_cast<std::uint32_t>(std::stoul(norm.substr(10), nullptr, 16));
  std::uint32_t expected = 0xF1000000u | low24;
  if (expected != serial) {
    return fail(identity_error("Controller serial " + serial_hex(serial) + " does not match DevEUI " + norm +
                               " (expected " + serial_hex(expected) + ")"));
  }
  return ControllerDevEuiIdentity{serial_hex(serial), serial_hex(serial), norm};
}

}  // namespace halvora::core
