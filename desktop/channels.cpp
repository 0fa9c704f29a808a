#include "desktop/channels.hpp"

#include "core/edge_link/edge_ws.hpp"

namespace halvora::desktop {

void page_gone(const App& app) {
  auto sink = app.channels;
  core::edge_link::close_sockets_of_gone_channels(
      [&sink](std::uint64_t channel) { return !sink || !sink->alive(channel); });
}

}  // namespace halvora::desktop
