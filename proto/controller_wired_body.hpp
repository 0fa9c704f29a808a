// Bodies carried inside USB-RS485 frames: session hello reply, device information, firmware update.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <variant>

#include "proto/cursor.hpp"

namespace halvora::proto {

inline constexpr std::size_t kSessionHelloReplySize = 41;
inline constexpr std::uint32_t kOtaMaxImageSize = 0x180000;  // 1,572,864 bytes
inline constexpr std::size_t kOtaSignatureSize = 64;

struct SessionHelloReply {
  std::array<std::uint8_t, 16> challenge{};
  std::array<std::uint8_t, 16> nonce{};
  std::uint64_t value = 0;
};

WireResult<SessionHelloReply> decode_session_hello_reply(std::span<const std::uint8_t> body);

// A u8 length followed by that many bytes.
WireResult<std::span<const std::uint8_t>> read_short_bytes(Reader& reader);

// Device information answer (opcode 0x02), fields in wire order.
struct WiredDeviceInfo {
  std::uint8_t record_version = 1;
  std::uint8_t provisioned = 0;
  std::uint8_t state = 0;
  std::uint8_t hw_rev = 0;
  std::uint32_t serial = 0;
  std::array<std::uint8_t, 8> dev_eui{};
  std::string fw_version;
  std::uint8_t mode = 0;        // 0 unknown, 1 ac, 2 dc
  std::uint8_t rs485_role = 0;  // 0 modbus_master, 1 modbus_slave, 2 bacnet_mstp, 3 usb_app
  std::uint32_t rs485_baud = 0;
};

// The consistency rule between provisioning, serial and DevEUI.
WireStatus check_device_info(const WiredDeviceInfo& info);
// Reads the whole record with the cursor and applies check_device_info.
WireResult<WiredDeviceInfo> decode_wired_device_info(std::span<const std::uint8_t> body);

std::string_view controller_mode_name(std::uint8_t mode);
std::string_view rs485_role_name(std::uint8_t role);

// Firmware update control body (opcode 0x20).
struct OtaBegin {
  std::uint8_t target = 0;  // 0, 1, 2 or 0xFE
  std::uint32_t image_id = 0;
  std::uint32_t image_size = 0;
};
struct OtaEnd {
  std::uint32_t crc32 = 0;
  std::array<std::uint8_t, kOtaSignatureSize> signature{};
};
// Operation 0x03: valid for the firmware, never sent by the desktop.
struct OtaThirdOperation {};
using OtaControl = std::variant<OtaBegin, OtaEnd, OtaThirdOperation>;

WireResult<std::size_t> encode_ota_control(const OtaControl& op, std::span<std::uint8_t> out);
WireResult<std::size_t> encode_ota_data(std::uint32_t offset, std::span<const std::uint8_t> piece,
                                        std::span<std::uint8_t> out);

struct OtaAck {
  bool data = false;            // the answer to a data body
  std::uint8_t operation = 0;   // 1 to 3 for control answers, 0x10 for data answers
  std::uint8_t status = 0;      // 0 success, 1 to 9 failures
  std::uint32_t bytes_received = 0;
};

WireResult<OtaAck> decode_ota_ack(std::span<const std::uint8_t> body);

}  // namespace halvora::proto
