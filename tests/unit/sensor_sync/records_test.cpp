// The reading and manifest records: their compact JSON form and the reader's refusals.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "core/sensor_sync/download.hpp"
#include "core/sensor_sync/records.hpp"

namespace halvora::core::sensor_sync {
namespace {

using namespace std::chrono;

TimePoint at_ns(std::int64_t ns) { return TimePoint(nanoseconds(ns)); }

// In whole seconds; the uses below multiply it by 1,000,000,000 before adding a fraction. The
// product, about 1.76e18, stays below the signed 64-bit limit of about 9.22e18.
constexpr std::int64_t kT0 = 1'755'598'500;  // 2025-08-19T10:15:00Z

// The formatter picks the shortest of these lengths that loses nothing: 250,000,000 ns is whole
// milliseconds and gets three digits, 7,000 ns is whole microseconds and gets six, 1,500 ns is
// neither and needs all nine.
TEST(ReadingTime, FractionHasNoneThreeSixOrNineDigits) {
  const struct {
    std::int64_t ns;
    const char* text;
  } cases[] = {
      {0, "2025-08-19T10:15:00Z"},
      {250'000'000, "2025-08-19T10:15:00.250Z"},
      {1'500, "2025-08-19T10:15:00.000001500Z"},
      {7'000, "2025-08-19T10:15:00.000007Z"},
      {999'999'999, "2025-08-19T10:15:00.999999999Z"},
  };
  for (const auto& c : cases) {
    const TimePoint t = at_ns(kT0 * 1'000'000'000 + c.ns);
    EXPECT_EQ(format_rfc3339(t), c.text);
    EXPECT_EQ(parse_rfc3339(c.text), t) << c.text;
  }
  // Times before 1970 have negative counts; the date must step back into 1969.
  EXPECT_EQ(format_rfc3339(at_ns(-1'000'000'000)), "1969-12-31T23:59:59Z");
  EXPECT_EQ(parse_rfc3339("2025-08-19T12:15:00+02:00"), at_ns(kT0 * 1'000'000'000));
  // In turn: no seconds or zone, a day that February lacks, no zone, a point with no digits after
  // it, an hour past 23, and text after the zone.
  for (const char* bad : {"2025-08-19 10:15", "2025-02-30T10:15:00Z", "2025-08-19T10:15:00", "2025-08-19T10:15:00.Z",
                          "2025-08-19T25:15:00Z", "2025-08-19T10:15:00Zx"}) {
    EXPECT_FALSE(parse_rfc3339(bad)) << bad;
  }
}

TEST(ReadingNumbers, ShortestRoundTripWithPointZero) {
  const struct {
    std::optional<double> v;
    const char* text;
  } cases[] = {{21.0, "21.0"},    {0.35, "0.35"},   {1.193, "1.193"}, {-0.0, "-0.0"},
               {std::nullopt, "null"}, {std::numeric_limits<double>::quiet_NaN(), "null"},
               {std::numeric_limits<double>::infinity(), "null"}, {0.1 + 0.2, "0.30000000000000004"}};
  for (const auto& c : cases) {
    std::string out;
    append_json_number(out, c.v);
    EXPECT_EQ(out, c.text);
  }
}

SensorReading sample() {
  SensorReading r;
  r.serial_number = 2701131777;
  r.time = at_ns(kT0 * 1'000'000'000 + 250'000'000);
  // A quote and a line break, so that the expected text below shows the escaping.
  r.source = "ble-\"desktop\"\n";
  r.air_temp = 21;
  r.vpd = 1.234;
  r.cal_vwc = 450;
  r.co2 = 450;
  return r;
}

TEST(ReadingJson, EighteenKeysInOrderAndRoundTrip) {
  std::string out;
  serialize_sensor_reading(sample(), out);
  EXPECT_EQ(out,
            "{\"serial_number\":2701131777,\"time\":\"2025-08-19T10:15:00.250Z\",\"source\":\"ble-\\\"desktop\\\"\\n\","
            "\"air_temp\":21.0,\"humidity\":null,\"vpd\":1.234,\"cal_vwc\":450.0,\"cal_ec\":null,\"soil_vwc\":null,"
            "\"bulk_ec\":null,\"pore_ec\":null,\"soil_temp\":null,\"battery_level\":null,\"raw_vwc\":null,"
            "\"raw_ec\":null,\"rssi\":null,\"snr\":null,\"co2\":450.0}");
  EXPECT_EQ(deserialize_sensor_reading(out).value(), sample());

  SensorReading empty;
  empty.source = "x";
  std::string e;
  serialize_sensor_reading(empty, e);
  EXPECT_EQ(deserialize_sensor_reading(e).value(), empty);

  // NaN goes out as null and comes back unset, so this reading can't equal its own round trip;
  // only the one field is checked.
  SensorReading odd = sample();
  odd.humidity = std::numeric_limits<double>::quiet_NaN();
  std::string o;
  serialize_sensor_reading(odd, o);
  EXPECT_FALSE(deserialize_sensor_reading(o)->humidity.has_value());
}

SyncManifest manifest_of(std::size_t n) {
  SyncManifest m;
  m.serial_number = 2701131777;
  m.interval = 900;
  m.firmware_version = "4.1.2";
  m.points_received = static_cast<std::uint32_t>(n);
  m.total_points = static_cast<std::uint32_t>(n);
  for (std::size_t i = 0; i < n; ++i) {
    SensorReading r = sample();
    // Numbers the readings, so a lost or reordered one breaks the equality check of the round
    // trip.
    r.air_temp = static_cast<double>(i);
    m.readings.push_back(r);
  }
  return m;
}

TEST(ManifestJson, RoundTripAndDefaults) {
  const SyncManifest m = manifest_of(3);
  const std::string text = serialize_sync_manifest(m);
  EXPECT_TRUE(text.starts_with("{\"version\":1,\"serial_number\":2701131777,\"interval\":900,\"firmware_version\":"
                               "\"4.1.2\",\"points_received\":3,\"total_points\":3,\"persistence\":\"pending\","
                               "\"readings\":[{"));
  EXPECT_EQ(deserialize_sync_manifest(text).value(), m);
  EXPECT_TRUE(serialize_sync_manifest(manifest_of(0)).ends_with(",\"readings\":[]}"));

  // Array form, no persistence in object form, unknown keys of any shape, white space after.
  auto arr = deserialize_sync_manifest(
      "[2, 5, 60, \"3.0.1\", 0, 0, \"confirmed\", [[5, \"2025-08-19T10:15:00Z\", \"s\", 1, null, null, null, null, "
      "null, null, null, null, null, null, null, null, null, 2.5]]]\n ");
  ASSERT_TRUE(arr) << arr.error();
  // The array form has no keys: position decides, for the manifest and for its 18-value readings,
  // with co2 last. The reader leaves version 2 as it is; validation is what turns it into 1.
  EXPECT_EQ(arr->version, 2);
  EXPECT_EQ(arr->persistence, ManifestPersistence::Confirmed);
  EXPECT_EQ(arr->readings.at(0).co2, 2.5);
  auto obj = deserialize_sync_manifest(
      "{\"extra\":{\"a\":[1,{\"b\":null}]},\"readings\":[],\"version\":1,\"serial_number\":5,\"interval\":0,"
      "\"firmware_version\":\"x\",\"points_received\":0,\"total_points\":0,\"more\":[[]]}");
  ASSERT_TRUE(obj) << obj.error();
  EXPECT_EQ(obj->persistence, ManifestPersistence::Pending);
}

TEST(ManifestJson, RefusalsNameTheProblemAndWhere) {
  // Holds all that a manifest needs up to its readings, so a row that starts with it fails on what
  // it adds.
  const std::string head = "{\"version\":1,\"serial_number\":5,\"interval\":0,\"firmware_version\":\"x\","
                           "\"points_received\":0,\"total_points\":0,";
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {head + "\"readings\":[]", "EOF while parsing a value at line 1 column "},
      {"{\"version\":256}", "invalid value: integer `256`, expected u8 at line 1 column 14"},
      {"{\"version\":-1}", "invalid value: integer `-1`, expected u8 at line 1 column 13"},
      {"{\"version\":1.5}", "invalid type: floating point `1.5`, expected u8 at line 1 column 14"},
      {"{\"interval\":70000}", "invalid value: integer `70000`, expected u16"},
      {head + "\"persistence\":\"Confirmed\",\"readings\":[]}",
       "unknown variant `Confirmed`, expected `pending` or `confirmed`"},
      {"{\"version\":1,\"version\":1}", "duplicate field `version`"},
      {"{\"version\":1}", "missing field `serial_number`"},
      {"{\"serial_number\":1}", "missing field `version`"},
      {"\"x\"", "invalid type: string \"x\", expected struct SyncManifest"},
      {head + "\"readings\":{}}", "invalid type: map, expected a sequence"},
      {head + "\"readings\":[{\"serial_number\":5,\"time\":\"2025-08-19T10:15:00Z\"}]}", "missing field `source`"},
      {head + "\"readings\":[[5,\"2025-08-19T10:15:00Z\",\"s\",1,2,3,4,5,6,7,8,9,10,11,12,13,14]]}",
       "invalid length 17, expected struct SensorReading with 18 elements"},
      {head + "\"readings\":[{\"serial_number\":9223372036854775808}]}",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {head + "\"readings\":[{\"serial_number\":5,\"time\":\"yesterday\"}]}",
       "invalid value: string \"yesterday\", expected an RFC 3339 formatted date and time string"},
      {head + "\"readings\":[]} x", "trailing characters"},
      {"{\n\"version\":\n  true}", "invalid type: boolean `true`, expected u8 at line 3 column 6"},
  };
  // Messages are compared by their start, since many rows leave the position out; the last check
  // makes sure there is one. Columns count from 1 to the last character of the refused value, so
  // 256 ends at column 14. Of several absent fields, the first in the manifest's own order is
  // named.
  for (const auto& c : cases) {
    auto r = deserialize_sync_manifest(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_TRUE(r.error().starts_with(c.error)) << c.text << "\n -> " << r.error();
    EXPECT_NE(r.error().find(" at line "), std::string::npos) << r.error();
  }
}

TEST(HistoryDecoding, DescriptionPointsAndReadings) {
  const std::vector<std::uint8_t> eleven(11, 0);
  auto d = decode_sync_description(eleven);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message(), "invalid packet: invalid packet: sync description too short: 11 bytes (need 12)");
  // Little-endian: bytes 2 to 5 are 0x1388 = 5,000, bytes 6 and 7 are 0x0384 = 900, bytes 8 to 11
  // are 0x2710 = 10,000. The thirteenth byte is beyond the 12 needed and is ignored.
  const std::vector<std::uint8_t> desc{0, 0, 0x88, 0x13, 0, 0, 0x84, 0x03, 0x10, 0x27, 0, 0, 0xEE};
  EXPECT_EQ(decode_sync_description(desc)->total_points, 5000u);
  EXPECT_EQ(decode_sync_description(desc)->interval, 900u);
  EXPECT_EQ(decode_sync_description(desc)->up_time, 10000u);

  // Offset 6 leaves 14 of the 20 bytes, one short of a point's 15.
  EXPECT_EQ(decode_historical_point(std::vector<std::uint8_t>(20, 0), 6).error().message(),
            "invalid packet: invalid packet: historical point too short at offset 6: 20 bytes (need 15)");
  // SIZE_MAX - 3 + 15 wraps round to 11, which is less than the 13 bytes here, so a plain
  // end-of-point comparison would let it through. The overflow has to be caught first.
  EXPECT_EQ(decode_historical_point(desc, SIZE_MAX - 3).error().message(),
            "invalid packet: invalid packet: historical offset overflow");

  // 0xB0, 0x04 is 1,200 and becomes a vpd of 1.2. 0xC2, 0x01 is 450 and feeds both cal_vwc and
  // co2.
  std::vector<std::uint8_t> raw{2, 0, 77, 21, 55, 0xB0, 0x04, 0xC2, 0x01, 100, 0, 12, 0, 0, 0};
  const TimePoint anchor = at_ns(kT0 * 1'000'000'000);
  auto p = decode_historical_point(raw, 0).value();
  // Index 2 at 900 s apart puts the reading 1,800 s before the anchor. The offsets 10 and -150 go
  // into the raw values: 450 + 10 = 460, while 100 - 150 is held at 0.
  SensorReading r = historical_point_to_reading(p, 9, anchor, 900, 2, 10, -150, "ble-desktop");
  EXPECT_EQ(r.time, anchor - seconds(1800));
  EXPECT_EQ(r.vpd, 1.2);
  EXPECT_EQ(r.cal_vwc, 450);
  EXPECT_EQ(r.co2, 450);
  EXPECT_EQ(r.raw_vwc, 460);
  EXPECT_EQ(r.raw_ec, 0);  // 100 - 150 is no raw value
  EXPECT_EQ(r.battery_level, 77);
  EXPECT_EQ(r.soil_temp, 12);
  EXPECT_FALSE(r.soil_vwc || r.bulk_ec || r.pore_ec || r.rssi || r.snr);
  // A zero in the shared field is still a measurement for cal_vwc but means no value for co2.
  raw[7] = raw[8] = 0;
  r = historical_point_to_reading(decode_historical_point(raw, 0).value(), 9, anchor, 900, 0, 0, 0, "s");
  EXPECT_EQ(r.cal_vwc, 0);
  EXPECT_FALSE(r.co2);
}

}  // namespace
}  // namespace halvora::core::sensor_sync
