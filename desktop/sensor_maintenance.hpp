// Sensor maintenance over BLE: the LoRaWAN credentials, the network and uplink interval, the
// calibration and the restart. Each runs the same procedure around its GATT steps: confirmation,
// maintenance authorization, radio lease, history guard, search, connection, the steps,
// disconnection (and, after a restart, a fresh adapter).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "base/result.hpp"
#include "core/ble/lora_config.hpp"
#include "desktop/app.hpp"

namespace halvora::desktop {

inline constexpr const char* kBleCommandsTarget = "halvora_desktop_lib::ble_commands";
// Between two settings written to the sensor.
inline constexpr std::chrono::milliseconds kSettingPause{500};

// "00112233 44..." typed by the person: trimmed, exactly `digits` hex digits, bytes in text order.
// Fails with "{label} must be exactly {digits} hex characters (0-9, A-F)".
Result<core::ble::Eui> parse_eui_hex(std::string_view label, std::string_view text);
Result<core::ble::AppKey> parse_app_key_hex(std::string_view text);

// Serial text of dialogs, errors and logs: the low 32 bits as eight upper-case hex digits.
std::string sensor_serial_text(std::int64_t serial);

// The shared adapter, the search (`windows` scan windows of `window`), the lookup and the connection
// (3 attempts) of a sensor, with the texts the sensor commands answer: "BLE adapter error: {}",
// "{serial} {not_found}: {}", "{serial} resolve error: {}", "connection failed: {}". A failed
// connection is disconnected all the same and reported to crash reporting. Callers hold the lease.
async::Task<Result<core::ble::PeripheralHandle>> find_and_connect_sensor(std::int64_t serial,
                                                                         std::chrono::nanoseconds window,
                                                                         std::uint32_t windows,
                                                                         std::string not_found);

struct LoraCredentialsArgs {
  std::int64_t serial = 0;
  std::string app_eui;
  SecretString app_key;
  std::string access_token;
};
struct LoraNetworkArgs {
  std::int64_t serial = 0;
  std::string network;
  std::uint8_t interval_minutes = 0;
  std::string access_token;
};

// Each answers its JSON record or one error text.
async::Task<Result<Json>> set_lora_credentials(App& app, LoraCredentialsArgs args);
async::Task<Result<Json>> configure_lora(App& app, LoraNetworkArgs args);
async::Task<Result<Json>> calibrate_device(App& app, std::int64_t serial, std::string kind, std::string access_token);
async::Task<Result<Json>> reset_device(App& app, std::int64_t serial, std::string access_token);

}  // namespace halvora::desktop
