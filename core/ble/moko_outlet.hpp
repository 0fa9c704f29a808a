// The MOKO LW005-MP smart outlet over BLE: its 0xED request and reply frames on service 0xAA00, the
// scan that lists outlets in range, and the link that logs in with the outlet's password, reads its
// LoRaWAN identity and writes network settings, optionally reading each one back.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "base/secret.hpp"
#include "core/async/async_semaphore.hpp"
#include "core/async/runtime.hpp"
#include "platform/ble/central.hpp"

namespace halvora::core::ble {

inline constexpr const char* kOutletTarget = "halvora_core::ble::moko_outlet";

inline constexpr std::uint16_t kOutletCompanyId = 0xAA04;
inline constexpr std::string_view kOutletNamePrefix = "LW005-MP";
inline constexpr std::uint8_t kOutletFrameMark = 0xED;
inline constexpr std::uint8_t kOutletPasswordKey = 0x01;
inline constexpr std::uint8_t kOutletDevEuiKey = 0x02;
inline constexpr std::uint8_t kOutletAppEuiKey = 0x03;
inline constexpr std::uint8_t kOutletAppKeyKey = 0x04;
inline constexpr std::uint8_t kOutletLastLowKey = 0x60;  // keys above go to characteristic 0xAA03
inline constexpr std::size_t kOutletPasswordLength = 8;
inline constexpr std::size_t kOutletMaxPayload = 255;

inline constexpr std::chrono::milliseconds kOutletScanMin{1000};
inline constexpr std::chrono::milliseconds kOutletScanMax{15000};
inline constexpr std::chrono::seconds kOutletReplyTimeout{10};
inline constexpr std::chrono::milliseconds kOutletSettleDelay{500};
inline constexpr std::uint32_t kOutletConnectAttempts = 3;

// Service 0xAA00 and its characteristics on the Bluetooth base UUID.
platform::ble::Uuid outlet_uuid(std::uint16_t short_id);

enum class OutletDirection : std::uint8_t { Read = 0x00, Write = 0x01 };

// [0xED, direction, key, payload length (low 8 bits), payload].
std::vector<std::uint8_t> build_outlet_frame(OutletDirection direction, std::uint8_t key,
                                             std::span<const std::uint8_t> payload);
// Whether a notification is the reply to a request for `key`: 0xED, complete, the same key.
bool is_outlet_reply(std::span<const std::uint8_t> frame, std::uint8_t key);
// The value of a read reply; nothing when the reply is not one.
std::optional<std::vector<std::uint8_t>> outlet_read_value(std::span<const std::uint8_t> reply);
// [ED 01 key n>=1 01 ...]: the outlet took the setting.
bool outlet_write_accepted(std::span<const std::uint8_t> reply);
// A frame as the debug trace shows it: lower-case hex, but for the password and the AppKey only the
// header and the payload length.
std::string outlet_frame_trace(std::span<const std::uint8_t> frame);

enum class OutletLinkErrorKind : std::uint8_t {
  NotFound = 0,
  Connect = 1,
  Password = 2,
  Rejected = 3,
  Timeout = 4,
  Disconnected = 5,
  Protocol = 6,
};

// "not_found", "connect", ...: the kind as the page receives it.
std::string_view outlet_error_kind_name(OutletLinkErrorKind kind);

struct OutletLinkError {
  OutletLinkErrorKind kind;
  std::string message;
  // "Protocol: this device is not an LW005-MP outlet", the form in the log.
  std::string display() const;
  friend bool operator==(const OutletLinkError&, const OutletLinkError&) = default;
};

struct OutletScanEntry {
  std::string peripheral_id;
  std::optional<std::string> name;
  std::optional<std::int16_t> rssi;
  std::vector<std::uint8_t> manufacturer_data;  // under company 0xAA04; empty when none
  friend bool operator==(const OutletScanEntry&, const OutletScanEntry&) = default;
};

struct OutletWrite {
  std::uint8_t key = 0;
  std::vector<std::uint8_t> bytes;
  bool verify = false;
  std::optional<std::string> label;
};

struct OutletIdentity {
  std::vector<std::uint8_t> dev_eui;
  std::vector<std::uint8_t> app_eui;
  std::vector<std::uint8_t> app_key;
};

// The window a scan of `window_ms` really takes: 1 to 15 s.
std::chrono::milliseconds clamp_outlet_window(std::uint64_t window_ms);
// An outlet's entry, when the advertisement is an outlet's (0xAA04 data, or a name that starts with
// "LW005-MP" in any case).
std::optional<OutletScanEntry> outlet_scan_entry(const platform::ble::PeripheralProperties& props);
// Strongest signal first, those without last, ties in their order.
void sort_outlet_entries(std::vector<OutletScanEntry>& entries);
// The first write that may not be sent: the identity and password keys, key 0x26, 256 bytes or more.
std::optional<OutletLinkError> validate_outlet_write(std::span<const OutletWrite> writes);

// Lists the outlets in range. Errors are the texts the command answers.
async::Task<Result<std::vector<OutletScanEntry>>> scan_outlets(std::shared_ptr<async::AsyncSemaphore> radio_permits,
                                                                async::Executor blocking, std::uint64_t window_ms);

// Links the outlet that an earlier scan saw: logs in, reads its identity, writes the settings.
async::Task<Result<OutletIdentity, OutletLinkError>> link_outlet(std::shared_ptr<async::AsyncSemaphore> radio_permits,
                                                                  async::Executor blocking, std::string peripheral_id,
                                                                  SecretString password,
                                                                  std::vector<OutletWrite> writes);

}  // namespace halvora::core::ble
