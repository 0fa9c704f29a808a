// Fuzzes the device information record as the product reads it into the controller's identity.
#include <cstddef>
#include <cstdint>

#include "core/wired/wired_reads.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace halvora;
  auto info = proto::decode_wired_device_info({data, size});
  if (!info.ok()) return 0;
  auto record = core::wired::device_info_from_wire(*info);
  auto j = core::wired::device_info_json(record);
  if (record.provisioned != j.contains("dev_eui")) __builtin_trap();
  if (record.serial.size() != 8 || record.device_id.size() != 16) __builtin_trap();
  (void)j.dump();
  return 0;
}
