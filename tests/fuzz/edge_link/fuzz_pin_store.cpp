// Fuzzes the certificate pin store file through its reader: whatever the file holds, the pins read
// are fingerprint texts, they survive being written and read again, and adding a pin to the store
// either works (and the pin is then found) or leaves a reason.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <spdlog/spdlog.h>

#include "core/edge_link/fingerprint.hpp"
#include "core/edge_link/pin_store.hpp"
#include "core/edge_link/state_file.hpp"
#include "tests/fuzz/support/temp_folder.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  spdlog::set_level(spdlog::level::off);  // a damaged store moved aside is logged
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace el = halvora::core::edge_link;
  namespace fz = halvora::fuzz;
  fz::temp_folder();
  fz::reset_data_folder();
  const auto path = fz::data_folder() / el::kPinStoreFileName;
  fz::write_file(path, std::string_view(reinterpret_cast<const char*>(data), size));

  const el::PinMap pins = el::read_edge_pins(path);
  for (const auto& [origin, fp] : pins)
    if (!el::is_fingerprint_text(fp)) __builtin_trap();

  auto bytes = el::encode_edge_pins(pins);
  if (!bytes.ok()) __builtin_trap();
  if (bytes->size() <= el::kPinStoreMaxBytes) {
    const auto copy = fz::data_folder() / "copy.json";
    fz::write_file(copy, *bytes);
    if (el::read_edge_pins(copy) != pins) __builtin_trap();
  }

  constexpr std::string_view kOrigin = "https://192.168.1.20:8443";
  constexpr std::string_view kFingerprint = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
  if (el::save_edge_pin(path, kOrigin, kFingerprint).ok()) {
    auto after = el::read_edge_pins(path);
    auto it = after.find(std::string(kOrigin));
    if (it == after.end() || it->second != kFingerprint) __builtin_trap();
  }
  return 0;
}
