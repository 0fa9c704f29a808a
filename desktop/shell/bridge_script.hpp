// The script injected at document start into the top frame of the application's own pages: it
// defines window.__halvoraNative (invoke, listen, channel) over the WebKit message handler.
#pragma once

#include <string>
#include <string_view>

namespace halvora::desktop::shell {

inline constexpr std::string_view kMessageHandler = "halvora";
inline constexpr std::string_view kDeliverFunction = "__halvoraNativeDeliver";

// The script with this page session's secret built in.
std::string bridge_script(std::string_view secret);

}  // namespace halvora::desktop::shell
