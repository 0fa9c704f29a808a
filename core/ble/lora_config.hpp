// The sensor's settings over BLE: the byte commands written to the control characteristic of the
// sensor service (LoRaWAN profile, sub-band, network, AppEUI, AppKey, uplink interval, restart,
// calibration), the factory DevEUI read answered by notification, and the calibration exchange.
// Every operation works on a peripheral its caller found and connected under the radio lease.
// EUIs and keys go on the air in the order of their hexadecimal text; nothing is reversed.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "base/secret.hpp"
#include "core/ble/scanner.hpp"

namespace halvora::core::ble {

inline constexpr const char* kLoraConfigTarget = "halvora_core::ble::lora_config";

extern const platform::ble::Uuid kSensorControl;  // 05ec0245-c62c-4bfd-af1d-ee8106832f3b

using Eui = std::array<std::uint8_t, 8>;

// A LoRaWAN AppKey: 16 bytes, wiped when dropped.
class AppKey {
 public:
  AppKey() : bytes_(16) {}
  explicit AppKey(std::span<const std::uint8_t, 16> b) : bytes_(b.data(), 16) {}
  std::span<const std::uint8_t, 16> bytes() const { return std::span<const std::uint8_t, 16>(bytes_.data(), 16); }
  std::uint8_t* data() { return bytes_.data(); }
  // All sixteen bytes zero.
  bool blank() const;
  // 32 lower-case hex digits, for the Edge daemon only.
  SecretString hex_lower() const;

 private:
  SecretBytes bytes_;
};

// 16 bytes from the operating system's generator (OpenSSL RAND_bytes); nothing when it fails.
std::optional<AppKey> generate_app_key();

// The sensor's one-byte LoRaWAN network codes, as it advertises them.
enum class LoraNetwork : std::uint8_t { Disabled = 1, Halvora = 2, Helium = 3, Ttn = 4, Chirpstack = 5, Other = 6 };

// "TTN" for " ttn ": trimmed, letters compared without case; "UNKNOWN" and anything else give nothing.
std::optional<LoraNetwork> lora_network_from_name(std::string_view name);
const char* lora_network_name(LoraNetwork n);

enum class CalibrationKind { DryAir, DistilledWater, Ec };

// "dry_air", "distilled_water", "ec", compared exactly (no trimming, case counts).
std::optional<CalibrationKind> calibration_kind_from_text(std::string_view text);
const char* calibration_kind_text(CalibrationKind k);
std::uint8_t calibration_letter(CalibrationKind k);
// How the confirmation dialog names the reference.
const char* calibration_reference_name(CalibrationKind k);

// The command bytes, in write order.
inline constexpr std::uint8_t kChirpstackProfile = 5;
std::vector<std::uint8_t> lora_profile_command(std::uint8_t network, const Eui& join_eui, const AppKey& key);
std::vector<std::uint8_t> lora_subband_command(std::uint8_t subband);
std::vector<std::uint8_t> lora_network_command(std::uint8_t network);
std::vector<std::uint8_t> lora_app_eui_command(const Eui& app_eui);
std::vector<std::uint8_t> lora_app_key_command(const AppKey& key);
std::vector<std::uint8_t> uplink_interval_command(std::uint8_t minutes);
std::vector<std::uint8_t> restart_command();
std::vector<std::uint8_t> identity_read_command();
std::vector<std::uint8_t> calibration_command(CalibrationKind k);

// Waits of the identity read and the calibration (nominal; shrunk by the BLE time scale).
inline constexpr std::chrono::milliseconds kIdentitySettle{400};
inline constexpr std::chrono::seconds kIdentityReplyDeadline{8};
inline constexpr std::chrono::seconds kCalibrationWait{8};

async::Task<CoreStatus> write_lora_profile(PeripheralHandle peripheral, std::uint8_t network, const Eui& join_eui,
                                           const AppKey& key);
// The sensor reboots to rejoin afterwards; its link drops.
async::Task<CoreStatus> write_lora_subband(PeripheralHandle peripheral, std::uint8_t subband);
async::Task<CoreStatus> write_lora_network(PeripheralHandle peripheral, std::uint8_t network);
async::Task<CoreStatus> write_lora_app_eui(PeripheralHandle peripheral, const Eui& app_eui);
async::Task<CoreStatus> write_lora_app_key(PeripheralHandle peripheral, const AppKey& key);
// A command of the control characteristic without an operation of its own (interval, restart).
async::Task<CoreStatus> write_sensor_control(PeripheralHandle peripheral, std::vector<std::uint8_t> bytes);

// Subscribes to the control characteristic, writes 'L','I' and waits at most 8 s (from the write;
// notifications never extend it) for the reply 'L','I' + 8 bytes. The DevEUI exactly as received.
async::Task<Result<Eui, CoreError>> read_factory_dev_eui(PeripheralHandle peripheral);

// The calibration acknowledgement read from the live characteristic: exactly the byte 'G'.
CoreStatus check_calibration_ack(std::span<const std::uint8_t> value);

// Writes the calibration command, waits 8 s, reads the live characteristic and checks the answer.
async::Task<CoreStatus> calibrate_sensor(PeripheralHandle peripheral, CalibrationKind kind);

}  // namespace halvora::core::ble
