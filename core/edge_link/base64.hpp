// Standard base64 with padding (RFC 4648 section 4), strict on decoding.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace halvora::core::edge_link {

std::string base64_encode(std::string_view bytes);

// Padding required and canonical, no white space, no leftover bits; nothing when invalid.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace halvora::core::edge_link
