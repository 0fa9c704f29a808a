// Typed configuration bodies sent by the transfer grammar: one output channel, sensor links,
// BACnet, the output binding table, a resolved Modbus write and the canonical Modbus configuration.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.hpp"

namespace halvora::protocol {

inline constexpr std::size_t kMaxConfigBody = 1024;  // the largest body the controller buffers

using Body = std::vector<std::uint8_t>;

// The body of a typed command; `token` is the command token the caller passed to the encoder.
Result<Body> encode_config_body(const nlohmann::json& command, std::optional<std::uint32_t> token);
// The configuration version that the BEGIN frame asks the controller to move to.
Result<std::uint32_t> requested_config_version(const nlohmann::json& command);

Result<Body> encode_config_set_body(const nlohmann::json& payload);
Result<Body> encode_sensor_links_body(const nlohmann::json& links);
Result<Body> encode_bacnet_config_body(const nlohmann::json& config);
Result<Body> encode_modbus_write_body(const nlohmann::json& payload, std::optional<std::uint32_t> token);
Result<Body> encode_output_target_set(const nlohmann::json& payload);

}  // namespace halvora::protocol
