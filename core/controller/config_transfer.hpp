// The acknowledged configuration transfer: BEGIN, DATA and COMMIT frames written to a controller's
// configuration-transfer characteristic until its acknowledgement says the body is applied. The
// engine survives dropped links and lost acknowledgements: it resumes from the first missing frame
// while the controller still holds the partial body, and starts over under a new transfer id once
// it must assume that the body is gone. It talks to the device only through ConfigTransferLink, so
// that the configuration push and the LoRa key provisioning share it and tests drive it on a
// scripted link with virtual time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "core/async/asio.hpp"
#include "core/ble/scanner.hpp"
#include "protocol/controller_registry.hpp"
#include "protocol/controller_transfer.hpp"

namespace halvora::core::controller {

using namespace std::chrono_literals;

inline constexpr std::uint16_t kFrameKindBegin = 0;
inline constexpr std::uint16_t kFrameKindData = 1;
inline constexpr std::uint16_t kFrameKindCommit = 2;

// How long a controller keeps a partial body without hearing from the sender.
inline constexpr std::uint64_t kPartialBodyLifetimeMs = 30000;
// A frame write that took this long means the link is gone rather than slow.
inline constexpr std::uint64_t kSlowWriteMs = 31000;
// Frame writes on the configuration-transfer characteristic.
inline constexpr std::chrono::milliseconds kTransferWriteTimeout = 2500ms;
inline constexpr std::uint32_t kReconnectAttempts = 3;
inline constexpr std::chrono::seconds kReconnectSettle = 5s;
inline constexpr std::chrono::milliseconds kClaimSettle = 100ms;

struct PlannedFrame {
  std::vector<std::uint8_t> bytes;  // byte 1 is always the transfer id
  std::uint16_t kind = kFrameKindBegin;
  std::uint16_t offset = 0;  // DATA only
  std::uint16_t length = 0;  // DATA only
};

struct TransferPlan {
  std::vector<PlannedFrame> frames;  // BEGIN first, COMMIT last
  std::uint16_t total_len = 0;
  std::uint8_t transfer_id = 0;
};

struct TransferTuning {
  std::chrono::milliseconds inter_frame_delay;
  std::chrono::milliseconds ack_timeout;
  std::chrono::milliseconds resume_window;
  std::chrono::milliseconds initial_backoff;
  std::chrono::milliseconds max_backoff;
  std::uint32_t max_passes;
};

// The configuration push over BLE, and the LoRa key provisioning (it waits 10 s for the ACK).
inline constexpr TransferTuning kConfigPushTuning{250ms, 15000ms, 30000ms, 800ms, 5000ms, 3};
inline constexpr TransferTuning kLoraKeysTuning{250ms, 10000ms, 30000ms, 800ms, 5000ms, 3};

struct ResumeMode {
  bool resume = false;            // false: a full pass from BEGIN
  std::uint32_t held_bytes = 0;  // body bytes the controller is believed to hold
  bool operator==(const ResumeMode&) const = default;
};

enum class RecoveryAction { ResumeNow = 0, Backoff = 1, Reconnect = 2 };

namespace transfer_event {
struct PassStarted {
  std::uint32_t pass;
  std::uint32_t max_passes;
  std::uint8_t transfer_id;
  ResumeMode plan;
  std::size_t frames;
};
struct FrameSent {
  std::size_t index;
  std::size_t frames_total;
  std::size_t bytes;
  std::uint32_t delivered_bytes;
  std::uint16_t total_len;
};
struct WriteFailed {
  std::string reason;
  std::size_t index;
  std::size_t frames_total;
  std::uint64_t elapsed_ms;
  std::uint32_t delivered_bytes;
  std::uint16_t total_len;
};
struct DeviceDroppedTransfer {
  std::uint64_t idle_ms;
  std::uint32_t delivered_bytes;
  std::uint16_t total_len;
};
struct Recovering {
  std::chrono::milliseconds delay;
  std::uint32_t remaining_passes;
  RecoveryAction action;
};
struct Committed {
  std::uint8_t transfer_id;
};
}  // namespace transfer_event

using TransferEvent = std::variant<transfer_event::PassStarted, transfer_event::FrameSent, transfer_event::WriteFailed,
                                   transfer_event::DeviceDroppedTransfer, transfer_event::Recovering,
                                   transfer_event::Committed>;
using TransferSink = std::function<void(const TransferEvent&)>;

struct TransferOutcome {
  std::uint32_t frames_written = 0;  // every successful frame write of every pass
  protocol::TransferAck ack;         // the final acknowledgement (status ok)
  std::uint32_t passes = 0;
  std::uint8_t transfer_id = 0;
  bool resumed = false;  // the last pass was a resume
};

// A failed frame write. `link_lost`: the write timed out or found the link gone, so the controller
// cannot be assumed to have heard anything more; a refusal on a live link leaves it false.
struct FrameWriteFailure {
  CoreError error = CoreError(CoreError::Ble{});
  bool link_lost = false;
};

// The device side of a transfer.
class ConfigTransferLink {
 public:
  virtual ~ConfigTransferLink() = default;
  virtual async::Task<Result<void, FrameWriteFailure>> write_frame(std::span<const std::uint8_t> bytes) = 0;
  // An acknowledgement that is already waiting; never waits longer than 1 ms.
  virtual async::Task<std::optional<protocol::TransferAck>> poll_ack() = 0;
  // The next acknowledgement within `limit`; "no config-transfer ACK within {}s" otherwise.
  virtual async::Task<Result<protocol::TransferAck, CoreError>> wait_ack(std::chrono::milliseconds limit) = 0;
  virtual async::Task<std::optional<CoreError>> reconnect() = 0;
  virtual async::Task<void> sleep(std::chrono::milliseconds duration) = 0;
  // Milliseconds since the link was made.
  virtual std::uint64_t elapsed_ms() = 0;
};

// "no config-transfer ACK within {}s"
CoreError no_ack_error(std::chrono::milliseconds limit);

// Validates the encoded frames of one transfer and builds its plan.
Result<TransferPlan, CoreError> transfer_frames_check(const protocol::FrameList& frames);

// Runs the transfer on `link` until the controller applies the body, refuses it for good, or the
// passes are spent.
async::Task<Result<TransferOutcome, CoreError>> run_config_transfer(ConfigTransferLink& link, TransferPlan plan,
                                                                    const TransferTuning& tuning, TransferSink& sink);

// The same over BLE, on a connected, authorized peripheral whose services are discovered. The
// caller keeps the radio lease and the connection and disconnects afterwards.
async::Task<Result<TransferOutcome, CoreError>> transfer_controller_config(ble::PeripheralHandle peripheral,
                                                                           TransferPlan plan,
                                                                           const TransferTuning& tuning,
                                                                           TransferSink& sink);

}  // namespace halvora::core::controller
