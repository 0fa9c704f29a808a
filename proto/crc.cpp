// Table-driven CRCs; the tables are built at compile time.
#include "proto/crc.hpp"

#include <array>

namespace halvora::proto {

namespace {
// Computes two checksums a byte at a time, each step folding one input byte into the running value
// through a 256-entry constant table. The CRC-32 shifts right and the CRC-16 left, so their tables
// and index bytes are not interchangeable.
constexpr std::array<std::uint32_t, 256> make_crc32_table() {
  std::array<std::uint32_t, 256> t{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
    t[i] = c;
  }
  return t;
}

constexpr std::array<std::uint16_t, 256> make_crc16_table() {
  std::array<std::uint16_t, 256> t{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint16_t c = std::uint16_t(i << 8);
    // Entry 1 starts as 0x0100, reaches 0x8000 after seven shifts, and the eighth leaves 0x1021.
    for (int k = 0; k < 8; ++k) c = (c & 0x8000) ? std::uint16_t((c << 1) ^ 0x1021) : std::uint16_t(c << 1);
    t[i] = c;
  }
  return t;
}

constexpr auto kCrc32Table = make_crc32_table();
constexpr auto kCrc16Table = make_crc16_table();
}  // namespace

std::uint32_t crc32_ieee(std::span<const std::uint8_t> data) {
  std::uint32_t c = 0xFFFFFFFFu;
  for (auto b : data) c = kCrc32Table[(c ^ b) & 0xFF] ^ (c >> 8);
  // Empty input gives 0, since the complement undoes the initial value.
  return ~c;
}

std::uint16_t crc16_xmodem(std::span<const std::uint8_t> data) {
  std::uint16_t c = 0;
  for (auto b : data) c = std::uint16_t((c << 8) ^ kCrc16Table[((c >> 8) ^ b) & 0xFF]);
  return c;
}

}  // namespace halvora::proto
