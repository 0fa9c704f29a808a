// Small pure helpers that turn device serials and DevEUIs into one another and into text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace halvora::core {

inline constexpr std::uint8_t kControllerKind = 5;

std::uint8_t device_kind_from_serial(std::uint32_t serial);
std::string controller_identity_text(std::uint32_t serial);
std::string hex_lower(std::span<const std::uint8_t> bytes);
std::string to_lower_hex(const std::uint8_t* begin, const std::uint8_t* end);
std::string hex_digits_only(std::string_view text);

// Serial as eight upper-case hexadecimal digits, zero-padded.
std::string serial_hex(std::uint32_t serial);

struct ControllerDevEuiIdentity {
  std::string serial_text;
  std::string device_id;  // the same serial text again
  std::string dev_eui;    // normalized: lower-case, separators removed
};

// Errors of the controller inventory module; only InvalidIdentity is produced here.
struct ControllerInventoryError {
  enum class Kind { InvalidIdentity } kind = Kind::InvalidIdentity;
  std::string text;
  std::string message() const { return "invalid Controller inventory identity: " + text; }
};

Result<ControllerDevEuiIdentity, ControllerInventoryError> ensure_dev_eui_matches_serial(
    std::int64_t serial, std::string_view dev_eui);

}  // namespace halvora::core
