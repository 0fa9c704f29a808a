// Reader of ".env" texts (KEY=value lines) into a key-to-value map; nothing inside a value is interpreted.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace halvora::core::edge_link {

// Splits at LF, trims Unicode white space, skips blank and "#" lines and lines without "=";
// the first "=" splits key from value (both trimmed); a later line replaces an earlier key.
std::map<std::string, std::string> parse_env_file(std::string_view text);

}  // namespace halvora::core::edge_link
