// The argument check that controller commands run on the serial, identity text and session token
// before they take the radio.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/result.hpp"
#include "base/secret.hpp"

namespace halvora::core::ble {

inline constexpr std::size_t kMaxSessionTokenBytes = 16384;

// Gives the token (when not empty) or the first failing check's text.
Result<std::optional<SecretString>> check_controller_request(std::string_view device_id, std::int64_t serial,
                                                             std::string_view access_token);

}  // namespace halvora::core::ble
