// What a Qel controller sends over BLE, read without I/O: its Device Info document, the claim
// attestation, the status snapshot and the result record of a command; and the claim challenge
// that the page passes in.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "protocol/controller_identity.hpp"

namespace halvora::core::controller {

using protocol::ControllerDeviceInfo;

inline constexpr std::string_view kDeviceInfoInvalidJson = "Controller Device Info returned invalid JSON";
inline constexpr std::string_view kDeviceInfoInvalidIdentity = "Controller Device Info returned an invalid identity";

// Trailing NULs dropped; an object or the array form; the identity checks.
Result<ControllerDeviceInfo> decode_controller_device_info(std::span<const std::uint8_t> bytes);

// {"device_id":...,"serial":...,"hw_rev":...,"fw_version":...,"mode":...,"provisioned":...,"dev_eui":...,"adv":...}
std::string controller_device_info_json(const ControllerDeviceInfo& info);

using ClaimChallenge = std::array<std::uint8_t, 16>;
inline constexpr std::size_t kClaimAttestationLength = 17;

// 32 hexadecimal digits (either case, white space around allowed); anything else is no challenge.
std::optional<ClaimChallenge> decode_claim_challenge(std::optional<std::string_view> text);

// A valid attestation is 17 bytes whose last byte is at most 3; its token is the 34 lower-case digits.
bool is_valid_claim_attestation(std::span<const std::uint8_t> answer);
std::string claim_token_of(std::span<const std::uint8_t> attestation);

// --- status ----------------------------------------------------------------------------------------

inline constexpr std::size_t kStatusSnapshotLength = 21;

struct ChannelStatus {
  std::uint8_t state = 0;
  std::uint8_t fault = 0;
  std::uint8_t level_pct = 0;
  std::uint16_t current_ma = 0;
};

struct ControllerStatus {
  std::uint64_t serial = 0;
  std::uint8_t device_fault = 0;
  std::array<ChannelStatus, 4> channels{};
  std::uint64_t read_at = 0;
};

// The first 21 bytes of the status value; `read_at` is the caller's clock reading.
Result<ControllerStatus> decode_controller_status(std::uint64_t serial, std::span<const std::uint8_t> bytes,
                                                  std::uint64_t read_at);
std::string write_controller_status_json(const ControllerStatus& status);

// --- output command result --------------------------------------------------------------------------

// What the controller notified for the command sent with `token`: nothing for a record of another
// command or one that cannot be read, else the result code (0: done).
std::optional<std::int8_t> command_result_for_token(std::span<const std::uint8_t> record, std::uint32_t token);

// "Controller refused the output command: NAME"
std::string output_command_refusal_text(std::int8_t code);

}  // namespace halvora::core::controller
