/*
 * Builds the shared state of the BLE service and passes commands through a bounded queue guarded
 * by one mutex. Sender and receiver co-own that queue, so either may outlive the other; a send
 * after the receiver's end is refused, not stored. Neither side waits for room or for a command:
 * the caller gets false or an empty optional instead.
 */
#include "core/ble/service.hpp"

namespace halvora::core::ble {

const char* scan_state_word(const ScanState& s) {
  switch (s.kind) {
    case ScanState::Kind::Starting: return "starting";
    case ScanState::Kind::Scanning: return "scanning";
    case ScanState::Kind::Idle: return "idle";
    case ScanState::Kind::Syncing: return "syncing";
    case ScanState::Kind::Stopped: return "stopped";
  }
  return "stopped";
}

// With a capacity of 32, the 33rd unread command is refused and those already queued stay
// untouched.
bool BleCommandQueue::Sender::try_send(BleCommand c) const {
  if (!q_) return false;
  std::lock_guard lk(q_->m_);
  if (!q_->receiver_alive_ || q_->items_.size() >= q_->capacity_) return false;
  q_->items_.push_back(c);
  return true;
}

// A moved-from receiver has a null q_ and so must not close the queue its successor still reads.
// Flag and clear share one lock, so no send can land between them.
BleCommandQueue::Receiver::~Receiver() {
  if (!q_) return;
  std::lock_guard lk(q_->m_);
  q_->receiver_alive_ = false;
  q_->items_.clear();
}

std::optional<BleCommand> BleCommandQueue::Receiver::try_recv() {
  if (!q_) return std::nullopt;
  std::lock_guard lk(q_->m_);
  if (q_->items_.empty()) return std::nullopt;
  BleCommand c = q_->items_.front();
  q_->items_.pop_front();
  return c;
}

std::pair<BleCommandQueue::Sender, BleCommandQueue::Receiver> BleCommandQueue::create(std::size_t capacity) {
  auto q = std::shared_ptr<BleCommandQueue>(new BleCommandQueue());
  q->capacity_ = capacity;
  Sender tx;
  tx.q_ = q;
  Receiver rx;
  rx.q_ = q;
  return {std::move(tx), std::move(rx)};
}

BleService create_ble_service(BleServiceConfig config) {
  auto [events, first_receiver] = async::Broadcast<BleEvent>::create(kBleEventCapacity);
  { auto released = std::move(first_receiver); }  // later receivers subscribe on the sender
  auto [commands_tx, commands_rx] = BleCommandQueue::create(kBleCommandCapacity);
  BleServiceHandle handle{
      std::make_shared<async::AsyncLocked<std::vector<DiscoveredDevice>>>(),
      std::make_shared<async::AsyncLocked<std::set<std::uint64_t>>>(),
      std::move(events),
      std::make_shared<async::AsyncLocked<ScanState>>(ScanState{}),
      std::move(commands_tx),
  };
  return BleService{std::move(config), std::move(handle), std::move(commands_rx)};
}

}  // namespace halvora::core::ble
