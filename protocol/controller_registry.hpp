// The constant tables of controller commands and transports, and the gate between them.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace halvora::protocol {

// The ordered frames a caller writes one by one, each as one link frame.
using Frame = std::vector<std::uint8_t>;
using FrameList = std::vector<Frame>;

inline constexpr std::uint8_t kTransportBle = 0x01;
inline constexpr std::uint8_t kTransportLora = 0x02;
inline constexpr std::uint8_t kTransportSidewalk = 0x04;
// USB-RS485 has no bit in the registry; a fixed list of names decides instead.
inline constexpr std::uint8_t kTransportUsbRs485 = 0x00;

namespace wire_kind {
inline constexpr std::uint8_t kOutput = 0;
inline constexpr std::uint8_t kMode = 1;
inline constexpr std::uint8_t kSmall = 2;
inline constexpr std::uint8_t kTime = 3;
inline constexpr std::uint8_t kSensorConfig = 4;
inline constexpr std::uint8_t kScheduleSyncBegin = 5;
inline constexpr std::uint8_t kScheduleSyncEntry = 6;
inline constexpr std::uint8_t kScheduleSyncCommit = 7;
inline constexpr std::uint8_t kModbusTestRead = 8;
inline constexpr std::uint8_t kTypedBody = 18;
inline constexpr std::uint8_t kNoEncoding = 19;
}  // namespace wire_kind

struct CommandSpec {
  std::string_view name;
  std::uint32_t cap;
  std::uint8_t transports;
  std::uint8_t wire_kind;
  bool has_opcode;
  std::uint8_t opcode;
};

struct TransportSpec {
  std::string_view name;
  std::uint16_t max_frame;
  std::uint8_t bit;
};

std::span<const CommandSpec> command_registry();
std::span<const TransportSpec> transport_table();

const CommandSpec* find_command_spec(std::string_view name);
const TransportSpec* find_transport(std::string_view name);
bool command_rides_transport(const CommandSpec& row, std::uint8_t transport_bit);

// True for the wire kinds that carry a command token in the compact record.
bool is_managed_wire_kind(std::uint8_t kind);

Status check_command_transport(std::string_view command, std::string_view transport);

// Every frame sent over "sidewalk" carries one leading 0x01 byte.
Frame prefix_sidewalk(Frame frame, std::string_view transport);
Result<Frame> check_frame_fits(std::string_view command, std::string_view transport, Frame frame);

}  // namespace halvora::protocol
