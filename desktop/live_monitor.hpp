// The single live monitor's slot in the managed state: how a stop request reaches the poll task and
// how the stop learns that the monitor has finished.
#pragma once

#include <cstdint>

#include "core/async/watch.hpp"

namespace halvora::desktop {

struct LiveMonitorSlot {
  // true asks the monitor to stop; when the slot's sender is the last one, dropping the slot closes
  // the channel, which the poll task also takes as a stop.
  async::Watch<bool>::Sender stop_signal;
  // Becomes true once the monitor (or its failed start) has finished.
  async::Watch<bool>::Receiver done_signal;
  std::uint64_t session_id = 0;
};

}  // namespace halvora::desktop
