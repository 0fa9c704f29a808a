// Sensor firmware through the sensor's bootloader: which advertisements are a sensor in update mode,
// one scan round sorted into application-mode sensors and update-mode devices, the process-wide
// memory of update-mode peripheral ids, and one transfer attempt through the Silicon Labs OTA
// service (reboot into the bootloader, find it again, begin, data, end).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/ble/connection.hpp"
#include "core/ble/scanner.hpp"
#include "proto/ota_pacer.hpp"

namespace halvora::core::ble {

extern const Uuid kSilabsOtaService;  // 1d14d6ee-fd63-4fa1-bfa4-8f47b42119f0
extern const Uuid kSilabsOtaControl;  // f7bf3564-fb6d-4e53-88a4-5e37e0326063
extern const Uuid kSilabsOtaData;     // 984227f3-34fc-4045-a5d0-2c581f81a153

inline constexpr std::uint32_t kSensorGblHeaderTag = 0x03A617EB;
inline constexpr std::uint8_t kSensorOtaBegin = 0x00;   // also the reboot command in application mode
inline constexpr std::uint8_t kSensorOtaEnd = 0x03;
inline constexpr std::chrono::seconds kUpdateModeSearchLimit{45};
inline constexpr std::chrono::seconds kUpdateModeScanWindow{6};
inline constexpr std::chrono::seconds kPreScanWindow{12};
inline constexpr std::chrono::seconds kAppModeFindWindow{20};
inline constexpr std::uint32_t kAppModeFindWindows = 3;
inline constexpr std::uint32_t kSensorOtaConnectAttempts = 4;
inline constexpr std::uint32_t kSensorOtaConnectRounds = 3;
inline constexpr std::uint32_t kBeginAttempts = 5;
inline constexpr std::chrono::milliseconds kControlRetryPause{300};
inline constexpr std::chrono::milliseconds kAfterBeginPause{200};
// An update-mode candidate is chosen by signal alone only with a lead of more than this.
inline constexpr int kUpdateModeRssiLead = 14;

// The fixed plan of the firmware update; only `recover` changes per attempt.
proto::OtaPlan sensor_ota_plan(bool recover);

// --- classification --------------------------------------------------------------------------------

bool is_update_mode_name(std::optional<std::string_view> name);
bool is_update_mode_advertisement(std::optional<std::string_view> name, const std::vector<Uuid>& services,
                                  bool parsed_sensor, bool fresh);

struct AppModeSensor {
  DiscoveredDevice device;
  std::optional<std::int16_t> rssi;
};

struct UpdateModeDevice {
  bool serial_known = false;
  std::uint32_t serial = 0;
  std::string peripheral_id;
  std::optional<std::int16_t> rssi;
};

struct ScanRound {
  std::vector<AppModeSensor> sensors;
  std::vector<UpdateModeDevice> update_mode;
  std::size_t peripherals = 0;
};

// One scan window sorted into both lists, in discovery order.
async::Task<Result<ScanRound, CoreError>> scan_update_mode_step(AdapterHandle central, std::chrono::nanoseconds window);

// --- remembered update-mode ids (process-wide, never persisted) --------------------------------------

void remember_update_peripheral(std::uint32_t serial, const std::string& peripheral_id);
std::optional<std::string> remembered_update_peripheral(std::uint32_t serial);
std::optional<std::uint32_t> remembered_update_serial(std::string_view peripheral_id);

// --- the update-mode search ------------------------------------------------------------------------

struct UpdateModeCandidate {
  std::string peripheral_id;
  std::optional<std::int16_t> rssi;
};

// Which candidate of one window is the sensor: the first of `own_ids` that a candidate carries; else
// the only one not in `skip_ids`; else the strongest when it leads the next by more than 14 dB.
// Nothing when none can be told apart (the caller's "several sensors" failure).
std::optional<std::size_t> choose_update_mode_candidate(const std::vector<UpdateModeCandidate>& candidates,
                                                        const std::vector<std::string>& own_ids,
                                                        const std::vector<std::string>& skip_ids);

async::Task<Result<PeripheralHandle, CoreError>> find_update_mode_sensor(AdapterHandle central,
                                                                         const std::vector<std::string>& own_ids,
                                                                         const std::vector<std::string>& skip_ids,
                                                                         std::chrono::nanoseconds limit);

// --- one transfer attempt --------------------------------------------------------------------------

struct SensorOtaAttempt {
  std::optional<CoreError> error;            // nothing on success
  std::optional<std::string> update_mode_id;  // the device chosen as the sensor in update mode
  bool requested_update_mode = false;         // recover mode, or the reboot command was attempted
};

using SensorOtaProgress = std::function<void(std::uint32_t sent, std::uint32_t total)>;

async::Task<SensorOtaAttempt> run_sensor_ota_transfer(AdapterHandle central, std::uint32_t serial,
                                                      std::span<const std::uint8_t> image, proto::OtaPlan plan,
                                                      std::vector<std::string> own_ids,
                                                      std::vector<std::string> skip_ids, SensorOtaProgress progress);

}  // namespace halvora::core::ble
