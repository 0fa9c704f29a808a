// Firmware update of a Qel controller through a USB-RS485 adapter: its own session, the image checks,
// BEGIN (bank erase), acknowledged DATA chunks, END (CRC-32 and the detached signature), and the
// probing that follows when the END acknowledgement never arrives.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/wired/wired_session.hpp"
#include "proto/controller_wired_body.hpp"

namespace halvora::core::wired {

inline constexpr const char* kOtaWiredTarget = "halvora_core::controller_ota_wired";

inline constexpr std::uint32_t kGblTag = 0x03A617EB;
inline constexpr std::uint64_t kOtaBankSize = 1572864;
inline constexpr std::size_t kOtaSignatureLength = 64;
inline constexpr std::uint32_t kOtaMaxChunk = 1020;  // 4 + 1020 bytes is the frame body limit
inline constexpr std::uint8_t kOtaTargetBootloader = 0xFE;
inline constexpr std::chrono::seconds kOtaBeginTimeout{120};
inline constexpr std::chrono::seconds kOtaEndTimeout{120};
inline constexpr std::chrono::seconds kOtaDataTimeout{10};
inline constexpr int kOtaDataAttempts = 4;
inline constexpr std::chrono::milliseconds kOtaDataRetryPause{250};
inline constexpr std::chrono::milliseconds kOtaProbeTimeout{750};
inline constexpr std::chrono::milliseconds kOtaProbePause{500};
inline constexpr std::chrono::seconds kOtaProbeBudget{90};
inline constexpr int kOtaProbeFailuresForRestart = 3;
inline constexpr int kOtaProgressStep = 5;

// How a delivery ended when it did not fail. Staged: the controller acknowledged END. Unverified:
// the acknowledgement of END was lost and the controller then stopped answering, which a restart
// into the bootloader, a pulled cable and a hung controller all look like.
enum class WiredOtaOutcome { Staged, Unverified };
std::string_view wired_ota_outcome_name(WiredOtaOutcome outcome);  // "staged", "unverified"

// (event name, payload) towards the web interface; failures to deliver are the emitter's business.
using OtaEventSink = std::function<void(const std::string& name, const nlohmann::ordered_json& payload)>;

struct WiredOtaRequest {
  std::string port_name;
  std::string device_id;
  std::uint64_t serial = 0;
  std::uint32_t baud_rate = 0;
  std::vector<std::uint8_t> image;      // read up to the bank size + 1 bytes
  std::vector<std::uint8_t> signature;  // read up to 65 bytes
  // The files' lengths as the file system gave them, for the size texts when the reads stopped short.
  std::uint64_t image_file_bytes = 0;
  std::uint64_t signature_file_bytes = 0;
  std::uint32_t image_id = 1;
  std::uint32_t chunk_size = 512;
  OtaEventSink emit;
  // Closes the cached session when it belongs to exactly this target (under the cache's lock).
  std::function<void(const WiredTarget&)> close_cached_session;
};

// The flow. Runs on a blocking thread while the caller holds the wired permit.
WiredResult<WiredOtaOutcome> run_wired_ota(WiredOtaRequest& request);

// Everything after the session: the image checks, BEGIN, DATA, END and the probes, on `link`.
WiredResult<WiredOtaOutcome> deliver_wired_ota(WiredLink& link, const WiredOtaRequest& request);

// The four image checks in order; the first failure's Config error.
std::optional<CoreError> check_wired_ota_image(const WiredOtaRequest& request);

// "Control { operation: 1, result: ErrBank }", "Data { result: Ok, bytes_received: 4096 }"
std::string ota_ack_text(const proto::OtaAck& ack);
std::string_view ota_result_name(std::uint8_t code);

// Emits "qel-ota-progress" at 5 % or more, then at least 5 points apart, and always at the end.
class OtaProgressEmitter {
 public:
  OtaProgressEmitter(std::uint64_t serial, OtaEventSink emit) : serial_(serial), emit_(std::move(emit)) {}
  void operator()(std::uint64_t sent, std::uint64_t total);

 private:
  std::uint64_t serial_;
  OtaEventSink emit_;
  std::uint64_t last_ = 0;
};

// What the probes after a lost END acknowledgement tell.
enum class ProbeVerdict { Restarted, NeverRestarted, NeitherRestartedNorAnswering };

// The probe loop with its clock and pause handed in: `probe` answers whether one probe was answered.
ProbeVerdict probe_until_verdict(const std::function<bool()>& probe,
                                 const std::function<std::chrono::steady_clock::time_point()>& now,
                                 const std::function<void(std::chrono::nanoseconds)>& pause,
                                 std::chrono::nanoseconds budget, std::chrono::nanoseconds pause_between);

// After END went unanswered: Unverified when the controller went silent, else the error.
WiredResult<WiredOtaOutcome> probe_reboot_after_end(WiredLink& link, CoreError end_error);

}  // namespace halvora::core::wired
