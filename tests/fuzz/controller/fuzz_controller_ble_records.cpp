// Fuzzes what a controller sends over BLE as the link reads it: Device Info, the claim attestation,
// the status snapshot and the command result record.
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/controller/device_records.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace halvora::core::controller;
  std::span<const std::uint8_t> in(data, size);
  if (auto info = decode_controller_device_info(in); info) {
    if (info->device_id.size() > 128 || info->serial.size() > 64 || (info->adv && *info->adv > 1)) __builtin_trap();
    (void)controller_device_info_json(*info);
  }
  if (is_valid_claim_attestation(in) && claim_token_of(in).size() != 34) __builtin_trap();
  if (auto s = decode_controller_status(1, in, 0); s) (void)write_controller_status_json(*s);
  if (auto code = command_result_for_token(in, 0x01020304); code && *code != 0) (void)output_command_refusal_text(*code);
  return 0;
}
