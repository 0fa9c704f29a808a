// Readers of the JSON payload fields of controller commands, so that a bad field is refused with the
// same wording whichever command carries it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/result.hpp"

namespace halvora::protocol {

using Json = nlohmann::json;

// ---- Command field readers: messages name the command and the key.

// The command's "payload" (any JSON type).
Result<const Json*> command_payload(const Json& command, std::string_view name);

Result<std::string> payload_text(const Json& payload, std::string_view command, std::string_view key);
// A non-negative integer; a floating-point form without fraction is accepted (saturating to 64 bits).
Result<std::uint64_t> payload_uint(const Json& payload, std::string_view command, std::string_view key);
Result<std::uint16_t> payload_u16(const Json& payload, std::string_view command, std::string_view key);
Result<std::uint8_t> payload_u8(const Json& payload, std::string_view command, std::string_view key);
// The boolean, or the caller's own message when the key does not hold one.
Result<bool> payload_bool(const Json& payload, std::string_view key, std::string message);

// ---- Context field readers: messages name a caller-supplied context and the key.

Result<const Json*> ctx_required(const Json& value, std::string_view name, std::string_view key);
Status ctx_object(const Json& value, std::string_view what);
Result<double> ctx_number(const Json& value, std::string_view name, std::string_view key);
Result<std::uint64_t> ctx_uint(const Json& value, std::string_view name, std::string_view key);
Result<std::uint64_t> ctx_uint_max(const Json& value, std::string_view name, std::string_view key, std::uint64_t max);
Result<std::uint32_t> ctx_u32(const Json& value, std::string_view name, std::string_view key);
Result<std::uint16_t> ctx_u16(const Json& value, std::string_view name, std::string_view key);
Result<std::uint8_t> ctx_u8(const Json& value, std::string_view name, std::string_view key);
Result<bool> ctx_bool(const Json& value, std::string_view name, std::string_view key);
Result<std::string> ctx_text(const Json& value, std::string_view name, std::string_view key);
Result<const Json*> ctx_array(const Json& value, std::string_view name, std::string_view key);
// A required text of at most `max` UTF-8 bytes.
Result<std::string> ctx_text_max(const Json& value, std::string_view name, std::string_view key, std::size_t max);
Status check_text_length(std::string_view text, std::string_view name, std::string_view key, std::size_t max);
// Milliseconds since 1970, returned as whole seconds that fit 32 bits.
Result<std::uint32_t> ctx_epoch_seconds(const Json& value, std::string_view name, std::string_view key);
Result<std::uint8_t> count_byte(std::size_t count, std::string_view name, std::string_view key);

// ---- Small helpers shared by the encoders.

// A number as a plain decimal: no exponent, the shortest digits that read back the same.
std::string plain_decimal(double value);
// A JSON number exactly as given (integers stay integers).
std::string number_text(const Json& value);
// Removes Unicode white space at both ends.
std::string_view trim_white_space(std::string_view text);
bool has_key(const Json& value, std::string_view key);

}  // namespace halvora::protocol
