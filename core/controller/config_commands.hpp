// The controller configuration commands over BLE: a command or configuration body pushed (as one
// frame, a frame list, or an acknowledged transfer with progress), the channel configuration read
// back, and the irrigation schedule replaced. Errors are the texts the commands answer.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "core/controller/controller_commands.hpp"

namespace halvora::core::controller {

using namespace std::chrono_literals;

inline constexpr std::chrono::seconds kConfigScanWindow = 15s;
inline constexpr std::uint32_t kConfigScanWindows = 3;
inline constexpr std::uint32_t kConfigConnectAttempts = 5;
// Between the connection and the authorization, as the firmware needs.
inline constexpr std::chrono::seconds kLinkSettleDelay = 2s;
// How long a single token-less frame waits for the controller's refusal.
inline constexpr std::chrono::milliseconds kRefusalWait = 1500ms;
// After every frame of a frame list and of the schedule burst.
inline constexpr std::chrono::milliseconds kFramePause = 40ms;

struct ConfigArgs {
  std::uint64_t serial = 0;
  std::string device_id;
  std::string access_token;
};

// Receives the payload of every "qel-config-push-progress" event.
using PushProgress = std::function<void(const nlohmann::ordered_json&)>;

// The ConfigPushResult as JSON text.
async::Task<Result<std::string>> ble_qel_config_push(ControllerDeps deps, ConfigArgs args, nlohmann::json command,
                                                     PushProgress progress);
// {"serialNumber", "channels", "deviceFlags"} as JSON text.
async::Task<Result<std::string>> ble_qel_config_read(ControllerDeps deps, ConfigArgs args);
// {"serialNumber", "version", "framesWritten", "success"} as JSON text.
async::Task<Result<std::string>> ble_qel_push_schedule_sync(ControllerDeps deps, ConfigArgs args,
                                                            std::uint16_t version, nlohmann::json entries);

// A transfer id from the secure random source: never 0.
std::uint8_t draw_transfer_id();

}  // namespace halvora::core::controller
