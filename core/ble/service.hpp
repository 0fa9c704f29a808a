// The core BLE service in its foreground form: the shared state that commands use (device list,
// syncing set, scanner state), the broadcast of service events and the command queue. The desktop
// never lets it scan on its own; unattended scanning is the Edge daemon's.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "core/async/async_mutex.hpp"
#include "core/async/broadcast.hpp"
#include "core/ble/advertisement.hpp"
#include "core/types/records.hpp"

namespace halvora::core::ble {

inline constexpr std::size_t kBleEventCapacity = 256;
inline constexpr std::size_t kBleCommandCapacity = 32;

// The scanner state and its status word.
struct ScanState {
  enum class Kind { Starting, Scanning, Idle, Syncing, Stopped };
  Kind kind = Kind::Starting;
  std::uint64_t syncing_serial = 0;  // with Syncing

  bool operator==(const ScanState&) const = default;
};
const char* scan_state_word(const ScanState& s);

namespace event {
struct Heartbeat {};
struct DeviceDiscovered { DiscoveredDevice device; };  // peripheral_id left empty
struct ScanWindowDone { std::uint32_t devices = 0; };
struct SyncStarted { std::uint64_t serial = 0; };
struct SyncProgress { std::uint64_t serial = 0; std::uint32_t received = 0; std::uint32_t total = 0; };
struct SyncComplete { std::uint64_t serial = 0; std::uint32_t points_synced = 0; };
struct SyncFailed { std::string error; std::uint64_t serial = 0; };
struct PersistenceDone { std::uint64_t serial = 0; std::uint32_t points = 0; };
struct StatusChanged { ScanState state; };
}  // namespace event

using BleEvent = std::variant<event::Heartbeat, event::DeviceDiscovered, event::ScanWindowDone, event::SyncStarted,
                              event::SyncProgress, event::SyncComplete, event::SyncFailed, event::PersistenceDone,
                              event::StatusChanged>;

// Requests to the service's own loop. The foreground service runs no loop, so nothing reads them.
struct BleCommand {
  enum class Kind { ScanNow, Stop } kind = Kind::ScanNow;
};

// A bounded queue with one receiver. Sends fail once the receiver is gone or the queue is full.
class BleCommandQueue {
 public:
  class Sender {
   public:
    bool try_send(BleCommand c) const;

   private:
    friend class BleCommandQueue;
    std::shared_ptr<BleCommandQueue> q_;
  };
  class Receiver {
   public:
    Receiver() = default;
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&&) noexcept = default;
    ~Receiver();
    std::optional<BleCommand> try_recv();

   private:
    friend class BleCommandQueue;
    std::shared_ptr<BleCommandQueue> q_;
  };
  static std::pair<Sender, Receiver> create(std::size_t capacity);

 private:
  std::mutex m_;
  std::deque<BleCommand> items_;
  std::size_t capacity_ = 0;
  bool receiver_alive_ = true;
};

// The shared parts of the running service; copies see the same objects.
struct BleServiceHandle {
  std::shared_ptr<async::AsyncLocked<std::vector<DiscoveredDevice>>> discovered_devices;
  std::shared_ptr<async::AsyncLocked<std::set<std::uint64_t>>> syncing_serials;
  async::Broadcast<BleEvent>::Sender event_sender;
  std::shared_ptr<async::AsyncLocked<ScanState>> scan_state;
  BleCommandQueue::Sender command_sender;
};

// The service value: what the service itself keeps besides the handle it hands out.
struct BleService {
  BleServiceConfig config;
  BleServiceHandle handle;
  BleCommandQueue::Receiver commands;
};

// A new service in the Starting state with an empty device list and syncing set. The event channel
// has room for 256 events and no receiver yet; the command queue room for 32 commands.
BleService create_ble_service(BleServiceConfig config);

}  // namespace halvora::core::ble
