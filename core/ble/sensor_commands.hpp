// The bodies of the sensor commands "pair_device" and "ble_verify_device": find the sensor, connect,
// run one exchange, disconnect, all under the radio lease. Errors are the texts the commands answer.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "base/result.hpp"
#include "core/async/async_semaphore.hpp"
#include "core/async/runtime.hpp"
#include "core/ble/live_reading.hpp"

namespace halvora::core::ble {

inline constexpr std::chrono::seconds kSensorScanWindow{5};
inline constexpr std::uint32_t kSensorScanWindows = 3;
inline constexpr std::uint32_t kSensorConnectAttempts = 3;

// The pairing token as 32 lower-case hex digits.
async::Task<Result<std::string>> pair_sensor(std::shared_ptr<async::AsyncSemaphore> radio_permits,
                                             async::Executor blocking, std::int64_t serial,
                                             std::span<const std::uint8_t> pairing_key);

// One live reading, taken now (no session).
async::Task<Result<VerifiedReading>> verify_sensor(std::shared_ptr<async::AsyncSemaphore> radio_permits,
                                                   async::Executor blocking, std::int64_t serial);

}  // namespace halvora::core::ble
