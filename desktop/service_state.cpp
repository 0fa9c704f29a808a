/*
 * Allocates every shared slot up front, so code holding a copy of the state can lock a slot
 * directly and needs to test only the value inside.
 */
#include "desktop/service_state.hpp"

#include "core/wired/pending_journal.hpp"

namespace halvora::desktop {

ServiceState ServiceState::create() {
  ServiceState s;
  s.ble_service = std::make_shared<async::AsyncLocked<std::shared_ptr<core::ble::BleServiceHandle>>>();
  s.service_config = std::make_shared<async::AsyncLocked<std::optional<core::BleServiceConfig>>>();
  // A single permit makes this a mutual exclusion that coroutines can await.
  s.radio_permits = async::AsyncSemaphore::create(1);
  s.wired_permits = async::AsyncSemaphore::create(1);
  s.wired_session = std::make_shared<BlockingLocked<std::shared_ptr<WiredSession>>>();
  s.pending_mutation = std::make_shared<BlockingLocked<core::wired::PendingMirror>>();
  s.live_monitor = std::make_shared<async::AsyncLocked<std::shared_ptr<LiveMonitorSlot>>>();
  return s;
}

}  // namespace halvora::desktop
