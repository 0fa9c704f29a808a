// A controller's answers to what it was sent: the refusal record of a single command frame, the
// names of result codes, and the words for a transfer acknowledgement's status and detail.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/async/asio.hpp"
#include "platform/ble/central.hpp"
#include "protocol/controller_transfer.hpp"

namespace halvora::core::controller {

// The token a controller puts into the result record of a frame that carried none.
inline constexpr std::uint32_t kRefusalToken = 0xFFFFFFFFu;

// Waits up to `limit` on the command characteristic's notifications for the refusal of the frame
// just written: the first record that decodes, carries kRefusalToken and names `opcode`. Nothing
// when the limit passes or the stream ends first. The caller subscribed before writing the frame.
async::Task<std::optional<protocol::CommandResultRecord>> next_command_refusal(
    platform::ble::NotificationStream& stream, std::uint8_t opcode, std::chrono::steady_clock::duration limit);

// The record's verdict on a bytes notification: the record when it is the refusal of `opcode`.
std::optional<protocol::CommandResultRecord> refusal_of(std::span<const std::uint8_t> notification,
                                                        std::uint8_t opcode);

// Nothing for 0 (success), "UNKNOWN" for -1, else the controller's name for the code.
std::optional<std::string> result_code_name(std::int8_t code);

// The words for an acknowledgement's status and detail byte.
std::string transfer_ack_text(protocol::AckStatus status, std::uint8_t detail);

}  // namespace halvora::core::controller
