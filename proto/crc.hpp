// The two CRCs of the controller formats: CRC-32 (IEEE 802.3) and CRC-16/XMODEM.
#pragma once

#include <cstdint>
#include <span>

namespace halvora::proto {

// Reflected polynomial 0xEDB88320, initial 0xFFFFFFFF, final complement.
std::uint32_t crc32_ieee(std::span<const std::uint8_t> data);
// Polynomial 0x1021, initial 0, not reflected, no final XOR.
std::uint16_t crc16_xmodem(std::span<const std::uint8_t> data);

}  // namespace halvora::proto
