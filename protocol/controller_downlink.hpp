// Turns one controller command {"type", "payload"} into the exact frames for one transport.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.hpp"
#include "protocol/controller_registry.hpp"

namespace halvora::protocol {

// The only entry point for sending a command: a single frame, or BEGIN/DATA/COMMIT.
Result<FrameList> encode_downlink_command(const nlohmann::json& command, std::string_view transport,
                                          std::uint8_t transfer_id, std::optional<std::uint32_t> token);

// The one frame of a token-less small command, without any sidewalk prefix.
Result<std::vector<std::uint8_t>> encode_small_command(const nlohmann::json& command);

// The 8- or 12-byte encoding of one schedule synchronisation entry.
Result<std::vector<std::uint8_t>> encode_schedule_sync_entry(const nlohmann::json& entry);

}  // namespace halvora::protocol
