// The controller commands over BLE: pairing (with the claim), output on/off/pulse and the status
// read. Each takes the radio lease, finds and connects the controller, authorizes the link, checks
// its identity, does its exchange and disconnects. Errors are the texts the commands answer.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "core/async/async_semaphore.hpp"
#include "core/async/runtime.hpp"
#include "core/controller/cloud_calls.hpp"

namespace halvora::core::controller {

inline constexpr std::chrono::seconds kPairScanWindow{5};
inline constexpr std::chrono::seconds kCommandScanWindow{10};
inline constexpr std::uint32_t kScanWindows = 3;
inline constexpr std::uint32_t kConnectAttempts = 3;
inline constexpr std::chrono::milliseconds kStatusSettleDelay{300};
// How long an output command waits for the controller's result record.
inline constexpr std::chrono::milliseconds kCommandResultWait{1500};

// What the controller commands need of the application state.
struct ControllerDeps {
  ConfigSlot config;
  std::shared_ptr<async::AsyncSemaphore> radio_permits;
  async::Executor blocking;
};

struct PairArgs {
  std::int64_t serial = 0;
  std::optional<std::string> claim_challenge;
  std::optional<std::string> access_token;
  std::optional<std::string> timezone;
  bool bond_only = false;
};

// The answer {"success","identity","claimToken","claimed"} as JSON text.
async::Task<Result<std::string>> pair_qel_controller(ControllerDeps deps, PairArgs args);

struct ControllerArgs {
  std::int64_t serial = 0;
  std::string device_id;
  std::string access_token;
};

// The status object as JSON text.
async::Task<Result<std::string>> ble_qel_output_command(ControllerDeps deps, ControllerArgs args,
                                                        nlohmann::json command);
async::Task<Result<std::string>> ble_qel_read_status(ControllerDeps deps, ControllerArgs args);

// A command token from the secure random source: never 0, 0xFFFFFFFE or 0xFFFFFFFF.
std::uint32_t draw_command_token();

}  // namespace halvora::core::controller
