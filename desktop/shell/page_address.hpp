// Which address the window loads when it brings its page back after the page's web process ended: the
// address the page showed, when that is a page of the application's own origin (its route, query and
// fragment, from which the page restores its screen as after a reload), else the start page. Nothing
// outside the application's origin is loaded by it.
#pragma once

#include <string>
#include <string_view>

namespace halvora::desktop::shell {

// `shown` is the page's address as the web view has it (empty when it has none), `origin` the
// application's origin without a trailing "/", `start` the start page's path without its leading "/".
inline std::string page_to_bring_back(std::string_view shown, std::string_view origin, std::string_view start) {
  std::string prefix(origin);
  prefix += '/';
  if (shown.size() > prefix.size() && shown.starts_with(prefix)) return std::string(shown);
  return prefix + std::string(start);
}

}  // namespace halvora::desktop::shell
