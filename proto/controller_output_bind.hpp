// The 36-byte output binding table: which field-bus object each of the four output channels drives.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/result.hpp"

namespace halvora::proto {

inline constexpr std::size_t kOutputBindTableSize = 36;
inline constexpr std::size_t kOutputChannels = 4;

enum class OutputTargetKind : std::uint8_t { None = 0, Modbus = 1, Bacnet = 2, CanopenSdo = 3, CanopenRpdo = 4 };

struct OutputBinding {
  std::uint8_t kind = 0;
  std::uint16_t word0 = 0;
  std::uint16_t word1 = 0;
  std::uint16_t word2 = 0;
};

// The last five name the checks of a reader of the table; this program only writes it.
enum class OutputBindError : std::uint8_t { BufferTooSmall, BadLength, BadMagic, BadVersion, BadCount, BadCrc, BadProto };
std::string_view output_bind_error_name(OutputBindError e);

Result<std::size_t, OutputBindError> encode_output_bind_table(std::span<const OutputBinding, kOutputChannels> entries,
                                                              std::span<std::uint8_t> out);

}  // namespace halvora::proto
