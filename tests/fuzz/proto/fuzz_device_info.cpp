// Fuzzes the wired device information decoder, and the other bodies a controller sends on the wire.
#include <cstddef>
#include <cstdint>

#include "proto/controller_wired_body.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace halvora::proto;
  std::span<const std::uint8_t> in(data, size);
  if (auto info = decode_wired_device_info(in); info.ok()) {
    if (!check_device_info(*info).ok() || info->fw_version.empty() || info->fw_version.size() > 16) __builtin_trap();
  }
  (void)decode_session_hello_reply(in);
  (void)decode_ota_ack(in);
  return 0;
}
