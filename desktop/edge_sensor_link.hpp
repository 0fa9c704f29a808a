// Linking a sensor to the Edge's LoRaWAN network: the identity read (factory DevEUI) that the person
// confirms, the network write with the settings the Edge handed back, and the commissioning through
// the Edge daemon. The last confirmed identity read ties the steps together for 300 s.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "core/ble/lora_config.hpp"
#include "desktop/app.hpp"

namespace halvora::desktop {

inline constexpr const char* kEdgeSensorLinkTarget = "halvora_desktop_lib::edge_sensor_link";
inline constexpr std::chrono::seconds kLinkConfirmationLifetime{300};
inline constexpr std::chrono::seconds kSensorLinkScanWindow{20};
inline constexpr std::uint32_t kSensorLinkScanWindows = 3;
inline constexpr std::chrono::seconds kLiveSettle{5};
inline constexpr std::chrono::seconds kLinkRetryDeadline{12};
inline constexpr std::chrono::milliseconds kLinkRetryPause{500};

// --- the recent link confirmation (process-wide, never persisted) ---------------------------------

void remember_link_confirmation(std::uint32_t serial, const core::ble::Eui& dev_eui,
                                std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
// Empties the slot; the DevEUI when the record was for `serial` and is at most 300 s old.
std::optional<core::ble::Eui> take_recent_link_confirmation(
    std::uint32_t serial, std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

// A serial from 1 to 0xFFFFFFFF that is not a controller's.
Status ensure_sensor_device(std::int64_t serial);

// All eight bytes 0x00 or all 0xFF.
bool blank_dev_eui(const core::ble::Eui& eui);

struct WriteNetworkArgs {
  std::int64_t serial = 0;
  std::string dev_eui;
  std::string join_eui;
  SecretString app_key;
};

struct CommissionArgs {
  std::int64_t serial = 0;
  std::optional<std::string> name;
  std::optional<SecretString> access_token;
  bool force_rotate = false;
};

// The command bodies; each answers its JSON record or one error text. The commission's failure is an
// object instead when the Edge daemon stood in the way (daemon_failure.hpp); the daemon is found
// before the person is asked and before the radio.
async::Task<Result<Json>> sensor_read_identity(App& app, std::int64_t serial);
async::Task<Result<Json>> sensor_write_network(App& app, WriteNetworkArgs args);
async::Task<Result<Json, Json>> run_commission_device(App& app, CommissionArgs args);

}  // namespace halvora::desktop
