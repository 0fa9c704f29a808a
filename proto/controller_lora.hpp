// The 9-byte compact record of the managed controller commands (the same record rides every transport).
#pragma once

#include <array>
#include <cstdint>
#include <variant>

#include "proto/cursor.hpp"

namespace halvora::proto {

// Describes the controller commands as plain structs joined in one variant, and the fixed-size
// frame the encoder makes of them. A caller fills a struct, wraps it in the variant and gets back
// the opcode, one byte, a 16-bit value, another byte and the 32-bit token (1 + 1 + 2 + 1 + 4 = 9).
// Tags come from the variant's order and are separate from opcodes: they agree for 0 to 4, but tag
// 5 is sent as 0x0E, so moving an alternative changes tags and not opcodes.
inline constexpr std::size_t kCompactFrameSize = 9;
using CompactFrame = std::array<std::uint8_t, kCompactFrameSize>;

namespace compact {
struct OutputOn { std::uint8_t channel; std::uint32_t token; };                                           // tag 0
struct OutputOff { std::uint8_t channel; std::uint32_t token; };                                          // tag 1
struct OutputPulse { std::uint8_t channel; std::uint16_t duration_ms; std::uint8_t polarity; std::uint32_t token; };  // 2
struct OutputLevel { std::uint8_t channel; std::uint8_t level; std::uint32_t token; };                    // tag 3
struct ModeSet { std::uint8_t mode; std::uint32_t token; };                                               // tag 4
struct Rs485RoleSet { std::uint8_t role; std::uint32_t token; };                                          // tag 5
// The epoch fills the four bytes between opcode and token, which leaves no room for another value.
struct SetTime { std::uint32_t epoch; std::uint32_t token; };                                             // tag 6
struct LeakConfigSet { std::uint8_t enabled; std::uint32_t token; };                                      // tag 7
struct InputConfigSet { std::uint8_t input; std::uint32_t token; };                                       // tag 8
struct OutputBindSet { std::uint8_t channel; std::uint16_t point_id; std::uint32_t token; };              // tag 9
struct OutletSwitch { std::uint8_t on; std::uint8_t index; std::uint32_t token; };                        // tag 10
// count says how many of data0 and data1 are sent, from 0 to 2; a higher count, or an index above
// 7, makes encoding fail.
struct OutletWrite {                                                                                       // tag 11
  std::uint8_t index; std::uint8_t key; std::uint8_t count; std::uint8_t data0; std::uint8_t data1; std::uint32_t token;
};
struct OutletRead { std::uint8_t index; std::uint32_t token; };                                           // tag 12
struct BleAdvPolicySet { std::uint8_t policy; std::uint32_t token; };                                     // tag 13
struct LocalAutoConfigSet { std::uint8_t channel; std::uint8_t key; std::uint16_t value; std::uint32_t token; };  // 14
}  // namespace compact

// The variant index is the command's tag.
using CompactCommand =
    std::variant<compact::OutputOn, compact::OutputOff, compact::OutputPulse, compact::OutputLevel, compact::ModeSet,
                 compact::Rs485RoleSet, compact::SetTime, compact::LeakConfigSet, compact::InputConfigSet,
                 compact::OutputBindSet, compact::OutletSwitch, compact::OutletWrite, compact::OutletRead,
                 compact::BleAdvPolicySet, compact::LocalAutoConfigSet>;

// The 64-bit parameter lets a caller test a number before narrowing it: 260 is refused here, but
// cut to 8 bits it would pass as 4.
bool is_local_auto_config_key(std::uint64_t key);

// InvalidValue when a value is out of range or the token is 0.
WireResult<CompactFrame> encode_compact_command(const CompactCommand& command);

}  // namespace halvora::proto
