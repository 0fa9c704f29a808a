// Fuzzes the command result record decoder.
#include <cstddef>
#include <cstdint>

#include "protocol/controller_transfer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace halvora::protocol;
  if (auto r = decode_command_result({data, size}); r.ok()) {
    if (r->result_code < -1 || r->result_code > 31) __builtin_trap();
    (void)command_result_code_name(r->result_code);
  } else {
    (void)r.error().message();
    (void)r.error().debug();
  }
  return 0;
}
