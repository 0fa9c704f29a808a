// Fuzzes the check of a sensor's pairing reply: only a 20-byte reply with zero reserved bytes, a
// token that is not all zero and neither sentinel yields a token, and that token is the first 16 bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include <spdlog/spdlog.h>

#include "core/ble/security.hpp"

// The refusal of the rejected-credentials sentinel is logged; the log would drown the fuzzer's output.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  spdlog::set_level(spdlog::level::off);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace ble = halvora::core::ble;
  auto token = ble::parse_pairing_reply({data, size});
  if (!token.ok()) {
    if (token.error().message().rfind("BLE pairing failed: ", 0) != 0) __builtin_trap();
    return 0;
  }
  if (size != ble::kPairingReplyLength) __builtin_trap();
  if (token->size() != ble::kPairingTokenLength || std::memcmp(token->data(), data, ble::kPairingTokenLength) != 0)
    __builtin_trap();
  if (std::any_of(data + 16, data + 20, [](std::uint8_t b) { return b != 0; })) __builtin_trap();
  if (std::all_of(data, data + 16, [](std::uint8_t b) { return b == 0; })) __builtin_trap();
  if (data[0] == 0x46 && data[1] == 0xF3 && data[2] == 0x01) __builtin_trap();
  return 0;
}
