// Fuzzes the bond file reader: whatever it accepts is written back in the file's layout and reads
// back the same.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/controller/authorized_bonds.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace halvora::core::controller;
  auto bonds = parse_authorized_bonds(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!bonds) return 0;
  const std::string text = serialize_authorized_bonds(*bonds);
  auto again = parse_authorized_bonds(text);
  if (!again || *again != *bonds || serialize_authorized_bonds(*again) != text) __builtin_trap();
  return 0;
}
