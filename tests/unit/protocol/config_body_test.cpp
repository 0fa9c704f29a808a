// Typed configuration bodies: config_set, sensor links, BACnet, Modbus write, output binding table,
// and their dispatch through the downlink encoder.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "proto/crc.hpp"
#include "protocol/controller_config_body.hpp"
#include "protocol/controller_downlink.hpp"
#include "protocol/payload_fields.hpp"
#include "tests/support/test_hex.hpp"

namespace halvora::protocol {
namespace {

using json = nlohmann::json;
using test::hex;

// Turns a result into one string, with "ok" for success, so a case table can expect acceptance and
// refusal through the same column.
std::string err(const Result<Body>& r) { return r.ok() ? "ok" : r.error(); }

// A valid relay channel as the starting point for edited copies. It carries load_kind, which other
// device types must not have, and no edited_at, which then encodes as zero.
json relay() {
  return {{"ch", 1},
          {"device_type", "relay"},
          {"load_kind", "large_pump"},
          {"accessory_type", ""},
          {"label", "Pump"},
          {"capabilities", {{"can_level", false}, {"can_onoff", true}, {"can_pulse", true}, {"transport", "direct"}}}};
}

// A valid valve channel. It has the fields tied to valves, valve_type and leak_response, and a
// stroke_ms that is not a multiple of ten, so rounding shows in the body.
json valve() {
  return {{"ch", 0},
          {"device_type", "dc_pulse_valve"},
          {"valve_type", "dc_pulse"},
          {"leak_response", "turn_off"},
          {"accessory_type", "dc_latching"},
          {"label", "Zone A"},
          {"stroke_ms", 54},
          {"edited_at", 1700000000},
          {"capabilities", {{"can_level", false}, {"can_onoff", true}, {"can_pulse", true}, {"transport", "direct"}}}};
}

// A valid channel with a level. Transport and accessory_type must both be rs485, and can_level
// requires a level_range.
json dimmer() {
  return {{"ch", 3},
          {"device_type", "light"},
          {"accessory_type", "rs485"},
          {"rs485_address", 7},
          {"rs485_profile", "modbus_0_10v_dimmer"},
          {"label", ""},
          {"capabilities", {{"can_level", true}, {"can_onoff", true}, {"can_pulse", false}, {"transport", "rs485"},
                            {"level_unit", "rpm"}, {"level_range", {{"min", 0}, {"max", 100}, {"step", 5}}}}}};
}

TEST(ConfigSet, BodiesOfTypicalChannels) {
  // The body is 16 fixed bytes, a length byte with the label, and a 4-byte edited_at. Byte 8 holds
  // the capability flags: 03 here is on/off in bit 0 and pulse in bit 1.
  EXPECT_EQ(hex(encode_config_set_body(relay()).value()), "0103000000ff0200" "03" "000000000000" "00" "0450756d70" "00000000");
  // The 05 before the label is the 54 ms stroke in tens of milliseconds, and the last four bytes
  // are 1700000000 with the low byte first.
  EXPECT_EQ(hex(encode_config_set_body(valve()).value()),
            "000103" "01" "00ff" "01" "00" "03" "000000000000" "05" "065a6f6e652041" "00f15365");
  // The level range is three 16-bit numbers, low byte first: 0000, 6400 and 0500 for 0, 100 and 5.
  // The empty label still takes its length byte.
  EXPECT_EQ(hex(encode_config_set_body(dimmer()).value()),
            "0306000307" "00" "00" "00" "1d" "000064000500" "00" "00" "00000000");
  json fan = relay();
  fan["device_type"] = "fan";
  // A fan with load_kind left in would be refused, so it goes before leak_response is added.
  fan.erase("load_kind");
  fan["leak_response"] = "turn_on";
  EXPECT_EQ(encode_config_set_body(fan).value()[6], 5);
  json label = relay();
  label["label"] = std::string(255, 'x');
  // The longest label gives 16 + 1 + 255 + 4 bytes.
  EXPECT_EQ(encode_config_set_body(label).value().size(), 276u);
}

TEST(ConfigSet, FieldRules) {
  struct Case { json payload; const char* error; };
  // Both helpers take the object by value, so a case edits its own copy and the shared starting
  // objects stay as they were.
  auto with = [](json p, const char* key, json v) { p[key] = std::move(v); return p; };
  auto without = [](json p, const char* key) { p.erase(key); return p; };
  // Valid as it stands: the close_on_comms_loss null case below adds nothing that counts and
  // expects "ok". Other fan cases therefore fail for the one field they change.
  json fan = without(relay(), "load_kind");
  fan["device_type"] = "fan";
  // Some payloads hold more than one oddity, and the message then fixes which check comes first:
  // 'heater' with load_kind left in is reported for load_kind. Null is not treated alike
  // everywhere. It passes for close_on_comms_loss, fails the type check for dc_continuous_ack, and
  // counts as present for rs485_profile. An empty valve_type is missing on a valve but still
  // misplaced on a light.
  const Case cases[] = {
      {without(relay(), "load_kind"), "config_set field 'load_kind' is required for relay channels"},
      {with(relay(), "device_type", "pump"), "config_set field 'load_kind' is only valid for relay channels"},
      {with(with(relay(), "device_type", "fan"), "leak_response", "turn_on"),
       "config_set field 'load_kind' is only valid for relay channels"},
      {without(with(valve(), "device_type", "solenoid_valve"), "leak_response"),
       "config_set field 'leak_response' is required for valve channels"},
      {with(valve(), "valve_type", ""), "config_set field 'valve_type' is required for valve channels"},
      {with(valve(), "valve_type", "ball"), "config_set field 'valve_type' has unsupported value 'ball'"},
      {with(with(fan, "device_type", "light"), "valve_type", ""), "config_set field 'valve_type' is only valid for valve channels"},
      {with(fan, "close_on_comms_loss", nullptr), "ok"},
      {with(fan, "close_on_comms_loss", 1), "config_set field 'close_on_comms_loss' must be a boolean"},
      {with(fan, "dc_continuous_ack", nullptr), "config_set field 'dc_continuous_ack' must be a boolean"},
      {with(fan, "leak_response", 3), "config_set field 'leak_response' must be 'none', 'turn_off', or 'turn_on'"},
      {with(fan, "rs485_profile", nullptr), "config_set RS-485 fields are only valid when transport is 'rs485'"},
      {with(fan, "accessory_type", "rs485"), "config_set accessory_type 'rs485' requires transport 'rs485'"},
      {with(dimmer(), "accessory_type", ""), "config_set transport 'rs485' requires accessory_type 'rs485'"},
      {with(fan, "stroke_ms", 0), "config_set field 'stroke_ms' is only valid for dc_pulse_valve channels"},
      {with(valve(), "stroke_ms", 49), "config_set field 'stroke_ms' is 49, outside 50-1000"},
      {with(valve(), "stroke_ms", 1001), "config_set field 'stroke_ms' is 1001, outside 50-1000"},
      {with(relay(), "label", std::string(256, 'x')), "config_set field 'label' is 256 UTF-8 bytes, above the maximum 255"},
      {with(relay(), "device_type", "heater"), "config_set field 'load_kind' is only valid for relay channels"},
      {with(relay(), "load_kind", "boiler"), "config_set field 'load_kind' has unsupported value 'boiler'"},
      {with(relay(), "ch", 256), "config_set field 'ch' is 256, above the maximum 255"},
      {with(relay(), "capabilities", 5), "config_set capabilities must be an object"},
  };
  for (const auto& c : cases) EXPECT_EQ(err(encode_config_set_body(c.payload)), c.error) << c.payload.dump();

  struct Stroke { int ms; int byte; };
  // Byte 15 is the stroke divided by ten and rounded to nearest, so 54 gives 5 and 55 gives 6.
  // Zero is accepted although it lies outside 50-1000; the cases above refuse 49 and 1001.
  for (auto s : {Stroke{0, 0}, Stroke{50, 5}, Stroke{54, 5}, Stroke{55, 6}, Stroke{1000, 100}})
    EXPECT_EQ(encode_config_set_body(with(valve(), "stroke_ms", s.ms)).value()[15], s.byte) << s.ms;

  // Level fields and can_level are tied both ways: the range must be there when it is true, and a
  // unit must not be there when it is false.
  json level = dimmer();
  level["capabilities"].erase("level_range");
  EXPECT_EQ(err(encode_config_set_body(level)), "config_set capability 'level_range' is required when can_level is true");
  json no_level = relay();
  no_level["capabilities"]["level_unit"] = "pct";
  EXPECT_EQ(err(encode_config_set_body(no_level)), "config_set capability 'level_unit' is only valid when can_level is true");
}

// Channels cycle through 0 to 3. updated_at is in milliseconds, and 999 is chosen to fall just
// short of one second.
json links(int count) {
  json arr = json::array();
  for (int i = 0; i < count; ++i) arr.push_back({{"zone_id", "zone-" + std::to_string(i)}, {"sensor_device_id", "A1b2C3d4"}, {"ch", i % 4}});
  return {{"version", 3}, {"updated_at", 999}, {"links", arr}};
}

TEST(SensorLinks, BodyAndRefusals) {
  auto body = encode_sensor_links_body(links(16));
  ASSERT_TRUE(body.ok()) << body.error();
  // 9 bytes of header and 16 links of 21 bytes each: zone id 16, channel 1, serial 4.
  EXPECT_EQ(body->size(), 345u);
  // Version 3, then the time in whole seconds, then the count. 999 ms is cut to 0 seconds, not
  // rounded up to 1.
  EXPECT_EQ(hex(std::vector<std::uint8_t>(body->begin(), body->begin() + 9)), "030000000000000010");
  // The first link's channel byte and its serial. The eight digits are read as one hex number, in
  // either letter case, and written low byte first.
  EXPECT_EQ(hex(std::vector<std::uint8_t>(body->begin() + 25, body->begin() + 30)), "00d4c3b2a1");
  EXPECT_EQ(err(encode_sensor_links_body(links(17))), "sensor_links_set has 17 links, above the firmware limit 16");
  // Covers the number zero, seven digits, a sign in place of a digit, and a quote in place of a
  // digit. The last also puts the quoting of the value in the message to work.
  for (const char* bad : {"00000000", "A1B2C3D", "+A1B2C3D", "A1B2C3D\""}) {
    json l = links(1);
    l["links"][0]["sensor_device_id"] = bad;
    EXPECT_EQ(err(encode_sensor_links_body(l)), "sensor_links_set field 'sensor_device_id' (" + quote_value(bad) +
                                                    ") is not a printed sensor serial: use the 8 hex digits on the label");
  }
  json full_zone = links(1);
  // Sixteen characters fill the zone field exactly, leaving no room for a terminator, so a reader
  // has to go by the fixed width.
  full_zone["links"][0]["zone_id"] = "0123456789abcdef";
  auto z = encode_sensor_links_body(full_zone).value();
  EXPECT_EQ(std::string(z.begin() + 9, z.begin() + 25), "0123456789abcdef");
  json neg = links(1);
  neg["updated_at"] = -1;
  EXPECT_EQ(err(encode_sensor_links_body(neg)),
            "sensor_links_set field 'updated_at' (-1 ms) is outside the u32 epoch-seconds range");
  // The largest accepted time: 4294967295999 ms is cut to 4294967295 seconds, the u32 maximum. One
  // millisecond more starts the next second and is refused.
  neg["updated_at"] = 4294967295999.0;
  EXPECT_TRUE(encode_sensor_links_body(neg).ok());
  neg["updated_at"] = 4294967296000.0;
  EXPECT_EQ(err(encode_sensor_links_body(neg)),
            "sensor_links_set field 'updated_at' (4294967296000 ms) is outside the u32 epoch-seconds range");
}

// A valid IP configuration with one point. The device instance is the largest allowed, and the
// spaces around bbmd_address are there to be trimmed.
json bacnet_ip() {
  return {{"version", 2}, {"updated_at", 5000}, {"device_instance", 4194303}, {"transport", "bacnet-ip"},
          {"udp_port", 47808}, {"bbmd_enabled", true}, {"bbmd_address", "  10.0.0.1 "}, {"enabled", true},
          {"points", {{{"key", "t1"}, {"object_type", "AV"}, {"instance", 7}, {"writable", true}, {"enabled", true},
                       {"object_name", "Temp"}}}}};
}

TEST(Bacnet, BodiesAndRefusals) {
  auto ip = encode_bacnet_config_body(bacnet_ip());
  ASSERT_TRUE(ip.ok()) << ip.error();
  // Version, seconds (5000 ms gives 5) and device instance take four bytes each, low byte first.
  // Then come the transport, port 47808 as c0ba, the BBMD flag and address, the enabled flag and
  // the point count. Text has a length byte in front, and the address counts 8 because its spaces
  // are gone.
  EXPECT_EQ(hex(*ip), "02000000" "05000000" "ffff3f00" "00" "c0ba" "01" "0831302e302e302e31" "01" "01"
                      "027431" "02" "07000000" "01" "01" "0454656d70");
  json mstp = bacnet_ip();
  // These fields must go, because their mere presence is refused for mstp.
  for (auto k : {"udp_port", "bbmd_enabled", "bbmd_address"}) mstp.erase(k);
  mstp["transport"] = "mstp";
  mstp["mstp_mac"] = 5;
  mstp["mstp_baud"] = 38400;
  mstp["mstp_max_master"] = 127;
  auto m = encode_bacnet_config_body(mstp).value();
  // Bytes 12 to 15 follow the three 4-byte numbers: transport 1, MAC 5, a code 2 in place of the
  // baud rate 38400, and the maximum master 127.
  EXPECT_EQ(hex(std::vector<std::uint8_t>(m.begin() + 12, m.begin() + 16)), "0105027f");

  struct Case { json config; const char* error; };
  auto with = [](json p, const char* key, json v) { p[key] = std::move(v); return p; };
  json many = bacnet_ip();
  // One point is already there, so 32 more make 33, one above the limit.
  for (int i = 0; i < 32; ++i) many["points"].push_back(many["points"][0]);
  // A bbmd_address of spaces alone is trimmed to nothing and counts as missing. With bbmd_enabled
  // false, even a null address counts as present and is refused.
  const Case cases[] = {
      {with(bacnet_ip(), "mstp_baud", 9600), "bacnet config field 'mstp_baud' is only valid for transport 'mstp'"},
      {with(bacnet_ip(), "bbmd_address", "   "), "bacnet config field 'bbmd_address' is required when bbmd_enabled is true"},
      {with(with(bacnet_ip(), "bbmd_enabled", false), "bbmd_address", nullptr),
       "bacnet config field 'bbmd_address' is only valid when bbmd_enabled is true"},
      {with(mstp, "mstp_baud", 57600), "bacnet config field 'mstp_baud' has unsupported value 57600"},
      {with(mstp, "udp_port", 1), "bacnet config field 'udp_port' is only valid for transport 'bacnet-ip'"},
      {with(bacnet_ip(), "udp_port", 0), "bacnet config field 'udp_port' is 0, outside 1-65535"},
      {with(bacnet_ip(), "transport", "ethernet"), "bacnet config transport 'ethernet' is not supported (bacnet-ip, mstp)"},
      {with(bacnet_ip(), "device_instance", 4194304), "bacnet config field 'device_instance' is 4194304, above the maximum 4194303"},
      {many, "bacnet config has 33 points and the controller holds 32"},
  };
  for (const auto& c : cases) EXPECT_EQ(err(encode_bacnet_config_body(c.config)), c.error);
  json bad_type = bacnet_ip();
  bad_type["points"][0]["object_type"] = "BI";
  EXPECT_EQ(err(encode_bacnet_config_body(bad_type)), "bacnet point object type 'BI' has no wire code (AI, AO, AV, BO)");

  // 32 points with long names go past what the controller buffers.
  json big = bacnet_ip();
  // The header takes 27 bytes and each point 1 + 20 + 1 + 4 + 1 + 1 + 1 + 40 = 69, so 32 points
  // give 27 + 2208 = 2235. The point count itself is within its limit.
  big["points"] = json::array();
  for (int i = 0; i < 32; ++i)
    big["points"].push_back({{"key", std::string(20, 'k')}, {"object_type", "AI"}, {"instance", i}, {"writable", false},
                             {"enabled", true}, {"object_name", std::string(40, 'n')}});
  json command = {{"type", "bacnet_config_set"}, {"payload", {{"config", big}}}};
  EXPECT_EQ(err(encode_config_body(command, std::nullopt)),
            "command 'bacnet_config_set' encodes to a 2235-byte body and the controller buffers 1024");
}

TEST(ModbusWrite, FormsAndRawBits) {
  json resolved = {{"verify", true}, {"expected_config_version", 4},
                   {"resolved", {{"wire_device_id", 2}, {"wire_entry_id", 5}, {"data_type", "i16"}, {"raw_value", -1}}}};
  // Token, device id, entry id, verify flag and value, low bytes first, 12 bytes in all. The i16
  // value -1 keeps its 16-bit pattern and is padded with zeros, not sign-extended to ffffffff.
  EXPECT_EQ(hex(encode_modbus_write_body(resolved, 0xA0B0C0D0).value()), "d0c0b0a0" "0200" "05" "01" "ffff0000");
  json payload_form = {{"command_token", 9}, {"wire_device_id", 2}, {"wire_entry_id", 5}, {"raw_bits", 77},
                       {"verify", false}};
  // Without a supplied token, the payload's own token and raw_bits are used as they are; 77
  // becomes 4d000000.
  EXPECT_EQ(hex(encode_modbus_write_body(payload_form, std::nullopt).value()), "09000000" "0200" "05" "00" "4d000000");
  json with_raw = resolved;
  with_raw["raw_bits"] = 123;  // ignored in the resolved form
  // Byte 8 is the first value byte. It comes from raw_value -1, since 123 would give 0x7B.
  EXPECT_EQ(encode_modbus_write_body(with_raw, 1).value()[8], 0xFF);

  struct Case { const char* type; double value; const char* result; };
  // Values arrive as doubles, so whole numbers such as 4294967295.0 must pass as integers while
  // 1.5 must not. 3.4028235e38 is slightly above the largest float but rounds to it and is
  // accepted; 1e39 is not.
  const Case cases[] = {
      {"u16", 65535, "ffff0000"},
      {"u16", 70000, "modbus_write resolved u16 raw_value is out of range"},
      {"u32", 4294967295.0, "ffffffff"},
      {"u32", -1, "modbus_write resolved u32 raw_value is not a uint32"},
      {"enum", 1.5, "modbus_write resolved enum raw_value is not a uint32"},
      {"i16", 32768, "modbus_write resolved i16 raw_value is out of range"},
      {"i32", -2147483648.0, "00000080"},
      {"i32", 2147483648.0, "modbus_write resolved i32 raw_value is out of range"},
      {"float32", 1.0, "0000803f"},
      {"float32", 1e39, "modbus_write resolved float32 raw_value is out of range"},
      {"float32", 3.4028235e38, "ffff7f7f"},
      {"string", 1, "modbus_write resolved data_type 'string' is unsupported"},
  };
  for (const auto& c : cases) {
    json p = resolved;
    p["resolved"]["data_type"] = c.type;
    p["resolved"]["raw_value"] = c.value;
    auto r = encode_modbus_write_body(p, 1);
    // Skips the 8 bytes before the value, so a success compares just the encoded number and a
    // failure compares the message.
    EXPECT_EQ(r.ok() ? hex(std::vector<std::uint8_t>(r->begin() + 8, r->end())) : r.error(), c.result)
        << c.type << " " << c.value;
  }

  // The payload's token may repeat the supplied one but must not contradict it.
  EXPECT_EQ(err(encode_modbus_write_body(payload_form, 10)), "modbus_write payload command_token 9 does not match supplied token 10");
  json zero = payload_form;
  zero["command_token"] = 0;
  EXPECT_EQ(err(encode_modbus_write_body(zero, std::nullopt)), "modbus_write command_token must be non-zero");
  zero.erase("command_token");
  EXPECT_EQ(err(encode_modbus_write_body(zero, std::nullopt)), "modbus_write requires a non-zero database or payload command_token");
  json dev0 = payload_form;
  dev0["wire_device_id"] = 0;
  EXPECT_EQ(err(encode_modbus_write_body(dev0, std::nullopt)), "modbus_write wire_device_id must be non-zero");
  // A matching token passes that check, but supplying one selects the resolved form, which this
  // payload does not have.
  EXPECT_EQ(err(encode_modbus_write_body(payload_form, 9)), "modbus_write is missing 'resolved'");
}

json target(int ch, json t) { return {{"ch", ch}, {"target", std::move(t)}}; }

TEST(OutputTargets, TableAndRefusals) {
  auto empty = encode_output_target_set({{"targets", json::array()}}).value();
  // Six leading bytes and four channel records of 7 bytes make 34. An unused channel is all zeros,
  // so an empty table has the same size as a full one.
  std::vector<std::uint8_t> expected = {'Q', 'O', 'B', 'D', 2, 4};
  expected.resize(34, 0);
  // The checksum covers the 34 bytes before it and is appended low byte first, so it must be
  // computed before the vector grows.
  auto crc = proto::crc16_xmodem(expected);
  expected.push_back(std::uint8_t(crc));
  expected.push_back(std::uint8_t(crc >> 8));
  EXPECT_EQ(empty, expected);

  // Channel 1 is listed twice, and the later BACnet entry is the one found in the table. The RPDO
  // target ends exactly at the limit, offset 4 plus width 4.
  json targets = {target(1, {{"protocol", "modbus"}, {"point_id", 1}}),
                  target(1, {{"protocol", "bacnet"}, {"mac", 3}, {"object_type", "binary_value"}, {"instance", 4194303},
                             {"priority", 16}}),
                  target(2, {{"protocol", "canopen_rpdo"}, {"node_id", 5}, {"pdo", 2}, {"offset", 4}, {"width", 4}}),
                  target(3, {{"protocol", "canopen_sdo"}, {"node_id", 127}, {"index", 0x6000}, {"subindex", 1}, {"width", 2}})};
  auto t = encode_output_target_set({{"targets", targets}}).value();
  // Channel 1 starts at 6 + 7 = 13, so this range is the records of channels 1 to 3. The BACnet
  // instance 4194303 takes three bytes, ffff3f, and priority 16 follows as 10. The SDO index
  // 0x6000 is written 0060.
  EXPECT_EQ(hex(std::vector<std::uint8_t>(t.begin() + 13, t.begin() + 34)),
            "02" "0305" "ffff" "3f10" "04" "0502" "0404" "0000" "03" "7f02" "0060" "0100");

  struct Case { json el; const char* error; };
  // Protocol names are case-sensitive. An RPDO width of 3 is refused even at offset 0, with the
  // same message as 5 + 4 = 9, which runs past the end. Several targets leave out later fields, so
  // the expected message also fixes that the earlier field is checked first.
  const Case cases[] = {
      {target(4, {{"protocol", "none"}}), "output_target_set field 'ch' must be 0..3, got 4"},
      {target(0, {{"protocol", "Modbus"}}), "output target protocol 'Modbus' is unknown"},
      {target(0, {{"protocol", "modbus"}, {"point_id", 0}}), "a Modbus output target needs a nonzero point_id"},
      {target(0, {{"protocol", "modbus"}, {"point_id", 65536}}), "output_target_set field 'point_id' is 65536, above the maximum 65535"},
      {target(0, {{"protocol", "bacnet"}, {"mac", 1}, {"object_type", "analog_input"}}), "bacnet object_type 'analog_input' is not writable here"},
      {target(0, {{"protocol", "bacnet"}, {"mac", 1}}), "bacnet target has no 'object_type'"},
      {target(0, {{"protocol", "canopen_rpdo"}, {"node_id", 1}, {"pdo", 1}, {"offset", 0}, {"width", 3}}),
       "output_target_set RPDO width 3 at offset 0 does not fit 8 bytes"},
      {target(0, {{"protocol", "canopen_rpdo"}, {"node_id", 1}, {"pdo", 1}, {"offset", 5}, {"width", 4}}),
       "output_target_set RPDO width 4 at offset 5 does not fit 8 bytes"},
      {target(0, {{"protocol", "canopen_rpdo"}, {"node_id", 1}, {"pdo", 5}}), "output_target_set field 'pdo' must be 1..4, got 5"},
      {target(0, {{"protocol", "canopen_sdo"}, {"node_id", 1}, {"index", 1}, {"subindex", 1}, {"width", 3}}),
       "output_target_set field 'width' must be 1, 2 or 4, got 3"},
      {target(0, {{"mac", 1}}), "output target has no 'protocol'"},
      {target(0, 5), "output target must be an object"},
      {{{"target", {{"protocol", "none"}}}}, "output_target_set is missing 'ch'"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(err(encode_output_target_set({{"targets", {c.el}}})), c.error) << c.el.dump();
  EXPECT_EQ(err(encode_output_target_set({{"targets", 5}})), "output_target_set field 'targets' must be an array");
  EXPECT_EQ(err(encode_output_target_set(json::object())), "output_target_set is missing 'targets'");
}

TEST(TypedBodies, DispatchVersionAndTransfer) {
  json c = {{"type", "config_set"}, {"payload", relay()}};
  // A config_set payload without a version asks for version 0 instead of failing.
  EXPECT_EQ(requested_config_version(c).value(), 0u);
  auto frames = encode_downlink_command(c, "ble", 7, std::nullopt);
  ASSERT_TRUE(frames.ok()) << frames.error();
  ASSERT_EQ(frames->size(), 3u);
  // Byte 1 is the 7 passed in. After byte 2 come the version in four bytes and the body length in
  // two, low byte first: 1900 is 25, from 16 + 1 + 4 + 4.
  EXPECT_EQ(hex((*frames)[0]), "1407200000000019" "00");

  json mw = {{"type", "modbus_write"},
             {"payload", {{"verify", true}, {"expected_config_generation", 0}, {"command_token", 5}, {"wire_device_id", 1},
                          {"wire_entry_id", 1}, {"raw_bits", 1}}}};
  EXPECT_EQ(requested_config_version(mw).error(), "modbus_write field 'expected_config_generation' must be non-zero");
  mw["payload"]["expected_config_generation"] = 12;
  auto mwf = encode_downlink_command(mw, "lora", 2, std::nullopt);
  ASSERT_TRUE(mwf.ok()) << mwf.error();
  // The generation 12 fills the version field as 0c000000. The 0c00 after it is the 12-byte body,
  // so the two equal numbers have separate sources.
  EXPECT_EQ(hex((*mwf)[0]), "1402260c0000000c00");

  json links_cmd = {{"type", "sensor_links_set"}, {"payload", {{"links", links(1)}}}};
  // For sensor links the version is read from the nested links object, not from the top of the
  // payload.
  EXPECT_EQ(requested_config_version(links_cmd).value(), 3u);
  EXPECT_EQ(encode_config_body({{"type", "lora_keys_set"}, {"payload", json::object()}}, std::nullopt).error(),
            "command 'lora_keys_set' has no typed config-transfer body");
  // A missing payload and a payload of the wrong type are told apart by their messages.
  EXPECT_EQ(encode_config_body({{"type", "config_set"}}, std::nullopt).error(), "command 'config_set' has no payload");
  EXPECT_EQ(encode_config_body({{"type", "config_set"}, {"payload", 1}}, std::nullopt).error(),
            "config_set payload must be an object");
  EXPECT_EQ(encode_config_body({{"type", "modbus_config_set"}, {"payload", {{"config", 1}}}}, std::nullopt).error(),
            "canonical modbus config must be an object");
}

TEST(PayloadFields, ReadersAndNumbers) {
  json p = {{"a", 1.0}, {"b", 1.5}, {"c", -1}, {"d", 256}, {"e", 1e20}};
  EXPECT_EQ(payload_uint(p, "x", "a").value(), 1u);
  EXPECT_EQ(payload_uint(p, "x", "b").error(), "command 'x' payload field 'b' must be a non-negative integer");
  EXPECT_EQ(payload_uint(p, "x", "c").error(), "command 'x' payload field 'c' must be a non-negative integer");
  // 1e20 is above what 64 bits hold, and the reader gives the largest value instead of an error. A
  // narrower range check has to follow where the size matters.
  EXPECT_EQ(payload_uint(p, "x", "e").value(), std::numeric_limits<std::uint64_t>::max());
  // A payload that is not an object is reported as lacking the number, while the text reader below
  // reports a wrong type for the same input.
  EXPECT_EQ(payload_uint(json::array(), "x", "a").error(), "command 'x' payload is missing 'a'");
  EXPECT_EQ(payload_text(json::array(), "x", "a").error(), "command 'x' payload field 'a' must be a string");
  EXPECT_EQ(ctx_u8(p, "ctx", "d").error(), "ctx field 'd' is 256, above the maximum 255");
  // The ctx readers put the offending value in the message, unlike the payload readers above,
  // which name just the command and field.
  EXPECT_EQ(ctx_uint(p, "ctx", "b").error(), "ctx field 'b' must be a non-negative integer, got 1.5");
  EXPECT_EQ(ctx_uint(p, "ctx", "c").error(), "ctx field 'c' must be a non-negative integer, got -1");
  EXPECT_EQ(ctx_u8(p, "ctx", "zz").error(), "ctx is missing 'zz'");
  EXPECT_EQ(count_byte(256, "ctx", "links").error(), "ctx has 256 links, more than the one-byte count field holds (255)");
  // Numbers are written out in full without an exponent, for large and small values alike, so
  // error messages show them as plain digits.
  EXPECT_EQ(plain_decimal(1e21), "1000000000000000000000");
  EXPECT_EQ(plain_decimal(0.000125), "0.000125");
  EXPECT_EQ(plain_decimal(-2.5), "-2.5");
  // The first two bytes are a no-break space in UTF-8. It is trimmed along with the space and tab
  // at the ends, while the inner space stays.
  EXPECT_EQ(trim_white_space("\xc2\xa0 a b \t"), "a b");
}

}  // namespace
}  // namespace halvora::protocol
