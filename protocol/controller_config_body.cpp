// Builders of the typed configuration bodies from the commands' JSON payloads.
#include "protocol/controller_config_body.hpp"

#include <cmath>
#include <cstring>
#include <limits>

#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "proto/controller_modbus_config.hpp"
#include "proto/controller_output_bind.hpp"
#include "protocol/payload_fields.hpp"
#include "protocol/try.hpp"

namespace halvora::protocol {

namespace {

std::string q(std::string_view s) { return quote_value(s, '\''); }

void put_u16(Body& b, std::uint16_t v) {
  b.push_back(std::uint8_t(v));
  b.push_back(std::uint8_t(v >> 8));
}
void put_u32(Body& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(std::uint8_t(v >> (8 * i)));
}
// Callers have checked the length (at most 255 bytes).
void put_short_text(Body& b, std::string_view s) {
  // The count is one byte, so a longer text would have its size cut while its bytes were still
  // appended, and the fields after it would be misread. "ab" becomes 2, 'a', 'b'.
  b.push_back(std::uint8_t(s.size()));
  b.insert(b.end(), s.begin(), s.end());
}

template <std::size_t N>
std::optional<std::uint8_t> lookup(const std::pair<std::string_view, std::uint8_t> (&table)[N], std::string_view text) {
  for (const auto& [t, c] : table)
    if (t == text) return c;
  return std::nullopt;
}

// Gives a null pointer when v is not an object or lacks the key. A key holding JSON null still
// gives a valid pointer, so callers that treat null as absent test is_null() themselves. The
// pointer leads into v and must not outlive it.
const Json* find(const Json& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

Result<const Json*> required_object(const Json& v, std::string_view name, std::string_view key,
                                    std::string_view what) {
  TRY(field, ctx_required(v, name, key));
  CHECK(ctx_object(*field, what));
  return field;
}

// ---- config_set

constexpr std::pair<std::string_view, std::uint8_t> kDeviceTypes[] = {
    {"unconfigured", 0}, {"dc_pulse_valve", 1}, {"solenoid_valve", 2}, {"relay", 3},
    {"pump", 4},         {"fan", 5},            {"light", 6}};
// Codes start at 1, since encode_config_set_body sends 0 for channels that are not valves.
constexpr std::pair<std::string_view, std::uint8_t> kValveTypes[] = {
    {"solenoid_24vac", 1}, {"dc_continuous", 2}, {"dc_pulse", 3}, {"motorized_ball", 4}};
constexpr std::pair<std::string_view, std::uint8_t> kAccessoryTypes[] = {
    {"", 0}, {"dc_latching", 1}, {"ac_solenoid", 2}, {"rs485", 3}};
constexpr std::pair<std::string_view, std::uint8_t> kRs485Profiles[] = {
    {"modbus_0_10v_dimmer", 0}, {"modbus_vfd_speed", 1}, {"modbus_generic_holding", 2},
    {"analog_0_10v_dimmer", 3}, {"analog_0_10v_speed", 4}};
constexpr std::pair<std::string_view, std::uint8_t> kLoadKinds[] = {
    {"large_pump", 0},  {"light", 1},        {"exhaust_fan", 2},    {"circulation_fan", 3}, {"vent_opener", 4},
    {"heater", 5},      {"humidifier", 6},   {"dehumidifier", 7},   {"co2_solenoid", 8},    {"dosing_pump", 9},
    {"misting_system", 10}, {"shade_curtain_motor", 11}, {"other", 12}};
// The codes are flag bits, not a sequence: turn_off is 1 and turn_on is 1 + 4. They leave 2, 8 and
// 16 for the other flags in encode_config_set_body.
constexpr std::pair<std::string_view, std::uint8_t> kLeakResponses[] = {{"none", 0}, {"turn_off", 1}, {"turn_on", 5}};

// Absent gives none; a string gives its text; anything else (null included) is refused.
Result<std::optional<std::string>> optional_config_text(const Json& v, std::string_view key) {
  const Json* f = find(v, key);
  if (!f) return std::optional<std::string>();
  if (!f->is_string()) return fail("config_set field " + q(key) + " must be a string");
  return std::optional<std::string>(f->get<std::string>());
}

}  // namespace

// Checks the whole payload first and builds the body last. Several fields depend on another one
// and are refused both when missing where needed and when given where they have no meaning. The
// order of the checks decides which refusal is reported when more than one applies. The body is 21
// bytes plus the label: nine single bytes, three 16-bit level values, the stroke, the label's
// length and text, and edited_at.
Result<Body> encode_config_set_body(const Json& p) {
  constexpr std::string_view name = "config_set";
  TRY(caps_ptr, required_object(p, name, "capabilities", "config_set capabilities"));
  const Json& caps = *caps_ptr;
  TRY(can_level, ctx_bool(caps, name, "can_level"));
  std::uint16_t lmin = 0, lmax = 0, lstep = 0;
  const Json* range = find(caps, "level_range");
  if (can_level) {
    if (!range) return fail("config_set capability 'level_range' is required when can_level is true");
    CHECK(ctx_object(*range, "config_set capability level_range"));
    TRY(a, ctx_u16(*range, name, "min"));
    TRY(b, ctx_u16(*range, name, "max"));
    TRY(c, ctx_u16(*range, name, "step"));
    lmin = a, lmax = b, lstep = c;
  } else if (range) {
    return fail("config_set capability 'level_range' is only valid when can_level is true");
  }

  TRY(device_type, ctx_text(p, name, "device_type"));
  // These two flags drive the rules below. An unknown device_type counts as neither and is refused
  // later, at the kDeviceTypes lookup, unless another rule stops it first.
  const bool valve = device_type == "dc_pulse_valve" || device_type == "solenoid_valve";
  const bool relay = device_type == "relay";

  TRY(valve_type, optional_config_text(p, "valve_type"));
  std::uint8_t valve_code = 0;
  if (valve) {
    if (!valve_type || valve_type->empty()) return fail("config_set field 'valve_type' is required for valve channels");
    auto code = lookup(kValveTypes, *valve_type);
    if (!code) return fail("config_set field 'valve_type' has unsupported value " + q(*valve_type));
    valve_code = *code;
  } else if (valve_type) {
    return fail("config_set field 'valve_type' is only valid for valve channels");
  }

  TRY(load_kind, optional_config_text(p, "load_kind"));
  if (relay && !load_kind) return fail("config_set field 'load_kind' is required for relay channels");
  if (!relay && load_kind) return fail("config_set field 'load_kind' is only valid for relay channels");

  std::uint8_t leak = 0;
  if (const Json* lr = find(p, "leak_response")) {
    if (!lr->is_string()) return fail("config_set field 'leak_response' must be 'none', 'turn_off', or 'turn_on'");
    auto code = lookup(kLeakResponses, lr->get<std::string>());
    if (!code) return fail("config_set field 'leak_response' has unsupported value " + q(lr->get<std::string>()));
    leak = *code;
  } else if (valve) {
    return fail("config_set field 'leak_response' is required for valve channels");
  }
  // The bits do not overlap, so adding works: leak uses 1 and 4, and 2 says that a load_kind was
  // given. A relay with turn_on gives 5 + 2 = 7.
  std::uint8_t flags = std::uint8_t(leak + (load_kind ? 2 : 0));

  if (const Json* v = find(p, "close_on_comms_loss"); v && !v->is_null()) {
    if (!v->is_boolean()) return fail("config_set field 'close_on_comms_loss' must be a boolean");
    if (v->get<bool>()) flags |= 16;
  }
  // Unlike close_on_comms_loss, an explicit null is refused here, since it is not a boolean.
  if (const Json* v = find(p, "dc_continuous_ack")) {
    if (!v->is_boolean()) return fail("config_set field 'dc_continuous_ack' must be a boolean");
    if (v->get<bool>()) flags |= 8;
  }

  TRY(can_onoff, ctx_bool(caps, name, "can_onoff"));
  TRY(can_pulse, ctx_bool(caps, name, "can_pulse"));
  // Capability bits: 1 is on/off, 2 pulse and 4 level; 8 for RS-485 and 16 for rpm are added
  // further down. An on/off channel with levels in rpm over RS-485 ends as 1 + 4 + 8 + 16 = 29.
  std::uint8_t cap_byte = std::uint8_t((can_onoff ? 1 : 0) + (can_pulse ? 2 : 0) + (can_level ? 4 : 0));

  TRY(transport, ctx_text(caps, name, "transport"));
  TRY(accessory, ctx_text(p, name, "accessory_type"));
  auto accessory_code = lookup(kAccessoryTypes, accessory);
  if (!accessory_code) return fail("config_set field 'accessory_type' has unsupported value " + q(accessory));

  // These are the values a direct channel sends. The profile cannot default to 0, which is the
  // code of modbus_0_10v_dimmer, so 255 marks a channel without a profile.
  std::uint8_t rs485_address = 0, rs485_profile = 255;
  if (transport == "rs485") {
    if (accessory != "rs485") return fail("config_set transport 'rs485' requires accessory_type 'rs485'");
    TRY(addr, ctx_u8(p, name, "rs485_address"));
    TRY(profile_text, ctx_text(p, name, "rs485_profile"));
    auto profile = lookup(kRs485Profiles, profile_text);
    if (!profile) return fail("config_set field 'rs485_profile' has unsupported value " + q(profile_text));
    rs485_address = addr;
    rs485_profile = *profile;
    cap_byte |= 8;
  } else if (transport == "direct") {
    if (has_key(p, "rs485_address") || has_key(p, "rs485_profile"))
      return fail("config_set RS-485 fields are only valid when transport is 'rs485'");
    if (accessory == "rs485") return fail("config_set accessory_type 'rs485' requires transport 'rs485'");
  } else {
    return fail("config_set capability transport has unsupported value " + q(transport));
  }

  TRY(level_unit, optional_config_text(caps, "level_unit"));
  if (can_level) {
    if (!level_unit) return fail("config_set capability 'level_unit' is required when can_level is true");
    if (*level_unit != "pct" && *level_unit != "rpm")
      return fail("config_set capability level_unit has unsupported value " + q(*level_unit));
    if (*level_unit == "rpm") cap_byte |= 16;
  } else if (level_unit) {
    return fail("config_set capability 'level_unit' is only valid when can_level is true");
  }

  TRY(label, ctx_text_max(p, name, "label", 255));

  std::uint8_t stroke = 0;
  if (const Json* s = find(p, "stroke_ms"); s && !s->is_null()) {
    // Refused for other device types even when the value is 0.
    if (device_type != "dc_pulse_valve") return fail("config_set field 'stroke_ms' is only valid for dc_pulse_valve channels");
    TRY(ms, ctx_uint(p, name, "stroke_ms"));
    if (ms != 0) {
      if (ms < 50 || ms > 1000) return fail("config_set field 'stroke_ms' is " + std::to_string(ms) + ", outside 50-1000");
      // Sent in steps of 10 ms, rounded to the nearest with halves going up: 254 gives 25 and 255
      // gives 26. The range check keeps the result between 5 and 100, which fits the byte. A value
      // of 0 skips this and is sent as 0, like an absent field.
      stroke = std::uint8_t((ms + 5) / 10);
    }
  }

  std::uint32_t edited_at = 0;
  if (const Json* e = find(p, "edited_at"); e && !e->is_null()) {
    TRY(v, ctx_u32(p, name, "edited_at"));
    edited_at = v;
  }
  TRY(ch, ctx_u8(p, name, "ch"));
  auto device_code = lookup(kDeviceTypes, device_type);
  if (!device_code) return fail("config_set field 'device_type' has unsupported value " + q(device_type));
  std::uint8_t load_code = 0;
  // large_pump has code 0 too, the value sent when there is no load_kind; bit 2 in flags tells the
  // two apart.
  if (load_kind) {
    auto code = lookup(kLoadKinds, *load_kind);
    if (!code) return fail("config_set field 'load_kind' has unsupported value " + q(*load_kind));
    load_code = *code;
  }

  // The order here is the wire layout. These nine bytes sit at fixed offsets ahead of the
  // variable-length label, and adding or removing one shifts everything after it.
  Body b{ch, *device_code, valve_code, *accessory_code, rs485_address, rs485_profile, flags, load_code, cap_byte};
  put_u16(b, lmin);
  put_u16(b, lmax);
  put_u16(b, lstep);
  b.push_back(stroke);
  put_short_text(b, label);
  put_u32(b, edited_at);
  return b;
}

// ---- sensor_links_set

Result<Body> encode_sensor_links_body(const Json& v) {
  // Builds a 9-byte head (version, updated_at, count) and 21 bytes per link, in the order of the
  // JSON array. The full 16 links make 9 + 16 * 21 = 345 bytes.
  constexpr std::string_view name = "sensor_links_set";
  TRY(links, ctx_array(v, name, "links"));
  if (links->size() > 16)
    return fail("sensor_links_set has " + std::to_string(links->size()) + " links, above the firmware limit 16");
  TRY(version, ctx_u32(v, name, "version"));
  TRY(updated_at, ctx_epoch_seconds(v, name, "updated_at"));
  TRY(count, count_byte(links->size(), name, "links"));
  Body b;
  put_u32(b, version);
  put_u32(b, updated_at);
  b.push_back(count);
  for (const auto& link : *links) {
    CHECK(ctx_object(link, "sensor link"));
    TRY(zone, ctx_text_max(link, name, "zone_id", 16));
    TRY(serial_text, ctx_text(link, name, "sensor_device_id"));
    std::uint32_t serial = 0;
    // Parsed by hand to accept exactly eight hex digits in either case, with no sign, blank or
    // "0x". serial is meaningful just when ok holds: for longer texts it may wrap, but those are
    // refused after the loop. "0000002A" gives 42.
    bool ok = serial_text.size() == 8;
    for (char c : serial_text) {
      int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
      if (d < 0) ok = false;
      else serial = serial * 16 + std::uint32_t(d);
    }
    if (!ok || serial == 0)
      return fail("sensor_links_set field 'sensor_device_id' (" + quote_value(serial_text) +
                  ") is not a printed sensor serial: use the 8 hex digits on the label");
    TRY(ch, ctx_u8(link, name, "ch"));
    // A fixed 16-byte field, zero-filled after the text. The limit given for zone_id must not
    // exceed this array, as std::copy does not check the room. A text of 16 bytes fills it with no
    // closing zero.
    std::uint8_t zone_field[16] = {};
    std::copy(zone.begin(), zone.end(), zone_field);
    b.insert(b.end(), zone_field, zone_field + 16);
    b.push_back(ch);
    put_u32(b, serial);
  }
  return b;
}

// ---- bacnet_config_set

Result<Body> encode_bacnet_config_body(const Json& v) {
  // Writes while it checks, unlike encode_config_set_body, and drops the partial b when a check
  // fails. The layout is version, updated_at, device instance, a transport byte, the fields of
  // that transport, enabled, the point count and the points.
  constexpr std::string_view name = "bacnet config";
  TRY(version, ctx_u32(v, name, "version"));
  TRY(updated_at, ctx_epoch_seconds(v, name, "updated_at"));
  TRY(instance, ctx_uint_max(v, name, "device_instance", 4194303));
  TRY(transport, ctx_text(v, name, "transport"));
  Body b;
  put_u32(b, version);
  put_u32(b, updated_at);
  put_u32(b, std::uint32_t(instance));
  if (transport == "bacnet-ip") {
    for (std::string_view key : {"mstp_mac", "mstp_baud", "mstp_max_master"})
      if (has_key(v, key)) return fail("bacnet config field " + q(key) + " is only valid for transport 'mstp'");
    b.push_back(0);
    TRY(port, ctx_uint(v, name, "udp_port"));
    if (port < 1 || port > 65535)
      return fail("bacnet config field 'udp_port' is " + std::to_string(port) + ", outside 1-65535");
    TRY(bbmd, ctx_bool(v, name, "bbmd_enabled"));
    std::string address;
    const Json* a = find(v, "bbmd_address");
    if (bbmd) {
      std::string_view trimmed;
      // An address that is not text leaves trimmed empty and so gets the same refusal as a missing
      // or blank one. trimmed is a view, hence the copy into address.
      if (a && a->is_string()) trimmed = trim_white_space(a->get_ref<const std::string&>());
      if (trimmed.empty()) return fail("bacnet config field 'bbmd_address' is required when bbmd_enabled is true");
      address = std::string(trimmed);
    } else if (a) {
      return fail("bacnet config field 'bbmd_address' is only valid when bbmd_enabled is true");
    }
    // With bbmd_enabled false, address is empty and goes out as a single length byte of 0, so the
    // field keeps its place in the layout.
    CHECK(check_text_length(address, name, "bbmd_address", 255));
    put_u16(b, std::uint16_t(port));
    b.push_back(bbmd ? 1 : 0);
    put_short_text(b, address);
  } else if (transport == "mstp") {
    for (std::string_view key : {"udp_port", "bbmd_enabled", "bbmd_address"})
      if (has_key(v, key)) return fail("bacnet config field " + q(key) + " is only valid for transport 'bacnet-ip'");
    b.push_back(1);
    TRY(mac, ctx_uint_max(v, name, "mstp_mac", 127));
    TRY(baud, ctx_uint(v, name, "mstp_baud"));
    std::uint8_t baud_code;
    // The four accepted rates go out as a code from 0 to 3; other rates return before baud_code is
    // read.
    switch (baud) {
      case 9600: baud_code = 0; break;
      case 19200: baud_code = 1; break;
      case 38400: baud_code = 2; break;
      case 76800: baud_code = 3; break;
      default: return fail("bacnet config field 'mstp_baud' has unsupported value " + std::to_string(baud));
    }
    TRY(max_master, ctx_uint_max(v, name, "mstp_max_master", 127));
    b.insert(b.end(), {std::uint8_t(mac), baud_code, std::uint8_t(max_master)});
  } else {
    return fail("bacnet config transport " + q(transport) + " is not supported (bacnet-ip, mstp)");
  }
  TRY(enabled, ctx_bool(v, name, "enabled"));
  b.push_back(enabled ? 1 : 0);
  TRY(points, ctx_array(v, name, "points"));
  if (points->size() > 32)
    return fail("bacnet config has " + std::to_string(points->size()) + " points and the controller holds 32");
  b.push_back(std::uint8_t(points->size()));
  // The codes are BACnet's own object type numbers, which is why BO is 4 and not 3: 3 is binary
  // input, which has no entry here.
  constexpr std::pair<std::string_view, std::uint8_t> kObjectTypes[] = {{"AI", 0}, {"AO", 1}, {"AV", 2}, {"BO", 4}};
  constexpr std::string_view pname = "bacnet point";
  for (const auto& pt : *points) {
    CHECK(ctx_object(pt, pname));
    TRY(key, ctx_text_max(pt, pname, "key", 255));
    TRY(type_text, ctx_text(pt, pname, "object_type"));
    auto type = lookup(kObjectTypes, type_text);
    if (!type) return fail("bacnet point object type " + q(type_text) + " has no wire code (AI, AO, AV, BO)");
    TRY(pinstance, ctx_uint_max(pt, pname, "instance", 4194303));
    TRY(writable, ctx_bool(pt, pname, "writable"));
    TRY(penabled, ctx_bool(pt, pname, "enabled"));
    TRY(object_name, ctx_text_max(pt, pname, "object_name", 255));
    put_short_text(b, key);
    b.push_back(*type);
    put_u32(b, std::uint32_t(pinstance));
    b.push_back(writable ? 1 : 0);
    b.push_back(penabled ? 1 : 0);
    put_short_text(b, object_name);
  }
  return b;
}

// ---- modbus_write

namespace {

// Single-precision rounding of a finite double without an out-of-range conversion.
std::optional<float> to_f32(double d) {
  constexpr double kHalfway = 340282356779733661637539395458142568448.0;  // 2^128 - 2^103
  // From here up, rounding to the nearest float would give infinity, so the value is refused;
  // 3.5e38 is one such.
  if (std::fabs(d) >= kHalfway) return std::nullopt;
  // Between the largest float and the halfway point, rounding to nearest gives the largest float,
  // so 3.4028235e38 is clamped to it. Casting a double outside float's range directly would be
  // undefined.
  if (std::fabs(d) > std::numeric_limits<float>::max())
    return d > 0 ? std::numeric_limits<float>::max() : -std::numeric_limits<float>::max();
  return float(d);
}

// Turns a resolved value into the 32 bits that are sent, according to its data_type. Integer types
// must be whole and in range and are not rounded to fit, while float32 takes the nearest float.
Result<std::uint32_t> resolved_raw_bits(const Json& r) {
  constexpr std::string_view name = "modbus_write resolved payload";
  TRY(type, ctx_text(r, name, "data_type"));
  TRY(value, ctx_number(r, name, "raw_value"));
  // Also catches NaN, which would slip past the comparisons in to_f32().
  if (!std::isfinite(value)) return fail("modbus_write resolved raw_value must be finite");
  const bool whole = value == std::floor(value);
  if (type == "bit" || type == "u16" || type == "u32" || type == "enum") {
    if (!whole || value < 0 || value > 4294967295.0)
      return fail("modbus_write resolved " + type + " raw_value is not a uint32");
    // A u16 register cannot hold more than 16 bits: refuse rather than let the controller truncate.
    if (type == "u16" && value > 65535.0) return fail("modbus_write resolved u16 raw_value is out of range");
    return std::uint32_t(value);
  }
  if (type == "i16") {
    if (!whole || value < -32768.0 || value > 32767.0) return fail("modbus_write resolved i16 raw_value is out of range");
    // Goes through uint16 so that the upper half stays zero: -1 becomes 0x0000FFFF, where i32
    // gives 0xFFFFFFFF.
    return std::uint32_t(std::uint16_t(std::int16_t(value)));
  }
  if (type == "i32") {
    if (!whole || value < -2147483648.0 || value > 2147483647.0)
      return fail("modbus_write resolved i32 raw_value is out of range");
    return std::uint32_t(std::int32_t(value));
  }
  if (type == "float32") {
    auto f = to_f32(value);
    if (!f) return fail("modbus_write resolved float32 raw_value is out of range");
    // Copies the float's bit pattern rather than its value: 1.0 becomes 0x3F800000.
    std::uint32_t bits;
    std::memcpy(&bits, &*f, 4);
    return bits;
  }
  return fail("modbus_write resolved data_type " + q(type) + " is unsupported");
}

}  // namespace

// Works in two ways. With a supplied token, the device, entry and value come from the payload's
// "resolved" object, and resolved_raw_bits() encodes the value. Without one, the token and the
// finished raw_bits are read from the payload itself. verify comes from the payload both times.
// The body is a fixed 12 bytes.
Result<Body> encode_modbus_write_body(const Json& p, std::optional<std::uint32_t> supplied) {
  constexpr std::string_view name = "modbus_write";
  std::optional<std::uint32_t> payload_token;
  // A null token counts as absent. When both tokens are given they must be equal. A payload token
  // of 0 is refused here if none was supplied; a supplied 0 is refused further down.
  if (const Json* t = find(p, "command_token"); t && !t->is_null()) {
    TRY(v, ctx_u32(p, name, "command_token"));
    payload_token = v;
    if (supplied && *supplied != v)
      return fail("modbus_write payload command_token " + std::to_string(v) + " does not match supplied token " +
                  std::to_string(*supplied));
    if (!supplied && v == 0) return fail("modbus_write command_token must be non-zero");
  }
  if (!payload_token && !supplied) return fail("modbus_write requires a non-zero database or payload command_token");
  const Json* source = &p;
  std::uint32_t token = payload_token.value_or(0);
  if (supplied) {
    if (*supplied == 0) return fail("modbus_write command_token must be non-zero");
    token = *supplied;
    TRY(resolved, required_object(p, name, "resolved", "modbus_write resolved payload"));
    source = resolved;
  }
  TRY(device, ctx_u16(*source, name, "wire_device_id"));
  if (device == 0) return fail("modbus_write wire_device_id must be non-zero");
  TRY(entry, ctx_u8(*source, name, "wire_entry_id"));
  std::uint32_t bits = 0;
  if (supplied) {
    TRY(b, resolved_raw_bits(*source));
    bits = b;
  } else {
    TRY(b, ctx_u32(p, name, "raw_bits"));
    bits = b;
  }
  TRY(verify, ctx_bool(p, name, "verify"));
  Body b;
  put_u32(b, token);
  put_u16(b, device);
  b.push_back(entry);
  b.push_back(verify ? 1 : 0);
  put_u32(b, bits);
  return b;
}

// ---- output_target_set

Result<Body> encode_output_target_set(const Json& p) {
  // Builds one table covering the output channels from the listed targets. Entries start out empty
  // and "none" sets that same empty entry, so a channel left out of the list is sent like one set
  // to "none", not left as it was.
  constexpr std::string_view name = "output_target_set";
  TRY(targets, ctx_array(p, name, "targets"));
  std::array<proto::OutputBinding, proto::kOutputChannels> entries{};
  for (const auto& el : *targets) {
    TRY(ch, ctx_uint(el, name, "ch"));
    // Guards entries[ch] below, which is not range-checked; this relies on kOutputChannels being
    // at least 4.
    if (ch > 3) return fail("output_target_set field 'ch' must be 0..3, got " + std::to_string(ch));
    TRY(target, required_object(el, name, "target", "output target"));
    const Json& t = *target;
    const Json* proto_field = find(t, "protocol");
    if (!proto_field || !proto_field->is_string()) return fail("output target has no 'protocol'");
    const std::string protocol = proto_field->get<std::string>();
    proto::OutputBinding e;
    if (protocol == "none") {
      e = {};
    } else if (protocol == "modbus") {
      TRY(point, ctx_uint_max(t, name, "point_id", 65535));
      if (point == 0) return fail("a Modbus output target needs a nonzero point_id");
      // The leading number is the protocol's code in the binding: 1 for Modbus, 2 for BACnet, 3
      // for CANopen SDO and 4 for CANopen RPDO.
      e = {1, std::uint16_t(point), 0, 0};
    } else if (protocol == "bacnet") {
      TRY(mac, ctx_uint_max(t, name, "mac", 127));
      const Json* ot = find(t, "object_type");
      if (!ot || !ot->is_string()) return fail("bacnet target has no 'object_type'");
      constexpr std::pair<std::string_view, std::uint8_t> kWritable[] = {
          {"analog_output", 1}, {"analog_value", 2}, {"binary_output", 4}, {"binary_value", 5}};
      auto type = lookup(kWritable, ot->get<std::string>());
      if (!type) return fail("bacnet object_type " + q(ot->get<std::string>()) + " is not writable here");
      TRY(instance, ctx_uint_max(t, name, "instance", 4194303));
      TRY(priority, ctx_uint(t, name, "priority"));
      if (priority < 1 || priority > 16)
        return fail("output_target_set field 'priority' must be 1..16, got " + std::to_string(priority));
      // Packs four values into three words. Type and MAC share the first: analog_value on MAC 5 is
      // 0x0205. The 22-bit instance is split, with its low 16 bits alone and its top 6 beside the
      // priority: 70000 (0x11170) at priority 8 gives 0x1170 and 0x0801.
      e = {2, std::uint16_t(*type * 256 + mac), std::uint16_t(instance & 0xFFFF),
           std::uint16_t(priority * 256 + ((instance >> 16) & 0x3F))};
    } else if (protocol == "canopen_sdo") {
      TRY(node, ctx_uint_max(t, name, "node_id", 127));
      TRY(index, ctx_uint_max(t, name, "index", 65535));
      TRY(sub, ctx_uint_max(t, name, "subindex", 255));
      TRY(width, ctx_uint(t, name, "width"));
      if (width != 1 && width != 2 && width != 4)
        return fail("output_target_set field 'width' must be 1, 2 or 4, got " + std::to_string(width));
      e = {3, std::uint16_t(width * 256 + node), std::uint16_t(index), std::uint16_t(sub)};
    } else if (protocol == "canopen_rpdo") {
      TRY(node, ctx_uint_max(t, name, "node_id", 127));
      TRY(pdo, ctx_uint(t, name, "pdo"));
      if (pdo < 1 || pdo > 4) return fail("output_target_set field 'pdo' must be 1..4, got " + std::to_string(pdo));
      TRY(offset, ctx_uint_max(t, name, "offset", 7));
      TRY(width, ctx_uint(t, name, "width"));
      // A classic CAN frame carries 8 data bytes and the value has to end within them: width 4
      // fits at offset 4 but not at offset 6.
      if ((width != 1 && width != 2 && width != 4) || offset + width > 8)
        return fail("output_target_set RPDO width " + std::to_string(width) + " at offset " + std::to_string(offset) +
                    " does not fit 8 bytes");
      e = {4, std::uint16_t(pdo * 256 + node), std::uint16_t(width * 256 + offset), 0};
    } else {
      return fail("output target protocol " + q(protocol) + " is unknown");
    }
    // If the list names a channel twice, the later target replaces the earlier one.
    entries[ch] = e;
  }
  Body table(proto::kOutputBindTableSize);
  auto written = proto::encode_output_bind_table(entries, table);
  if (!written)
    return fail("output target table did not encode: " + std::string(proto::output_bind_error_name(written.error())));
  return table;
}

// ---- dispatch

Result<Body> encode_config_body(const Json& command, std::optional<std::uint32_t> token) {
  // contains() has to come before the lookup, because operator[] on a const Json with a missing
  // key is undefined.
  if (!command.is_object() || !command.contains("type") || !command["type"].is_string())
    return fail("command has no 'type'");
  const std::string type = command["type"].get<std::string>();
  const Json* payload = find(command, "payload");
  if (!payload) return fail("command " + q(type) + " has no payload");
  const Json& p = *payload;
  Body body;
  if (type == "config_set") {
    CHECK(ctx_object(p, "config_set payload"));
    TRY(b, encode_config_set_body(p));
    body = std::move(b);
  } else if (type == "sensor_links_set") {
    // Two levels share a name: the payload's "links" is an object with version and updated_at, and
    // the array sits in its own "links".
    TRY(links, required_object(p, "sensor_links_set", "links", "sensor link set"));
    TRY(b, encode_sensor_links_body(*links));
    body = std::move(b);
  } else if (type == "modbus_config_set") {
    TRY(config, required_object(p, "modbus_config_set", "config", "canonical modbus config"));
    TRY(caps, required_object(p, "modbus_config_set", "capabilities", "modbus capabilities"));
    TRY(b, proto::compile_modbus_config(*config, *caps));
    body = std::move(b);
  } else if (type == "bacnet_config_set") {
    TRY(config, required_object(p, "bacnet_config_set", "config", "bacnet config"));
    TRY(b, encode_bacnet_config_body(*config));
    body = std::move(b);
  } else if (type == "output_target_set") {
    CHECK(ctx_object(p, "output_target_set payload"));
    TRY(b, encode_output_target_set(p));
    body = std::move(b);
  } else if (type == "modbus_write") {
    CHECK(ctx_object(p, "modbus_write payload"));
    // This is the one branch that uses token; the others ignore it.
    TRY(b, encode_modbus_write_body(p, token));
    body = std::move(b);
  } else {
    return fail("command " + q(type) + " has no typed config-transfer body");
  }
  // The limits on single fields do not settle the sum: 32 BACnet points with two 255-byte texts
  // each take 32 * 519 = 16608 bytes. That is why the finished body is measured here.
  if (body.size() > kMaxConfigBody)
    return fail("command " + q(type) + " encodes to a " + std::to_string(body.size()) +
                "-byte body and the controller buffers " + std::to_string(kMaxConfigBody));
  return body;
}

// Finds the version number a command carries, under a key that differs by type: "generation" for
// modbus_config_set, "version" for bacnet_config_set and sensor_links_set. Types without one, such
// as config_set, give 0 without a look at the payload, and so does an unknown type.
Result<std::uint32_t> requested_config_version(const Json& command) {
  if (!command.is_object() || !command.contains("type") || !command["type"].is_string())
    return fail("command has no 'type'");
  const std::string type = command["type"].get<std::string>();
  static const Json kNull;
  const Json* found = find(command, "payload");
  const Json& p = found ? *found : kNull;
  if (type == "modbus_write") {
    CHECK(ctx_object(p, "modbus_write payload"));
    const char* key = has_key(p, "resolved") ? "expected_config_version" : "expected_config_generation";
    TRY(v, ctx_u32(p, "modbus_write", key));
    if (v == 0) return fail("modbus_write field 'expected_config_generation' must be non-zero");
    return v;
  }
  if (type == "modbus_config_set") {
    TRY(config, ctx_required(p, "modbus_config_set", "config"));
    return ctx_u32(*config, "modbus_config_set", "generation");
  }
  if (type == "bacnet_config_set") {
    TRY(config, ctx_required(p, "bacnet_config_set", "config"));
    return ctx_u32(*config, "bacnet_config_set", "version");
  }
  if (type == "sensor_links_set") {
    TRY(links, ctx_required(p, "sensor_links_set", "links"));
    return ctx_u32(*links, "sensor_links_set", "version");
  }
  return std::uint32_t(0);
}

}  // namespace halvora::protocol
