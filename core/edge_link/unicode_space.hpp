// Trimming of white space as Unicode defines it (the White_Space property) from UTF-8 text.
#pragma once

#include <string_view>

namespace halvora::core::edge_link {

// The text without leading and trailing Unicode white space; invalid UTF-8 is never trimmed.
std::string_view trim_unicode_space(std::string_view text);

}  // namespace halvora::core::edge_link
