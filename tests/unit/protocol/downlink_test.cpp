// Downlink command encoder, managed commands and small command payloads.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "protocol/controller_downlink.hpp"
#include "tests/support/test_hex.hpp"

namespace halvora::protocol {
namespace {

using json = nlohmann::json;
using test::hex;

// The payload key is set in each object built here, even for json::array(), so rows that need a
// missing payload or a missing type write the outer object by hand instead.
json cmd(const char* type, json payload) { return {{"type", type}, {"payload", std::move(payload)}}; }

// Frames as hex, or the error text.
std::vector<std::string> encode(const json& c, const char* transport = "ble", std::optional<std::uint32_t> token = {},
                                std::uint8_t transfer_id = 1) {
  // The helper takes the token before the transfer id, while the encoder takes them the other way
  // round. A caller that only wants to set the transfer id must pass std::nullopt first, or its
  // number would become the token.
  auto r = encode_downlink_command(c, transport, transfer_id, token);
  // An error becomes a one-element vector, so frames and refusals can be compared through the same
  // string. The size alone does not tell them apart; the text does.
  if (!r) return {r.error()};
  std::vector<std::string> out;
  for (const auto& f : *r) out.push_back(hex(f));
  return out;
}

// Any count other than one turns into text such as "frames:4", which matches no expected hex or
// error and shows the real count in the failure output.
std::string one(const json& c, const char* transport = "ble", std::optional<std::uint32_t> token = {}) {
  auto frames = encode(c, transport, token);
  return frames.size() == 1 ? frames[0] : "frames:" + std::to_string(frames.size());
}

// Four different bytes, so a wrong byte order shows up. Sent little-endian, the token reads
// 04030201 at the end of a frame.
constexpr std::uint32_t kToken = 0x01020304;

// Pins the fixed layout of managed commands: one opcode byte, four argument bytes padded with
// zeros, then the four-byte token, nine bytes in all. Over sidewalk the same nine bytes follow a
// leading 01.
TEST(Downlink, ManagedCommandFrames) {
  struct Case { json command; const char* transport; const char* expected; };
  // Multi-byte arguments are little-endian: 500 ms is 0x01F4 and appears as f401, and point 0x1234
  // as 3412. Argument order on the wire is not the JSON order: local_auto_config_set puts value
  // 300 (2c01) before key 17 (11). outlet_write packs index and data length into one byte, so
  // index 5 with one byte gives 51, and an unused data byte stays 00. The epoch 1.7e9 is a JSON
  // float but has no fraction, so it is accepted and becomes 00f15365.
  const Case cases[] = {
      {cmd("output_on", {{"ch", 2}}), "ble", "000200000004030201"},
      {cmd("output_on", {{"ch", 2}}), "sidewalk", "01000200000004030201"},
      {cmd("output_off", {{"ch", 0}}), "usb_rs485", "010000000004030201"},
      {cmd("output_pulse", {{"ch", 1}, {"ms", 500}, {"polarity", "close"}}), "lora", "0201f4010104030201"},
      {cmd("output_level", {{"ch", 3}, {"value", 100}}), "ble", "030300006404030201"},
      {cmd("mode_set", {{"mode", "dc"}}), "ble", "040000000204030201"},
      {cmd("set_time", {{"epoch", 1.7e9}}), "ble", "1300f1536504030201"},
      {cmd("rs485_role_set", {{"role", "usb_app"}}), "ble", "0e0300000004030201"},
      {cmd("leak_config_set", {{"enabled", true}}), "ble", "0f0100000004030201"},
      {cmd("input_config_set", {{"kind", "pulse"}, {"port", 3}}), "ble", "1a0e00000004030201"},
      {cmd("ble_adv_policy_set", {{"policy", "always"}}), "ble", "1f0100000004030201"},
      {cmd("output_bind_set", {{"ch", 1}, {"point_id", 0x1234}}), "ble", "1e0134120004030201"},
      {cmd("local_auto_config_set", {{"ch", 2}, {"key", 17}, {"value", 300}}), "ble", "28022c011104030201"},
      {cmd("outlet_switch", {{"on", true}, {"index", 6}}), "ble", "1b0106000004030201"},
      {cmd("outlet_write", {{"index", 5}, {"key", 9}, {"data", {1}}}), "ble", "1c5109010004030201"},
      {cmd("outlet_write", {{"index", 0}, {"key", 1}, {"data", {7, 8}}}), "ble", "1c0201070804030201"},
      {cmd("outlet_read", {{"index", 7}}), "ble", "1d0700000004030201"},
  };
  // The dumped command names the failing row, and EXPECT lets the remaining rows run.
  for (const auto& c : cases) EXPECT_EQ(one(c.command, c.transport, kToken), c.expected) << c.command.dump();
}

// Besides the error texts, these rows fix which check wins when a command has two faults. Callers
// see only the first error, so reordering checks in the encoder changes the results here.
TEST(Downlink, TokenRulesAndManagedRefusals) {
  // A well-formed command, so the missing token is the only reason left for the refusal.
  json on = cmd("output_on", {{"ch", 2}});
  // The token is optional in order to tell an absent token from a zero one. For output_on both end
  // in the same refusal.
  struct Case { json command; std::optional<std::uint32_t> token; const char* error; };
  // output_on with an empty payload and token 0 reports the token, so that check comes before the
  // payload is read. mode_set works the other way: "AC" with token 0 reports the bad value, and
  // only the valid "ac" reaches the token error. Ranges are checked in two stages: channel 300
  // does not fit a byte and is named as a field, while channel 4 fits and is refused later as
  // InvalidValue. The epoch 4294967296 is 2^32, one more than four bytes hold. Unlike the epoch,
  // outlet data refuses the float 1.0.
  const Case cases[] = {
      {on, std::nullopt, "managed command 'output_on' requires a non-zero 32-bit command token"},
      {cmd("output_on", json::object()), 0u, "managed command 'output_on' requires a non-zero 32-bit command token"},
      {{{"type", "output_on"}}, kToken, "command 'output_on' has no payload"},
      {json::object(), kToken, "command has no 'type'"},
      {{{"type", 5}}, kToken, "command has no 'type'"},
      {cmd("output_level", {{"ch", 1}, {"value", 101}}), kToken, "encode output_level: InvalidValue"},
      {cmd("output_level", {{"ch", 4}, {"value", 1}}), kToken, "encode output_level: InvalidValue"},
      {cmd("output_level", {{"ch", 300}, {"value", 1}}), kToken, "command 'output_level' field 'ch' exceeds one byte"},
      {cmd("output_pulse", {{"ch", 1}, {"ms", 5}, {"polarity", "Open"}}), kToken,
       "command 'output_pulse' payload field 'polarity' has unsupported value 'Open'"},
      {cmd("mode_set", {{"mode", "ac"}}), 0u, "command 'mode_set' requires a non-zero 32-bit command token"},
      {cmd("mode_set", {{"mode", "AC"}}), 0u, "command 'mode_set' payload field 'mode' has unsupported value 'AC'"},
      {cmd("set_time", {{"epoch", 4294967296}}), kToken, "command 'set_time' field 'epoch' exceeds four bytes"},
      {cmd("set_time", {{"epoch", 1.5}}), kToken, "command 'set_time' payload field 'epoch' must be a non-negative integer"},
      {cmd("set_time", {{"epoch", -1}}), kToken, "command 'set_time' payload field 'epoch' must be a non-negative integer"},
      {cmd("set_time", json::array()), kToken, "command 'set_time' payload is missing 'epoch'"},
      {cmd("mode_set", json::array()), kToken, "command 'mode_set' payload field 'mode' must be a string"},
      {cmd("leak_config_set", {{"enabled", 1}}), kToken, "command 'leak_config_set' payload field 'enabled' must be a boolean"},
      {cmd("input_config_set", {{"kind", "none"}, {"port", 4}}), kToken,
       "command 'input_config_set' payload field 'port' must be 0..3, got 4"},
      {cmd("output_bind_set", {{"ch", 1}, {"point_id", 65536}}), kToken,
       "command 'output_bind_set' payload field 'point_id' must fit 16 bits, got 65536"},
      {cmd("local_auto_config_set", {{"ch", 1}, {"key", 11}, {"value", 1}}), kToken,
       "command 'local_auto_config_set' payload field 'key' is not a local-auto config key, got 11"},
      {cmd("outlet_read", {{"index", 8}}), kToken, "command 'outlet_read' payload field 'index' must be 0..7, got 8"},
      {cmd("outlet_write", {{"index", 5}, {"key", 9}, {"data", {1, 2, 3}}}), kToken,
       "command 'outlet_write' payload field 'data' holds at most 2 bytes"},
      {cmd("outlet_write", {{"index", 5}, {"key", 9}, {"data", {1.0}}}), kToken,
       "command 'outlet_write' payload field 'data' must hold non-negative integers"},
      {cmd("outlet_write", {{"index", 5}, {"key", 9}, {"data", {256}}}), kToken,
       "command 'outlet_write' field 'data' exceeds one byte"},
      {cmd("outlet_write", {{"index", 5}, {"key", 9}, {"data", "ab"}}), kToken,
       "command 'outlet_write' payload field 'data' must be an array of bytes"},
      {cmd("config_get", json::object()), kToken, "command token is not valid on 'config_get' over 'ble'"},
      {cmd("config_set", json::object()), kToken, "bulk command 'config_set' uses its transfer id, not an output-command token"},
      {cmd("modbus_write", json::object()), 0u, "managed command 'modbus_write' requires a non-zero 32-bit command token"},
      {cmd("ota_chunk", json::object()), std::nullopt, "command 'ota_chunk' has no opcode to name in BEGIN"},
      {cmd("ota_begin", json::object()), std::nullopt, "command 'ota_begin' has no typed config-transfer body"},
  };
  // The expected text is the whole message, so a change in wording fails the row as much as a
  // change in the rule.
  for (const auto& c : cases) EXPECT_EQ(one(c.command, "ble", c.token), c.error) << c.command.dump();
}

// These commands carry no token, and their frames are only as long as their fields need, from a
// single opcode byte upwards.
TEST(Downlink, SmallCommandFrames) {
  struct Case { json command; const char* expected; };
  // In schedule_set, 7f is the day mask, 061e is 06:30, 03 the level action, 5802 the duration 600
  // (0x0258) and 28 the level 40. BLE addresses keep their written order, unlike integers, which
  // are little-endian: version 513 (0x0201) becomes 0102. The LoRa key is accepted with
  // surrounding spaces and a newline, and in upper case. In schedule_sync_entry the eight entry
  // bytes follow opcode 11 and index 03.
  const Case cases[] = {
      {cmd("config_get", json::object()), "05"},
      {cmd("factory_reset", {{"confirm", true}}), "0601"},
      {cmd("ble_scan_start", {{"duration_s", 30}}), "071e00"},
      {cmd("ble_pair", {{"addr", "AA:bb:01:02:03:04"}, {"kind", "soil"}}), "08aabb0102030401"},
      {cmd("ble_unpair", {{"addr", "00:00:00:00:00:01"}}), "09000000000001"},
      {cmd("ble_paired_list", json::object()), "0a"},
      {cmd("lorawan_config_set", {{"uplink_interval_s", 600}, {"version", 7}}), "0b580207000000"},
      {cmd("schedule_set", {{"ch", 1}, {"days_mask", 127}, {"start_hour", 6}, {"start_minute", 30},
                            {"duration_s", 600}, {"action", "level"}, {"level_value", 40}}),
       "0c01017f061e03580228"},
      {cmd("schedule_clear", {{"ch", 2}}), "0d02"},
      {cmd("radio_mode_set", {{"owner", "lora_p2p"}, {"user_pinned", true}}), "140401"},
      {cmd("lora_p2p_config_set", {{"version", 2}, {"spreading_factor", 9},
                                   {"key", "  00112233445566778899AABBCCDDEEFF\n"}}),
       "19020009" "00112233445566778899aabbccddeeff"},
      {cmd("schedule_sync_begin", {{"version", 513}, {"count", 4}}), "10010204"},
      {cmd("schedule_sync_commit", {{"version", 1}, {"crc16", 0x31C3}}), "120100c331"},
      {cmd("schedule_sync_entry", {{"index", 3}, {"entry", {{"duration_s", 60}, {"action", "on"}, {"hour", 7},
                                                            {"minute", 5}, {"days_mask", 1}, {"ch", 0}, {"level", 0}}}}),
       "110300010705003c0000"},
  };
  for (const auto& c : cases) EXPECT_EQ(one(c.command, "ble"), c.expected) << c.command.dump();

  // Kept out of the table because its loop sends each row over ble, while these two commands go
  // over lora. The six address bytes follow the opcode, and 0f is the 15-minute interval.
  json sensor = cmd("sensor_config_set", {{"sensor_serial", "01:02:03:04:05:06"},
                                          {"config", {{"reporting_interval_min", 15}, {"grow_medium", "coco"},
                                                      {"calibration_profile", 2}}}});
  EXPECT_EQ(one(sensor, "lora"), "29010203040506010f02");
  // The register address 40001 is 0x9C41, so it appears as 419c.
  json test_read = cmd("modbus_test_read", {{"type", "float"}, {"word_order", "CDAB"}, {"addr", 40001},
                                            {"slave_address", 3}, {"fc", 3}, {"request_id", 9}});
  auto frame = one(test_read, "lora");
  // The two literals join into one eight-byte frame; the split only sets off the two-byte request
  // id 9.
  EXPECT_EQ(frame, "2703419c0314" "0900");
}

// Refusals for commands that need no token, again compared as full messages.
TEST(Downlink, SmallCommandRefusals) {
  struct Case { json command; const char* error; };
  // A seventh octet gives the same message as an all-zero address, while five octets or a
  // one-digit octet each have their own. A level_value of null still counts as present, so the
  // "on" action refuses it. The two days_mask rows leave out the later fields and still report the
  // mask, so the mask is checked before those are required. An interval of 70000 is past 65535,
  // the most that two bytes hold.
  const Case cases[] = {
      {cmd("factory_reset", {{"confirm", "yes"}}), "factory_reset payload field 'confirm' must be boolean"},
      {cmd("factory_reset", {{"confirm", false}}), "factory_reset payload field 'confirm' must be true"},
      {{{"type", "config_get"}}, "command 'config_get' has no payload"},
      {cmd("ble_pair", {{"addr", "00:00:00:00:00:00"}, {"kind", "soil"}}),
       "command 'ble_pair' BLE address must contain six nonzero-target hex octets"},
      {cmd("ble_pair", {{"addr", "AA:BB:01:02:03:04:05"}, {"kind", "soil"}}),
       "command 'ble_pair' BLE address must contain six nonzero-target hex octets"},
      {cmd("ble_pair", {{"addr", "AA:BB:01:02:03"}, {"kind", "soil"}}),
       "command 'ble_pair' BLE address must contain six hex octets"},
      {cmd("ble_pair", {{"addr", "AA:BB:1:02:03:04"}, {"kind", "soil"}}),
       "command 'ble_pair' BLE address contains an invalid octet"},
      {cmd("ble_pair", {{"addr", "AA:BB:01:02:03:04"}, {"kind", "leaf"}}),
       "command 'ble_pair' payload field 'kind' has unsupported value 'leaf'"},
      {cmd("schedule_set", {{"ch", 1}, {"days_mask", 127}, {"start_hour", 6}, {"start_minute", 30},
                            {"duration_s", 600}, {"action", "on"}, {"level_value", nullptr}}),
       "command 'schedule_set' payload field 'level_value' is only valid for a level action"},
      {cmd("schedule_set", {{"ch", 1}, {"days_mask", 127}, {"start_hour", 6}, {"start_minute", 30},
                            {"duration_s", 600}, {"action", "level"}}),
       "command 'schedule_set' level action requires 'level_value'"},
      {cmd("schedule_set", {{"ch", 1}, {"days_mask", 0}}), "command 'schedule_set' payload field 'days_mask' must be in 1..=127"},
      {cmd("schedule_set", {{"ch", 1}, {"days_mask", 128}}), "command 'schedule_set' payload field 'days_mask' must be in 1..=127"},
      {cmd("lorawan_config_set", {{"uplink_interval_s", 1}, {"version", 0}}), "lorawan_config_set version must be non-zero"},
      {cmd("lorawan_config_set", {{"uplink_interval_s", 1}, {"version", 4294967296}}),
       "lorawan_config_set version exceeds four bytes"},
      {cmd("lorawan_config_set", {{"uplink_interval_s", 70000}, {"version", 1}}),
       "command 'lorawan_config_set' field 'uplink_interval_s' exceeds two bytes"},
      {cmd("lora_p2p_config_set", {{"version", 1}, {"spreading_factor", 6}, {"key", ""}}),
       "lora_p2p_config_set payload field 'spreading_factor' must be 7..=10"},
      {cmd("lora_p2p_config_set", {{"version", 1}, {"spreading_factor", 11}, {"key", ""}}),
       "lora_p2p_config_set payload field 'spreading_factor' must be 7..=10"},
      {cmd("lora_p2p_config_set", {{"version", 1}, {"spreading_factor", 7}, {"key", std::string(31, 'a')}}),
       "command 'lora_p2p_config_set' payload field 'key' must be 32 hex chars"},
      {cmd("radio_mode_set", {{"owner", "wifi"}, {"user_pinned", true}}),
       "radio_mode_set payload field 'owner' has unsupported value 'wifi'"},
      {cmd("radio_mode_set", {{"owner", "lorawan"}, {"user_pinned", 1}}),
       "radio_mode_set payload field 'user_pinned' must be boolean"},
      {cmd("schedule_sync_entry", {{"index", 1}}), "schedule_sync_entry payload is missing 'entry'"},
  };
  for (const auto& c : cases) EXPECT_EQ(one(c.command, "ble"), c.error) << c.command.dump();

  // This payload also lacks 'config', so the message shows that the serial is checked first.
  EXPECT_EQ(one(cmd("sensor_config_set", {{"sensor_serial", 5}}), "lora"),
            "command 'sensor_config_set' requires sensor_serial as a BLE address");
  EXPECT_EQ(one(cmd("sensor_config_set", {{"sensor_serial", "01:02:03:04:05:06"}}), "lora"),
            "command 'sensor_config_set' payload is missing 'config'");
  // The payload holds nothing but the type, so the type has to be judged before any other field is
  // asked for.
  EXPECT_EQ(one(cmd("modbus_test_read", {{"type", "u64"}}), "lora"), "Unknown Modbus data type: u64");
  // Called directly, encode_small_command has no parameter for a token, so a managed command can
  // only be refused here.
  EXPECT_EQ(encode_small_command(cmd("output_on", {{"ch", 1}})).error(),
            "managed command 'output_on' requires a non-zero 32-bit command token");
  // rfind with position 0 can match only at the start, so a result of 0 means the message begins
  // with this text. Whatever follows it is left unchecked.
  EXPECT_EQ(encode_small_command(cmd("config_set", json::object())).error().rfind(
                "command 'config_set' is a bulk transfer: its body is carried by the transfer grammar", 0),
            0u);
  EXPECT_EQ(encode_small_command(cmd("nothing", json::object())).error(), "'nothing' is not a Controller command");
}

// Builds only the inner entry, without the index that the full command adds. The default mask 0x7F
// sets all seven day bits.
json entry(const char* action, int hour, int minute, int duration, int days = 0x7F) {
  return {{"duration_s", duration}, {"action", action}, {"hour", hour}, {"minute", minute}, {"days_mask", days},
          {"ch", 1}, {"level", 0}};
}

// The defaults satisfy the duration rule, since 60 seconds is well under 30 * 60 = 1800, so a test
// can break one rule at a time. Note that duration and interval come before the day mask.
json pulse_interval(int hour, int minute, int end_hour, int end_minute, int duration = 60, int interval = 30,
                    int days = 0x7F) {
  json e = entry("pulse_interval", hour, minute, duration, days);
  e["interval_min"] = interval;
  e["end_hour"] = end_hour;
  e["end_minute"] = end_minute;
  return e;
}

TEST(ScheduleSyncEntry, PulseIntervalRulesAndTransportSplit) {
  // The entry encoder adds neither opcode nor index, so this is the bare 12-byte form: channel 01,
  // days 7f, 06:00, action 04, duration 3c00, level 00, interval 1e00, end 06:00. An end equal to
  // the start is accepted.
  EXPECT_EQ(hex(encode_schedule_sync_entry(pulse_interval(6, 0, 6, 0)).value()), "017f0600043c00001e000600");
  // The member named entry belongs to Case alone, so entry(...) in the rows below still calls the
  // helper.
  struct Case { json entry; const char* error; };
  // The rows sit just past the limits: 1801 seconds is one more than 30 minutes, and 1441 minutes
  // is one more than a day. A window from 22:00 to 06:00 is refused because it ends on the next
  // day.
  const Case cases[] = {
      {pulse_interval(22, 0, 6, 0), "schedule_sync_entry pulse_interval overnight windows are not supported"},
      {pulse_interval(6, 0, 7, 0, 0), "schedule_sync_entry pulse_interval duration must be > 0 and <= interval_min*60"},
      {pulse_interval(6, 0, 7, 0, 1801), "schedule_sync_entry pulse_interval duration must be > 0 and <= interval_min*60"},
      {pulse_interval(6, 0, 7, 0, 60, 1441), "schedule_sync_entry field 'interval_min' must be 1..=1440"},
      {pulse_interval(6, 0, 7, 0, 60, 30, 0), "schedule_sync_entry pulse_interval requires days_mask 1..=0x7F"},
      {entry("on", 24, 0, 1), "command 'schedule_sync_entry' field 'hour' must be 0..=23"},
      {entry("on", 1, 60, 1), "command 'schedule_sync_entry' field 'minute' must be 0..=59"},
      {entry("dim", 1, 1, 1), "schedule_sync_entry field 'action' has unsupported value 'dim'"},
  };
  for (const auto& c : cases) EXPECT_EQ(encode_schedule_sync_entry(c.entry).error(), c.error) << c.entry.dump();

  // Opcode, index and eight entry bytes make ten bytes, which lora still carries as one frame.
  json plain = cmd("schedule_sync_entry", {{"index", 0}, {"entry", entry("on", 1, 2, 3)}});
  EXPECT_EQ(encode(plain, "lora").size(), 1u);
  // The pulse fields add four bytes, so the same command grows to 14 and lora has to send it as a
  // transfer: BEGIN, two DATA frames and COMMIT.
  json pulsed = cmd("schedule_sync_entry", {{"index", 0}, {"entry", pulse_interval(6, 0, 7, 0)}});
  auto frames = encode(pulsed, "lora", std::nullopt, 9);
  // ASSERT stops the test here, because the lines below index into the vector.
  ASSERT_EQ(frames.size(), 4u);
  // BEGIN reads as 14, transfer id 09, opcode 11, version 0 in four bytes, and length 14 as 0e00.
  EXPECT_EQ(frames[0], "140911000000000e00");
  // Each DATA frame has a four-byte header and seven bytes of body, and 7 + 7 covers the 14. The
  // factor 2 is there because hex text uses two digits per byte.
  EXPECT_EQ(frames[1].size(), 2u * (4 + 7));
  EXPECT_EQ(frames[2].size(), 2u * (4 + 7));
  // COMMIT repeats the id and the length; the checksum behind them is not compared here.
  EXPECT_EQ(frames[3].substr(0, 8), "16090e00");
  // Sidewalk takes the same 14 bytes whole. With its leading 01 the frame is 15 bytes long, and
  // the opcode 11 moves to the second byte.
  auto sidewalk = encode(pulsed, "sidewalk");
  ASSERT_EQ(sidewalk.size(), 1u);
  EXPECT_EQ(sidewalk[0].size(), 2u * 15);
  EXPECT_EQ(sidewalk[0].substr(0, 4), "0111");
}

}  // namespace
}  // namespace halvora::protocol
