// LoRaWAN provisioning of a Qel controller for the Edge's network server: the controller's identity
// and factory DevEUI checked over an authorized link, a fresh AppKey registered with the Edge daemon,
// the JoinEUI and AppKey written as one acknowledged transfer, the radio switched to LoRaWAN, and the
// join awaited through the daemon. The key reaches the controller only after the daemon took it.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "base/secret.hpp"
#include "core/controller/controller_commands.hpp"
#include "core/edge_link/daemon_commission.hpp"
#include "protocol/controller_registry.hpp"
#include "proto/device/core_error.hpp"

namespace halvora::core::controller {

using namespace std::chrono_literals;

// The JoinEUI of every device the desktop provisions.
inline constexpr std::array<std::uint8_t, 8> kLoraJoinEui{0x0A, 0x1B, 0x2C, 0x3D, 0x00, 0x00, 0x00, 0x00};
inline constexpr std::string_view kLoraJoinEuiText = "0a1b2c3d00000000";
inline constexpr std::string_view kControllerDeviceProfile = "HalVora Qel Controller (Class C)";
// The maker's OUI-36 block of factory DevEUIs.
inline constexpr std::string_view kHalvoraDevEuiBlock = "0a1b2c3d4";

inline constexpr std::chrono::seconds kLoraScanWindow = 10s;
inline constexpr std::uint32_t kLoraScanWindows = 3;
inline constexpr std::uint32_t kLoraConnectAttempts = 3;
inline constexpr std::chrono::seconds kJoinWait = 120s;
inline constexpr std::chrono::seconds kJoinPollPause = 5s;

inline constexpr std::size_t kAppKeyBytes = 16;

// The step-13 reading of Device Info: the DevEUI as 16 lower-case hex digits, or the message.
Result<std::string> controller_dev_eui_from_device_info(std::span<const std::uint8_t> bytes);

// All-zero DevEUIs and DevEUIs outside the maker's block are refused.
Status check_controller_dev_eui(std::string_view dev_eui);

// The three frames of the lora_keys_set transfer: JoinEUI then AppKey under `transfer_id`. The DATA
// frame carries the key: callers wipe the frames when done.
Result<protocol::FrameList, CoreError> lora_keys_set_frames(std::uint8_t transfer_id,
                                                            std::span<const std::uint8_t, kAppKeyBytes> app_key);

struct JoinOutcome {
  bool joined = false;
  std::optional<std::string> dev_addr;
  std::string message;
};

// Asks the daemon every 5 s, until 120 s after the first call, whether the device joined. Never fails.
async::Task<JoinOutcome> poll_lora_join_status(const edge_link::DaemonClient& client,
                                               const edge_link::DaemonEndpoint& endpoint, const std::string& dev_eui);

struct ProvisionLoraArgs {
  std::uint64_t serial = 0;
  std::string device_id;
  std::string access_token;
};

// The person's confirmation (title, text, confirm button): success to go on, else the dialog's text.
using ConfirmStep = std::function<async::Task<Status>(std::string, std::string, std::string)>;

// A provisioning that failed: its text, and what stood in the way when it was the Edge daemon.
struct ProvisionFailure {
  std::string message;
  std::optional<edge_link::DaemonProblem> daemon;

  ProvisionFailure(std::string text) : message(std::move(text)) {}
  ProvisionFailure(edge_link::DaemonProblem problem) : message(problem.message), daemon(std::move(problem)) {}
};

// The ProvisionLoraResult as JSON text, or the command's failure. The Edge daemon is found before
// the person is asked, so a missing one fails without a dialog and without the radio.
async::Task<Result<std::string, ProvisionFailure>> provision_qel_lora(ControllerDeps deps, ProvisionLoraArgs args,
                                                                      ConfirmStep confirm);

}  // namespace halvora::core::controller
