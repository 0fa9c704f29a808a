// Token-less small commands: each one frame with a byte layout of its own.
#include <algorithm>

#include <nlohmann/json.hpp>

#include "protocol/controller_downlink.hpp"
#include "base/text.hpp"
#include "protocol/payload_fields.hpp"
#include "protocol/try.hpp"

namespace halvora::protocol {

namespace {
using Bytes = std::vector<std::uint8_t>;

// Turns a JSON command into the bytes of one frame, opcode first, for the wire kinds that need no
// command token. encode_small_command finds the registry row, turns away kinds that belong to
// other encoders, and only then reads the payload. Kind 2 goes on to small_kind2, which picks the
// layout by command name; kinds 4 to 8 are built in place, with encode_schedule_sync_entry
// supplying the entry body of kind 6. Fields are validated before the frame is returned, so a
// caller gets a complete frame or an error. Multi-byte integers go out low byte first.
std::string q(std::string_view s) { return quote_value(s, '\''); }

// Low byte first: 0x1234 is written as 34 12. The cast drops the upper bits.
void put_u16(Bytes& b, std::uint16_t v) {
  b.push_back(std::uint8_t(v));
  b.push_back(std::uint8_t(v >> 8));
}
void put_u32(Bytes& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(std::uint8_t(v >> (8 * i)));
}

// Returns -1 for anything but a hex digit, so callers must test the result before using it in
// arithmetic.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Matches the exact text, case included: "abcd" is not found in kWordOrders. An empty result means
// the value is unsupported, and callers turn it into an error naming the field.
template <std::size_t N>
std::optional<std::uint8_t> lookup(const std::pair<std::string_view, std::uint8_t> (&table)[N], std::string_view text) {
  for (const auto& [t, c] : table)
    if (t == text) return c;
  return std::nullopt;
}

// Six hex octets separated by ':', not all zero, written in the order of the text.
Result<std::array<std::uint8_t, 6>> ble_address(std::string_view cmd, std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // Keeps empty parts, so a doubled or trailing ':' shows up as an octet of length 0 and is
  // refused below. Empty text gives one empty part.
  for (;;) {
    auto pos = text.find(':', start);
    parts.push_back(text.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start));
    if (pos == std::string_view::npos) break;
    start = pos + 1;
  }
  // Must come before the loop, which indexes parts 0 to 5. Too many parts are reported only after
  // the first six have been read.
  if (parts.size() < 6) return fail("command " + q(cmd) + " BLE address must contain six hex octets");
  std::array<std::uint8_t, 6> out{};
  for (std::size_t i = 0; i < 6; ++i) {
    auto part = parts[i];
    if (part.size() != 2 || hex_value(part[0]) < 0 || hex_value(part[1]) < 0)
      return fail("command " + q(cmd) + " BLE address contains an invalid octet");
    // First digit is the high half: "A4" gives 10 * 16 + 4 = 164.
    out[i] = std::uint8_t(hex_value(part[0]) * 16 + hex_value(part[1]));
  }
  bool any = std::any_of(out.begin(), out.end(), [](std::uint8_t b) { return b != 0; });
  // Seven or more parts end here, as does 00:00:00:00:00:00; one nonzero octet is enough to pass.
  if (parts.size() != 6 || !any)
    return fail("command " + q(cmd) + " BLE address must contain six nonzero-target hex octets");
  return out;
}

// The maximum is inclusive, so callers pass 23 for hours and 59 for minutes.
Result<std::uint8_t> hour_or_minute(const Json& p, std::string_view cmd, std::string_view key, std::uint8_t max) {
  TRY(v, payload_u8(p, cmd, key));
  if (v > max)
    return fail("command " + q(cmd) + " field " + q(key) + " must be 0..=" + std::to_string(max));
  return v;
}

// The codes are wire values. Code 4, pulse_interval, makes encode_schedule_sync_entry append four
// more bytes; kScheduleActions leaves it out, so schedule_set refuses that action.
constexpr std::pair<std::string_view, std::uint8_t> kActions[] = {
    {"on", 0}, {"off", 1}, {"pulse", 2}, {"level", 3}, {"pulse_interval", 4}};
constexpr std::pair<std::string_view, std::uint8_t> kScheduleActions[] = {
    {"on", 0}, {"off", 1}, {"pulse", 2}, {"level", 3}};
constexpr std::pair<std::string_view, std::uint8_t> kPairKinds[] = {{"unknown", 0}, {"soil", 1}, {"canopy", 2}};
// The codes are not consecutive: lora_p2p is 4, so a code cannot be derived from the position in
// the table.
constexpr std::pair<std::string_view, std::uint8_t> kOwners[] = {{"sidewalk", 0}, {"lorawan", 1}, {"lora_p2p", 4}};
constexpr std::pair<std::string_view, std::uint8_t> kGrowMedia[] = {
    {"rockwool", 0}, {"coco", 1}, {"soil", 2}, {"peat", 3}, {"perlite", 4}, {"custom", 5}};
constexpr std::pair<std::string_view, std::uint8_t> kModbusTypes[] = {
    {"u16", 0}, {"i16", 1}, {"u32", 2}, {"i32", 3}, {"float", 4}};
constexpr std::pair<std::string_view, std::uint8_t> kWordOrders[] = {
    {"ABCD", 0}, {"CDAB", 1}, {"BADC", 2}, {"DCBA", 3}};

// Each branch checks its own fields and returns. The optional parts of a layout are decided by the
// command name, so a reader of the frame needs the opcode to know its length.
Result<Bytes> small_kind2(std::string_view cmd, std::uint8_t opcode, const Json& p) {
  Bytes f{opcode};
  if (cmd == "config_get" || cmd == "ble_paired_list") return f;
  if (cmd == "factory_reset") {
    TRY(confirm, payload_bool(p, "confirm", "factory_reset payload field 'confirm' must be boolean"));
    // A boolean is not enough; false is refused, so a reset frame exists only with an explicit
    // true and always ends in 0x01.
    if (!confirm) return fail("factory_reset payload field 'confirm' must be true");
    f.push_back(0x01);
    return f;
  }
  if (cmd == "ble_scan_start") {
    TRY(d, payload_u16(p, cmd, "duration_s"));
    // A duration of 300 s is 0x012C, so the frame is 07 2C 01.
    put_u16(f, d);
    return f;
  }
  if (cmd == "ble_pair" || cmd == "ble_unpair") {
    TRY(text, payload_text(p, cmd, "addr"));
    TRY(addr, ble_address(cmd, text));
    f.insert(f.end(), addr.begin(), addr.end());
    // Only pairing carries a kind byte: ble_pair is 1 + 6 + 1 = 8 bytes, ble_unpair is 7.
    if (cmd == "ble_pair") {
      TRY(kind_text, payload_text(p, cmd, "kind"));
      auto kind = lookup(kPairKinds, kind_text);
      if (!kind) return fail("command " + q(cmd) + " payload field 'kind' has unsupported value " + q(kind_text));
      f.push_back(*kind);
    }
    return f;
  }
  if (cmd == "lorawan_config_set") {
    TRY(interval, payload_u16(p, cmd, "uplink_interval_s"));
    TRY(version, payload_uint(p, cmd, "version"));
    // The value is read wider than its field, so this bound must hold before the cast to 32 bits
    // below, which would otherwise cut off the high bits silently. The frame is 1 + 2 + 4 = 7
    // bytes, the registry cap.
    if (version > 0xFFFFFFFFull) return fail("lorawan_config_set version exceeds four bytes");
    if (version == 0) return fail("lorawan_config_set version must be non-zero");
    put_u16(f, interval);
    put_u32(f, std::uint32_t(version));
    return f;
  }
  if (cmd == "schedule_set") {
    TRY(ch, payload_u8(p, cmd, "ch"));
    TRY(days, payload_u8(p, cmd, "days_mask"));
    // Seven bits, at least one of them set; 127 selects all seven.
    if (days < 1 || days > 127) return fail("command " + q(cmd) + " payload field 'days_mask' must be in 1..=127");
    TRY(hour, payload_u8(p, cmd, "start_hour"));
    if (hour > 23) return fail("command " + q(cmd) + " payload field 'start_hour' must be in 0..=23");
    TRY(minute, payload_u8(p, cmd, "start_minute"));
    if (minute > 59) return fail("command " + q(cmd) + " payload field 'start_minute' must be in 0..=59");
    TRY(duration, payload_u16(p, cmd, "duration_s"));
    TRY(action, payload_text(p, cmd, "action"));
    std::uint8_t level = 0;
    // level_value must be present for "level" and absent for the other actions, whose level byte
    // stays 0. This runs before the action lookup, so an unknown action with a level_value is
    // reported as a misplaced level_value.
    if (action == "level") {
      if (!has_key(p, "level_value")) return fail("command " + q(cmd) + " level action requires 'level_value'");
      TRY(lv, payload_u8(p, cmd, "level_value"));
      level = lv;
    } else if (has_key(p, "level_value")) {
      return fail("command " + q(cmd) + " payload field 'level_value' is only valid for a level action");
    }
    auto code = lookup(kScheduleActions, action);
    if (!code) return fail("command " + q(cmd) + " payload field 'action' has unsupported value " + q(action));
    // The ch value is written twice. With ch 2, days 127, 06:30, level 50 and 600 s the frame is
    // 0C 02 02 7F 06 1E 03 58 02 32.
    f.insert(f.end(), {ch, ch, days, hour, minute, *code});
    put_u16(f, duration);
    f.push_back(level);
    return f;
  }
  if (cmd == "schedule_clear") {
    TRY(ch, payload_u8(p, cmd, "ch"));
    f.push_back(ch);
    return f;
  }
  if (cmd == "radio_mode_set") {
    TRY(owner_text, payload_text(p, cmd, "owner"));
    auto owner = lookup(kOwners, owner_text);
    if (!owner) return fail("radio_mode_set payload field 'owner' has unsupported value " + q(owner_text));
    TRY(pinned, payload_bool(p, "user_pinned", "radio_mode_set payload field 'user_pinned' must be boolean"));
    f.push_back(*owner);
    f.push_back(pinned ? 1 : 0);
    return f;
  }
  if (cmd == "lora_p2p_config_set") {
    TRY(version, payload_u16(p, cmd, "version"));
    if (version == 0) return fail("lora_p2p_config_set version must be non-zero");
    TRY(sf, payload_u8(p, cmd, "spreading_factor"));
    if (sf < 7 || sf > 10) return fail("lora_p2p_config_set payload field 'spreading_factor' must be 7..=10");
    TRY(key_text, payload_text(p, cmd, "key"));
    std::string_view key = trim_white_space(key_text);
    // The length test comes first and fixes the size for the pairwise loop below. Checking every
    // digit here matters too, since hex_value would feed -1 into the key bytes.
    bool hex = key.size() == 32 && std::all_of(key.begin(), key.end(), [](char c) { return hex_value(c) >= 0; });
    if (!hex) return fail("command " + q(cmd) + " payload field 'key' must be 32 hex chars");
    put_u16(f, version);
    f.push_back(sf);
    // Two digits make one byte, so 32 digits give 16 bytes and the frame is 1 + 2 + 1 + 16 = 20,
    // the registry cap.
    for (std::size_t i = 0; i < 32; i += 2) f.push_back(std::uint8_t(hex_value(key[i]) * 16 + hex_value(key[i + 1])));
    return f;
  }
  // Reached by a kind 2 command with no branch above, so a new kind 2 row in the registry needs a
  // branch here as well.
  return fail("managed command " + q(cmd) + " requires a non-zero 32-bit command token");
}

}  // namespace

// Returns the entry without opcode or index; encode_small_command puts those in front. The body is
// 8 bytes, or 12 for pulse_interval, which makes the longest frame 14 bytes, the registry cap.
// level is required for every action.
Result<Bytes> encode_schedule_sync_entry(const Json& e) {
  constexpr std::string_view cmd = "schedule_sync_entry";
  TRY(duration, payload_u16(e, cmd, "duration_s"));
  TRY(action_text, payload_text(e, cmd, "action"));
  auto action = lookup(kActions, action_text);
  if (!action) return fail("schedule_sync_entry field 'action' has unsupported value " + q(action_text));
  TRY(hour, hour_or_minute(e, cmd, "hour", 23));
  TRY(minute, hour_or_minute(e, cmd, "minute", 59));
  TRY(days, payload_u8(e, cmd, "days_mask"));
  TRY(ch, payload_u8(e, cmd, "ch"));
  TRY(level, payload_u8(e, cmd, "level"));
  Bytes out{ch, days, hour, minute, *action};
  put_u16(out, duration);
  out.push_back(level);
  // The repeat fields are read, checked and written only for pulse_interval. For other actions
  // they are ignored when present.
  if (*action == 4) {
    TRY(interval, payload_u16(e, cmd, "interval_min"));
    TRY(end_hour, hour_or_minute(e, cmd, "end_hour", 23));
    TRY(end_minute, hour_or_minute(e, cmd, "end_minute", 59));
    if (days < 1 || days > 0x7F) return fail("schedule_sync_entry pulse_interval requires days_mask 1..=0x7F");
    if (interval < 1 || interval > 1440) return fail("schedule_sync_entry field 'interval_min' must be 1..=1440");
    // A pulse may last as long as its interval but no longer: with interval_min 10, 600 s passes
    // and 601 s is refused.
    if (duration == 0 || std::uint32_t(duration) > std::uint32_t(interval) * 60)
      return fail("schedule_sync_entry pulse_interval duration must be > 0 and <= interval_min*60");
    // Compares minutes since midnight. 22:00 to 06:00 is 1320 against 360 and is refused; an equal
    // start and end passes.
    if (end_hour * 60 + end_minute < hour * 60 + minute)
      return fail("schedule_sync_entry pulse_interval overnight windows are not supported");
    put_u16(out, interval);
    out.push_back(end_hour);
    out.push_back(end_minute);
  }
  return out;
}

Result<Bytes> encode_small_command(const Json& command) {
  // The order matters: contains must succeed before the const operator[] is used, because that
  // operator does not tolerate a missing key.
  if (!command.is_object() || !command.contains("type") || !command["type"].is_string())
    return fail("command has no 'type'");
  const std::string cmd = command["type"].get<std::string>();
  const CommandSpec* row = find_command_spec(cmd);
  if (!row) return fail(q(cmd) + " is not a Controller command");
  // Sorts out the kinds before the payload is touched, so a command meant for another encoder gets
  // that message rather than a complaint about a field. A kind added to the pass list also needs a
  // case in the second switch, whose default builds a Modbus test read.
  switch (row->wire_kind) {
    case 2: case 4: case 5: case 6: case 7: case 8: break;
    case wire_kind::kTypedBody:
      return fail("command " + q(cmd) +
                  " is a bulk transfer: its body is carried by the transfer grammar (BEGIN/DATA/COMMIT), not by a "
                  "single frame. Fragment it with the sender's config-transfer encoder and send the frames; this "
                  "function encodes ONE frame.");
    case wire_kind::kNoEncoding:
      return fail("command " + q(cmd) + " is decoded by firmware but built by the BLE small-frame encoder, not by this one");
    default:
      return fail("managed command " + q(cmd) + " requires a non-zero 32-bit command token");
  }
  TRY(payload, command_payload(command, cmd));
  const Json& p = *payload;
  Bytes f{row->opcode};
  switch (row->wire_kind) {
    case 2:
      return small_kind2(cmd, row->opcode, p);
    case 4: {
      const Json* serial = p.is_object() && p.contains("sensor_serial") ? &p["sensor_serial"] : nullptr;
      if (!serial || !serial->is_string()) return fail("command " + q(cmd) + " requires sensor_serial as a BLE address");
      TRY(addr, ble_address(cmd, serial->get<std::string>()));
      const Json* config = p.is_object() && p.contains("config") ? &p["config"] : nullptr;
      if (!config || !config->is_object()) return fail("command " + q(cmd) + " payload is missing 'config'");
      TRY(interval, payload_u8(*config, cmd, "reporting_interval_min"));
      if (interval < 1 || interval > 240) return fail("command " + q(cmd) + " reporting interval must be in 1..=240");
      TRY(medium_text, payload_text(*config, cmd, "grow_medium"));
      auto medium = lookup(kGrowMedia, medium_text);
      if (!medium) return fail("command " + q(cmd) + " has unsupported grow medium " + q(medium_text));
      TRY(profile, payload_u8(*config, cmd, "calibration_profile"));
      f.insert(f.end(), addr.begin(), addr.end());
      // The wire order differs from the reading order. Coco, 15 minutes and profile 2 become 01 0F
      // 02 after the address, for 10 bytes in all.
      f.insert(f.end(), {*medium, interval, profile});
      return f;
    }
    case 5: {
      TRY(version, payload_u16(p, cmd, "version"));
      TRY(count, payload_u8(p, cmd, "count"));
      // Version 0x0102 with count 3 gives 10 02 01 03.
      put_u16(f, version);
      f.push_back(count);
      return f;
    }
    case 6: {
      if (!p.is_object() || !p.contains("entry")) return fail("schedule_sync_entry payload is missing 'entry'");
      TRY(index, payload_u8(p, cmd, "index"));
      TRY(entry, encode_schedule_sync_entry(p["entry"]));
      f.push_back(index);
      f.insert(f.end(), entry.begin(), entry.end());
      return f;
    }
    case 7: {
      TRY(version, payload_u16(p, cmd, "version"));
      // The checksum is taken from the payload and passed on; nothing here computes or compares
      // it.
      TRY(crc, payload_u16(p, cmd, "crc16"));
      put_u16(f, version);
      put_u16(f, crc);
      return f;
    }
    default: {  // 8: Modbus test read
      TRY(type_text, payload_text(p, cmd, "type"));
      auto type = lookup(kModbusTypes, type_text);
      if (!type) return fail("Unknown Modbus data type: " + quote_value(type_text, kBareValue));
      TRY(order_text, payload_text(p, cmd, "word_order"));
      auto order = lookup(kWordOrders, order_text);
      if (!order) return fail("Unknown Modbus word order: " + quote_value(order_text, kBareValue));
      TRY(addr, payload_u16(p, cmd, "addr"));
      TRY(slave, payload_u8(p, cmd, "slave_address"));
      TRY(fc, payload_u8(p, cmd, "fc"));
      TRY(request_id, payload_u8(p, cmd, "request_id"));
      f.push_back(slave);
      put_u16(f, addr);
      // Type and word order share one byte, type in the low half: float (4) with CDAB (1) is 4 + 1
      // * 16 = 0x14. Slave 1, addr 100, fc 3 and request 7 then give 27 01 64 00 03 14 07 00.
      f.insert(f.end(), {fc, std::uint8_t(*type + *order * 16), request_id, 0});
      return f;
    }
  }
}

}  // namespace halvora::protocol
