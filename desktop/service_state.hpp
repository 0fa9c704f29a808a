// The one managed state object: seven shared slots that the commands and background tasks use.
// Copies share the same seven objects; each slot's value is owned by the subsystem that fills it.
#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include "core/async/async_mutex.hpp"
#include "core/types/records.hpp"

namespace halvora::core::ble {
struct BleServiceHandle;
}
namespace halvora::core::wired {
struct WiredSession;
struct PendingMirror;
}
namespace halvora::desktop {
using core::wired::WiredSession;
struct LiveMonitorSlot;

// A lock that is held only for short sections that never wait.
template <class T>
struct BlockingLocked {
  std::mutex mutex;
  T value{};
};

struct ServiceState {
  // 0: the running core BLE service; empty (null) until the BLE start-up task has run.
  std::shared_ptr<async::AsyncLocked<std::shared_ptr<core::ble::BleServiceHandle>>> ble_service;
  // 1: the BLE service configuration with the storage target; empty until start-up filled it.
  std::shared_ptr<async::AsyncLocked<std::optional<core::BleServiceConfig>>> service_config;
  // 2: the in-process half of the radio lease.
  std::shared_ptr<async::AsyncSemaphore> radio_permits;
  // 3: lets one wired controller command run at a time.
  std::shared_ptr<async::AsyncSemaphore> wired_permits;
  // 4: the cached authenticated USB-RS485 session.
  std::shared_ptr<BlockingLocked<std::shared_ptr<WiredSession>>> wired_session;
  // 5: in-memory mirror of the pending controller mutation journal and whether it was loaded.
  std::shared_ptr<BlockingLocked<core::wired::PendingMirror>> pending_mutation;
  // 6: the single live monitor.
  std::shared_ptr<async::AsyncLocked<std::shared_ptr<LiveMonitorSlot>>> live_monitor;

  // Every slot empty, both semaphores with one free permit.
  static ServiceState create();
};

}  // namespace halvora::desktop
