/*
 * Turns the bytes of a sensor's live characteristic into a LiveEnvironment and writes a reading as
 * JSON. Decoding checks the length once and then reads fixed offsets. A VerifiedReading joins the
 * decoded values with a serial number, a timestamp and an optional session, and the writer appends
 * it to the caller's string. The offset functions work on decoded values alone, and their results
 * are not part of the JSON.
 */
#include "core/ble/live_reading.hpp"

#include <chrono>

#include <nlohmann/json.hpp>

#include "proto/cursor.hpp"

namespace halvora::core::ble {

const platform::ble::Uuid kSensorService = *platform::ble::Uuid::parse("d5557b28-c72a-4886-9189-03e1fbd030bd");
const platform::ble::Uuid kSensorLive = *platform::ble::Uuid::parse("90adacf8-9a89-4629-acee-8db50da3544d");

Result<LiveEnvironment, CoreError> decode_live_environment(std::span<const std::uint8_t> b) {
  // This one check covers every read below, the last of which takes bytes 16 and 17.
  if (b.size() < kLiveReadingLength)
    return fail(CoreError(CoreError::InvalidPacket{"invalid packet: live environment too short: " +
                                                   std::to_string(b.size()) + " bytes (need " +
                                                   std::to_string(kLiveReadingLength) + ")"}));
  LiveEnvironment e;
  e.battery_level = b[0];
  e.air_temp = b[1];
  e.humidity = b[2];
  e.vpd = proto::load_u16(b.data() + 3) / 1000.0;
  e.cal_vwc = proto::load_u16(b.data() + 5);
  e.cal_ec = proto::load_u16(b.data() + 7);
  e.soil_temp = b[9];
  e.soil_vwc = b[10];
  // Rounded to hundredths: the sensor sends thousandths.
  e.bulk_ec = static_cast<double>((static_cast<std::uint32_t>(proto::load_u16(b.data() + 11)) + 5) / 10) / 100.0;
  e.byte_13 = b[13];
  e.raw_vwc = proto::load_u16(b.data() + 14);
  e.raw_ec = proto::load_u16(b.data() + 16);
  e.co2 = proto::load_u16(b.data() + 5);
  return e;
}

// Both sides are widened to signed first, so the offset can be negative: raw 100 and calibrated
// 120 give -20.
std::int32_t ec_offset(const LiveEnvironment& e) {
  return static_cast<std::int32_t>(e.raw_ec) - static_cast<std::int32_t>(e.cal_ec);
}
std::int32_t vwc_offset(const LiveEnvironment& e) {
  return static_cast<std::int32_t>(e.raw_vwc) - static_cast<std::int32_t>(e.cal_vwc);
}

std::int64_t unix_millis_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

void write_verified_reading_json(const VerifiedReading& r, std::string& out) {
  // The ordered type keeps the keys in the order of insertion; the plain json type would sort them
  // by name.
  nlohmann::ordered_json j;
  // Without a session the key is left out, not written as null.
  if (r.session_id) j["sessionId"] = *r.session_id;
  j["serialNumber"] = r.serial_number;
  j["batteryLevel"] = r.env.battery_level;
  j["airTemp"] = r.env.air_temp;
  j["humidity"] = r.env.humidity;
  j["vpd"] = r.env.vpd;
  j["calVwc"] = r.env.cal_vwc;
  j["calEc"] = r.env.cal_ec;
  j["soilTemp"] = r.env.soil_temp;
  j["soilVwc"] = r.env.soil_vwc;
  j["bulkEc"] = r.env.bulk_ec;
  j["rawVwc"] = r.env.raw_vwc;
  j["rawEc"] = r.env.raw_ec;
  j["co2"] = r.env.co2;
  j["timestamp"] = r.timestamp;
  // Appends, so text already in out is kept. The decoded byte_13 is not among the keys.
  out += j.dump();
}

}  // namespace halvora::core::ble
