// Fuzzes the whole downlink encoder (every command kind and typed body) with command JSON text.
#include <cstddef>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "protocol/controller_downlink.hpp"
#include "protocol/controller_registry.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace halvora::protocol;
  if (size < 5) return 0;
  // The first bytes choose the transport, the token and the transfer id.
  const char* transports[] = {"usb_rs485", "ble", "lora", "sidewalk"};
  const char* transport = transports[data[0] % 4];
  std::optional<std::uint32_t> token;
  if (data[1] & 1) token = std::uint32_t(data[2]) | (std::uint32_t(data[3]) << 8);
  auto v = nlohmann::json::parse(data + 5, data + size, nullptr, false);
  if (v.is_discarded()) return 0;
  auto frames = encode_downlink_command(v, transport, data[4], token);
  if (frames.ok()) {
    const auto* t = find_transport(transport);
    for (const auto& f : *frames)
      if (f.empty() || f.size() > t->max_frame) __builtin_trap();
  }
  (void)encode_small_command(v);
  return 0;
}
