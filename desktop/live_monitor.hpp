// The single live monitor's slot in the managed state: how a stop request reaches the poll task and
// how the stop learns that the monitor has finished.
#pragma once

#include <cstdint>
#include <memory>

#include "core/async/watch.hpp"
#include "desktop/app.hpp"

namespace halvora::desktop {

struct LiveMonitorSlot {
  // true asks the monitor to stop; when the slot's sender is the last one, dropping the slot closes
  // the channel, which the poll task also takes as a stop.
  async::Watch<bool>::Sender stop_signal;
  // Becomes true once the monitor (or its failed start) has finished.
  async::Watch<bool>::Receiver done_signal;
  std::uint64_t session_id = 0;
  // The page that started the monitor (Invocation::page): the monitor shows its readings there
  // alone and ends when that page goes away.
  std::uint64_t page = 0;
};

// Whether the page numbered `page` is still shown; without a page sink every page is.
inline bool page_still_shown(const std::shared_ptr<ChannelSink>& pages, std::uint64_t page) {
  return page == 0 || !pages || pages->page_shown(page);
}

}  // namespace halvora::desktop
