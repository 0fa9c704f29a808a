// Fuzzes the decoder of a sensor's live reading and the JSON record written from it: short values are
// refused, longer ones decode from their first 18 bytes, and the record is always one JSON object.
#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "core/ble/live_reading.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace ble = halvora::core::ble;
  auto env = ble::decode_live_environment({data, size});
  if (size < ble::kLiveReadingLength) {
    if (env.ok() || env.error().message().empty()) __builtin_trap();
    return 0;
  }
  if (!env.ok()) __builtin_trap();
  // Bytes after the 18th change nothing.
  auto head = ble::decode_live_environment({data, ble::kLiveReadingLength});
  if (!head.ok() || !(*head == *env)) __builtin_trap();
  if (env->co2 != env->cal_vwc) __builtin_trap();
  (void)ble::ec_offset(*env);
  (void)ble::vwc_offset(*env);

  ble::VerifiedReading reading;
  if (size > ble::kLiveReadingLength) reading.session_id = data[ble::kLiveReadingLength];
  reading.serial_number = static_cast<std::int64_t>(data[0]) - 128;
  reading.env = *env;
  reading.timestamp = 1;
  std::string out;
  ble::write_verified_reading_json(reading, out);
  auto parsed = nlohmann::json::parse(out, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object() || parsed.contains("sessionId") != reading.session_id.has_value())
    __builtin_trap();
  if (!parsed["vpd"].is_number() || !parsed["bulkEc"].is_number()) __builtin_trap();
  return 0;
}
