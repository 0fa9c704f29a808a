// The fixed texts of the USB-RS485 link key schedule, shared with the controller firmware.
// Every label lives here and nowhere else; the lengths are part of the firmware contract.
#pragma once

#include <string_view>

namespace halvora::proto::labels {

inline constexpr std::string_view kRootSalt = "halvora-qel-usb-rs485-root-salt-v1";
inline constexpr std::string_view kSessionSalt = "halvora-qel-usb-rs485-session-salt-v1";
inline constexpr std::string_view kRootHostToDevice = "qel-root-h2d-key-v1";
inline constexpr std::string_view kRootDeviceResponse = "qel-root-d2h-response-key-v1";
inline constexpr std::string_view kRootDeviceEvent = "qel-root-d2h-event-key-v1";
inline constexpr std::string_view kSessionHostToDevice = "qel-session-h2d-key-v1";
inline constexpr std::string_view kSessionDeviceResponse = "qel-session-d2h-response-key-v1";
inline constexpr std::string_view kSessionDeviceEvent = "qel-session-d2h-event-key-v1";

static_assert(kRootSalt.size() == 34);
static_assert(kSessionSalt.size() == 37);
static_assert(kRootHostToDevice.size() == 19);
static_assert(kRootDeviceResponse.size() == 28);
static_assert(kRootDeviceEvent.size() == 25);
static_assert(kSessionHostToDevice.size() == 22);
static_assert(kSessionDeviceResponse.size() == 31);
static_assert(kSessionDeviceEvent.size() == 28);

}  // namespace halvora::proto::labels
