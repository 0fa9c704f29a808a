// A Qel controller's identity: its self-description, the text forms of its serial and the check
// that the controller behind a link is the one the person selected.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "proto/device/core_error.hpp"

namespace halvora::protocol {

struct ControllerDeviceInfo {
  std::string device_id;
  std::string serial;  // eight upper-case hexadecimal digits
  std::string hw_rev;
  std::string fw_version;
  std::string mode;
  std::optional<std::string> dev_eui;
  std::optional<std::uint8_t> adv;
  bool provisioned = false;
  std::string rs485_role;       // wired device information only
  std::uint32_t rs485_baud = 0;  // wired device information only
};

// "QEL-" and the serial as eight upper-case hex digits: the credential-store account of its link key.
Result<std::string, core::CoreError> format_controller_serial(std::uint64_t serial);

// Checks a controller identity given as a command argument; the error when it is refused.
std::optional<core::CoreError> parse_controller_identity(std::string_view device_id, std::uint64_t serial);

// Compares what the controller reported (and what the cloud named) with the selected serial.
Status check_controller_identity(std::uint64_t serial, const ControllerDeviceInfo& reported,
                                 std::optional<std::string_view> cloud_device_id);

}  // namespace halvora::protocol
