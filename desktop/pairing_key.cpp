/*
 * Turns the key text fixed at build time into bytes on first use and hands the same result, key or
 * error, to each later caller.
 */
#include "desktop/pairing_key.hpp"

namespace halvora::desktop {

namespace {

// From the build configuration; empty when the build was configured without a key.
#ifndef HALVORA_SENSOR_PAIRING_KEY
#define HALVORA_SENSOR_PAIRING_KEY ""
#endif
constexpr const char* kConfiguredKeyHex = HALVORA_SENSOR_PAIRING_KEY;

// Gives -1 for anything but a hexadecimal digit, because 0 is a valid digit value.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

Result<SecretBytes> parse_pairing_key(std::string_view hex) {
  if (hex.empty()) return fail(std::string(kNoPairingKeyText));
  if (hex.size() != 2 * kPairingKeyLength)
    return fail("the configured sensor pairing key must be " + std::to_string(2 * kPairingKeyLength) +
                " hexadecimal digits");
  SecretBytes key(kPairingKeyLength);
  for (std::size_t i = 0; i < kPairingKeyLength; ++i) {
    const int hi = hex_value(hex[2 * i]);
    const int lo = hex_value(hex[2 * i + 1]);
    if (hi < 0 || lo < 0)
      return fail(std::string("the configured sensor pairing key must be hexadecimal digits only"));
    // The first digit of a pair is the high half: "3f" becomes 3 << 4 | 15 = 63.
    key.data()[i] = static_cast<unsigned char>(hi << 4 | lo);
  }
  return key;
}

const Result<SecretBytes>& sensor_pairing_key() {
  // Initialised once, even with concurrent first calls; a failure is kept just like a key.
  static const Result<SecretBytes> key = parse_pairing_key(kConfiguredKeyHex);
  return key;
}

}  // namespace halvora::desktop
