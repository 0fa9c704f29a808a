// Small text helpers shared across modules.
#pragma once

#include <string>
#include <string_view>

namespace halvora {

// The text without ASCII white space (space, tab, line feed, vertical tab, form feed, carriage return)
// at either end.
inline std::string trim_ascii_space(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  auto b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(kSpace);
  return std::string(s.substr(b, e - b + 1));
}

}  // namespace halvora
