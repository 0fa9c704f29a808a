// The scripts injected at document start into the top frame of the application's own pages. The
// message handler lives in a script world of the bridge's own, where the first script holds it; the
// second defines window.__halvoraNative (invoke, listen, channel) for the page and reaches the first
// through events on the document. No script of the page or of a frame in it can post to the handler.
#pragma once

#include <string>
#include <string_view>

namespace halvora::desktop::shell {

inline constexpr std::string_view kMessageHandler = "halvora";
inline constexpr const char* kBridgeWorld = "halvora-bridge";
inline constexpr std::string_view kDeliverFunction = "__halvoraNativeDeliver";
inline constexpr std::string_view kCallEvent = "halvora-native-call";
inline constexpr std::string_view kAnswerEventPrefix = "halvora-native-answer-";
inline constexpr std::string_view kErrorEventPrefix = "halvora-native-error-";

// The bridge world's script, with this page session's secret built in.
std::string bridge_world_script(std::string_view secret);
// The page world's script.
std::string bridge_page_script();

}  // namespace halvora::desktop::shell
