// Fuzzes the status record decoder and the answer built from it.
#include <cstddef>
#include <cstdint>

#include "core/wired/wired_reads.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace halvora::core::wired;
  auto s = decode_wired_status({data, size});
  if (s.ok()) {
    if (size < kStatusBodySize) __builtin_trap();
    auto j = status_json(*s);
    if (j["channels"].size() != 4) __builtin_trap();
  } else if (size >= kStatusBodySize && s.error().message() != "invalid wire field value") {
    __builtin_trap();
  }
  return 0;
}
