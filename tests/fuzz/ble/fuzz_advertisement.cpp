// Fuzzes the decoder of advertisement payloads heard over the air.
#include <cstddef>
#include <cstdint>

#include "core/ble/advertisement.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  halvora::platform::ble::Address address{0xC0, 0x01, 0x02, 0x03, 0x04, 0x05};
  auto d = halvora::core::ble::decode_advertisement({data, size}, address);
  // Only the three payload forms decode; everything else is refused with a message.
  if (d.ok() && size != 23 && size != 24 && size < 27) __builtin_trap();
  if (!d.ok() && d.error().message().empty()) __builtin_trap();
  return 0;
}
