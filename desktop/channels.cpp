#include "desktop/channels.hpp"

#include "core/edge_link/edge_ws.hpp"
#include "desktop/live_monitor.hpp"

namespace halvora::desktop {

namespace {

// A live view shows its readings on the page that started it and is stopped by that page when the
// person leaves it; a page that went away without stopping it (reloaded, or its web process ended)
// would leave it holding the radio with nothing to show it on and nobody to stop it. A start still
// on its way when its page went takes no slot (see the start), so the slot is the only place to look.
async::Task<void> stop_live_view(ServiceState state, std::shared_ptr<ChannelSink> pages) {
  auto held = co_await state.live_monitor->lock();
  if (*held && !page_still_shown(pages, (*held)->page)) (*held)->stop_signal.send(true);
}

}  // namespace

void page_gone(const App& app) {
  auto sink = app.channels;
  core::edge_link::close_sockets_of_gone_channels(
      [&sink](std::uint64_t channel) { return !sink || !sink->alive(channel); });
  if (app.runtime != nullptr && app.state.live_monitor) {
    app.runtime->spawn([state = app.state, sink]() -> async::Task<void> { co_await stop_live_view(state, sink); },
                       "live view of a gone page");
  }
}

}  // namespace halvora::desktop
