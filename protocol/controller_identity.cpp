// Controller identity forms and checks.
#include "protocol/controller_identity.hpp"

#include "proto/device/identity.hpp"

namespace halvora::protocol {

namespace {
// Formats controller serials and decides whether a connected device is the one selected.
// check_controller_identity derives the expected texts from the serial, then compares them with
// what the controller reported and, if given, with the cloud id. Serials arrive as 64 bits and
// must pass the 32-bit limit before being narrowed.
constexpr std::uint64_t kMaxSerial = 0xFFFFFFFFull;

// Folds ASCII letters only, so the result does not depend on the locale.
char fold(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

bool equal_ignore_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (fold(a[i]) != fold(b[i])) return false;
  return true;
}

bool reported_id_matches(std::string_view d, const std::string& serial_text, const std::string& identity,
                         std::uint32_t serial) {
  // A leading '?' stands in for the first character: for serial text "1A2B3C4D", "?A2B3C4D"
  // matches. This comparison is case-sensitive, unlike the ones below.
  if (!d.empty() && d.front() == '?') return d.substr(1) == std::string_view(serial_text).substr(1);
  if (equal_ignore_ascii_case(d, serial_text) || equal_ignore_ascii_case(d, identity)) return true;
  // An unprovisioned controller reports "HALVORA-QEL?" with the low digits.
  constexpr std::string_view kUnprovisioned = "HALVORA-QEL?";
  if (d.size() >= kUnprovisioned.size() && d.substr(0, kUnprovisioned.size()) == kUnprovisioned) {
    // Drops the first four characters, so "1A2B3C4D" leaves "3C4D" to compare with the text after
    // the prefix.
    std::string low = core::serial_hex(serial).substr(4);
    return equal_ignore_ascii_case(d.substr(kUnprovisioned.size()), low);
  }
  return false;
}
}  // namespace

Result<std::string, core::CoreError> format_controller_serial(std::uint64_t serial) {
  if (serial > kMaxSerial) return fail(core::CoreError(core::CoreError::Config{"Controller serial is invalid"}));
  return "QEL-" + core::serial_hex(std::uint32_t(serial));
}

// The result is inverted: nullopt means valid. The id needs 1 to 128 ASCII letters, digits, '_' or
// '-'; the serial is formatted just for its range check, and the two are not compared.
std::optional<core::CoreError> parse_controller_identity(std::string_view device_id, std::uint64_t serial) {
  bool ok = !device_id.empty() && device_id.size() <= 128;
  for (char c : device_id)
    ok = ok && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '-');
  if (!ok) return core::CoreError(core::CoreError::Config{"Controller identity is invalid"});
  auto formatted = format_controller_serial(serial);
  if (!formatted) return formatted.error();
  return std::nullopt;
}

Status check_controller_identity(std::uint64_t serial, const ControllerDeviceInfo& reported,
                                 std::optional<std::string_view> cloud_device_id) {
  // Without this test the cast below would turn 0x100000001 into serial 1.
  if (serial > kMaxSerial) return fail("Controller serial number is invalid");
  const auto s32 = std::uint32_t(serial);
  if (core::device_kind_from_serial(s32) != core::kControllerKind) return fail("Selected device is not a Controller");
  const std::string serial_text = core::serial_hex(s32);
  const std::string identity = core::controller_identity_text(s32);
  bool matched = reported_id_matches(reported.device_id, serial_text, identity, s32);
  // Both reports must agree: the id may take any form accepted above, but the serial must equal
  // the text exactly, case included.
  if (!matched || reported.serial != serial_text)
    return fail("Controller authenticated identity mismatch: selected " + serial_text + ", controller reported " +
                reported.device_id + "/" + reported.serial);
  // An absent cloud id skips this check; a present one must be the full identity, with no '?'
  // forms.
  if (cloud_device_id && !equal_ignore_ascii_case(*cloud_device_id, identity))
    return fail("Controller cloud identity mismatch: " + std::string(*cloud_device_id) + " does not name serial " +
                serial_text);
  return {};
}

}  // namespace halvora::protocol
