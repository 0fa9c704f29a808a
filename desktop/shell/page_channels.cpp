#include "desktop/shell/page_channels.hpp"

#include "desktop/json_text.hpp"
#include "desktop/shell/bridge_script.hpp"
#include "desktop/shell/main_thread.hpp"

namespace halvora::desktop::shell {

std::string page_delivery_script(const Json& message) {
  const std::string fn(kDeliverFunction);
  return "window." + fn + "&&window." + fn + "(" + json_text(message, true, Json::error_handler_t::replace) + ")";
}

bool PageChannelSink::send(std::uint64_t channel, const Json& message) {
  if (!alive(channel)) return false;
  Json msg;
  msg["channel"] = channel & 0xFFFFFFFFu;
  msg["message"] = message;
  run_on_main([deliver = deliver_, msg = std::move(msg)] { (*deliver)(msg); });
  return true;
}

bool PageChannelSink::alive(std::uint64_t channel) const { return (channel >> 32) == page_(); }

}  // namespace halvora::desktop::shell
