// The scripts injected at document start into the top frame of the application's own pages. The
// message handler lives in a script world of the bridge's own, where the first script holds it; the
// second defines window.__halvoraNative (invoke, listen, channel) for the page and reaches the first
// through events on the document whose names only the two know. No script of the page or of a frame
// in it can post to the handler.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace halvora::desktop::shell {

inline constexpr std::string_view kMessageHandler = "halvora";
inline constexpr const char* kBridgeWorld = "halvora-bridge";
inline constexpr std::string_view kDeliverFunction = "__halvoraNativeDeliver";
// The names of the events between the two scripts: "halvora-" and a random part, followed by "-call",
// or by "-answer-" or "-error-" and the call's number. The random part is drawn for every load of the
// page and built into both scripts only, so no script of the page learns it: none can read a call's
// arguments or its answer, answer in the program's place, or stop a call on its way.
inline constexpr std::size_t kEventKeyBytes = 16;

// The bridge world's script, with this window's secret and this load's random part built in.
std::string bridge_world_script(std::string_view secret, std::string_view event_key);
// The page world's script, with this load's random part built in.
std::string bridge_page_script(std::string_view event_key);

}  // namespace halvora::desktop::shell
