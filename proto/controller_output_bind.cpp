// Writer of the output binding table.
#include "proto/controller_output_bind.hpp"

#include "proto/cursor.hpp"
#include "proto/crc.hpp"

namespace halvora::proto {

// Serialises four output bindings into a fixed 36-byte table that ends in a checksum, and maps
// each error code to its name by position, so the name list must keep the enum's order.
std::string_view output_bind_error_name(OutputBindError e) {
  static constexpr std::string_view kNames[] = {"BufferTooSmall", "BadLength", "BadMagic", "BadVersion",
                                                "BadCount",       "BadCrc",    "BadProto"};
  return kNames[std::size_t(e)];
}

Result<std::size_t, OutputBindError> encode_output_bind_table(std::span<const OutputBinding, kOutputChannels> entries,
                                                              std::span<std::uint8_t> out) {
  if (out.size() < kOutputBindTableSize) return fail(OutputBindError::BufferTooSmall);
  // Rejects a bad kind before the first byte is stored, so a refused table leaves the buffer
  // untouched.
  for (const auto& e : entries)
    if (e.kind > 4) return fail(OutputBindError::BadProto);
  std::uint8_t* p = out.data();
  p[0] = 'Q';
  p[1] = 'O';
  p[2] = 'B';
  p[3] = 'D';
  p[4] = 2;
  p[5] = 4;
  for (std::size_t i = 0; i < kOutputChannels; ++i) {
    // Records follow the 6-byte header, 7 bytes apart: channel 3 starts at 27 and ends just before
    // the checksum at 34.
    std::uint8_t* e = p + 6 + 7 * i;
    e[0] = entries[i].kind;
    store_u16(e + 1, entries[i].word0);
    store_u16(e + 3, entries[i].word1);
    store_u16(e + 5, entries[i].word2);
  }
  store_u16(p + 34, crc16_xmodem({p, 34}));
  return kOutputBindTableSize;
}

}  // namespace halvora::proto
