// Downlink command encoder: dispatch by wire kind, token rules and the managed (compact) commands.
#include "protocol/controller_downlink.hpp"

#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "proto/controller_lora.hpp"
#include "protocol/controller_config_body.hpp"
#include "protocol/controller_transfer.hpp"
#include "protocol/payload_fields.hpp"
#include "protocol/try.hpp"

namespace halvora::protocol {

namespace {
namespace cc = proto::compact;

// Turns a JSON command into the frames for one transport. The command's registry row picks the
// path: typed bodies go through the config encoders and split_transfer, token-carrying commands
// become one compact frame through managed_command, and the rest are encoded as a small frame that
// is split only when too long. Tokens are checked against the path, so a token where none belongs,
// or a missing or zero one on a managed command, ends in an error. Failures travel up through TRY
// and CHECK, and no frame is returned after one.
std::string q(std::string_view s) { return quote_value(s, '\''); }

Result<void> unsupported(std::string_view cmd, std::string_view key, std::string_view value) {
  return fail("command " + q(cmd) + " payload field " + q(key) + " has unsupported value " + q(value));
}

// Looks a text up in a small table of (text, code) pairs.
template <std::size_t N>
std::optional<std::uint8_t> lookup(const std::pair<std::string_view, std::uint8_t> (&table)[N], std::string_view text) {
  // Exact, case-sensitive match: "AC" does not find "ac". A miss gives nullopt, which text_code
  // turns into the error naming the field and the rejected text.
  for (const auto& [t, c] : table)
    if (t == text) return c;
  return std::nullopt;
}

Result<std::uint8_t> text_code(const Json& payload, std::string_view cmd, std::string_view key,
                               const auto& table) {
  TRY(text, payload_text(payload, cmd, key));
  auto code = lookup(table, text);
  if (!code) {
    // unsupported returns Result<void>, so its error has to be wrapped again to fit this
    // function's Result<std::uint8_t>.
    auto u = unsupported(cmd, key, text);
    return fail(u.error());
  }
  return *code;
}

// Most managed branches call this after reading their fields, so a command with both a bad field
// and a zero token reports the field. The four output commands test the token first.
Result<void> token_nonzero(std::string_view cmd, std::uint32_t token) {
  if (token == 0) return fail("command " + q(cmd) + " requires a non-zero 32-bit command token");
  return {};
}

// The bound is inclusive, and the value comes back as 64 bits. Callers narrow it with a plain
// cast, so max must not exceed what the target type holds; `what` completes the error sentence.
Result<std::uint64_t> ranged(const Json& payload, std::string_view cmd, std::string_view key, std::uint64_t max,
                             std::string_view what) {
  TRY(v, payload_uint(payload, cmd, key));
  if (v > max) return fail("command " + q(cmd) + " payload field " + q(key) + " " + std::string(what) + ", got " +
                           std::to_string(v));
  return v;
}

constexpr std::pair<std::string_view, std::uint8_t> kModes[] = {{"unknown", 0}, {"ac", 1}, {"dc", 2}};
constexpr std::pair<std::string_view, std::uint8_t> kRoles[] = {
    {"modbus_master", 0}, {"modbus_slave", 1}, {"bacnet_mstp", 2}, {"usb_app", 3}};
// These codes must stay within 0..3, because input_config_set adds the port above them in steps of
// four.
constexpr std::pair<std::string_view, std::uint8_t> kInputKinds[] = {
    {"voltage", 0}, {"4-20ma", 1}, {"pulse", 2}, {"none", 3}};
constexpr std::pair<std::string_view, std::uint8_t> kPolicies[] = {{"button", 0}, {"always", 1}};
constexpr std::pair<std::string_view, std::uint8_t> kPolarities[] = {{"open", 0}, {"close", 1}};

// Builds the compact command of a managed command from its payload.
Result<proto::CompactCommand> managed_command(std::string_view cmd, const Json& p, std::uint32_t token) {
  if (cmd == "output_on" || cmd == "output_off" || cmd == "output_pulse" || cmd == "output_level") {
    if (token == 0) return fail("managed command " + q(cmd) + " requires a non-zero 32-bit command token");
    TRY(ch, payload_u8(p, cmd, "ch"));
    if (cmd == "output_on") return proto::CompactCommand(cc::OutputOn{ch, token});
    if (cmd == "output_off") return proto::CompactCommand(cc::OutputOff{ch, token});
    // Only the pulse needs a duration and a polarity; on and off have already returned, and what
    // falls past this block is output_level.
    if (cmd == "output_pulse") {
      TRY(ms, payload_u16(p, cmd, "ms"));
      TRY(polarity, text_code(p, cmd, "polarity", kPolarities));
      return proto::CompactCommand(cc::OutputPulse{ch, ms, polarity, token});
    }
    TRY(level, payload_u8(p, cmd, "value"));
    return proto::CompactCommand(cc::OutputLevel{ch, level, token});
  }
  if (cmd == "mode_set") {
    TRY(mode, text_code(p, cmd, "mode", kModes));
    CHECK(token_nonzero(cmd, token));
    return proto::CompactCommand(cc::ModeSet{mode, token});
  }
  if (cmd == "set_time") {
    TRY(epoch, payload_uint(p, cmd, "epoch"));
    // Checked before the cast to 32 bits, which would otherwise drop the high bits: 4294967295 is
    // accepted, 4294967296 is refused.
    if (epoch > 0xFFFFFFFFull) return fail("command " + q(cmd) + " field 'epoch' exceeds four bytes");
    CHECK(token_nonzero(cmd, token));
    return proto::CompactCommand(cc::SetTime{std::uint32_t(epoch), token});
  }
  if (cmd == "rs485_role_set") {
    TRY(role, text_code(p, cmd, "role", kRoles));
    CHECK(token_nonzero(cmd, token));
    return proto::CompactCommand(cc::Rs485RoleSet{role, token});
  }
  if (cmd == "leak_config_set") {
    TRY(enabled, payload_bool(p, "enabled", "command " + q(cmd) + " payload field 'enabled' must be a boolean"));
    CHECK(token_nonzero(cmd, token));
    return proto::CompactCommand(cc::LeakConfigSet{std::uint8_t(enabled ? 1 : 0), token});
  }
  if (cmd == "input_config_set") {
    TRY(kind, text_code(p, cmd, "kind", kInputKinds));
    TRY(port, ranged(p, cmd, "port", 3, "must be 0..3"));
    CHECK(token_nonzero(cmd, token));
    // Kind fills the low two bits and port the next two. "pulse" (2) on port 3 gives 2 + 3 * 4 =
    // 14, and the largest result is 15.
    return proto::CompactCommand(cc::InputConfigSet{std::uint8_t(kind + port * 4), token});
  }
  if (cmd == "ble_adv_policy_set") {
    TRY(policy, text_code(p, cmd, "policy", kPolicies));
    CHECK(token_nonzero(cmd, token));
    return proto::CompactCommand(cc::BleAdvPolicySet{policy, token});
  }
  if (cmd == "output_bind_set") {
    TRY(ch, ranged(p, cmd, "ch", 3, "must be 0..3"));
    TRY(point, ranged(p, cmd, "point_id", 0xFFFF, "must fit 16 bits"));
    CHECK(token_nonzero(cmd, token));
    return proto::CompactCommand(cc::OutputBindSet{std::uint8_t(ch), std::uint16_t(point), token});
  }
  if (cmd == "local_auto_config_set") {
    TRY(ch, ranged(p, cmd, "ch", 3, "must be 0..3"));
    TRY(key, payload_uint(p, cmd, "key"));
    // The key is tested at its full 64-bit width, ahead of the narrowing to one byte below.
    if (!proto::is_local_auto_config_key(key))
      return fail("command " + q(cmd) + " payload field 'key' is not a local-auto config key, got " +
                  std::to_string(key));
    TRY(value, ranged(p, cmd, "value", 0xFFFF, "must fit 16 bits"));
    CHECK(token_nonzero(cmd, token));
    return proto::CompactCommand(
        cc::LocalAutoConfigSet{std::uint8_t(ch), std::uint8_t(key), std::uint16_t(value), token});
  }
  if (cmd == "outlet_switch" || cmd == "outlet_write" || cmd == "outlet_read") {
    // Filled only for outlet_switch, and read again only under the same command test, so the later
    // dereference always finds a value. Reading it here makes a bad 'on' win over a bad 'index'.
    std::optional<bool> on;
    if (cmd == "outlet_switch") {
      TRY(v, payload_bool(p, "on", "command " + q(cmd) + " payload field 'on' must be a boolean"));
      on = v;
    }
    TRY(index, ranged(p, cmd, "index", 7, "must be 0..7"));
    if (cmd == "outlet_switch") {
      CHECK(token_nonzero(cmd, token));
      return proto::CompactCommand(cc::OutletSwitch{std::uint8_t(*on ? 1 : 0), std::uint8_t(index), token});
    }
    // Returns before 'key' and 'data' are looked at, so a read command needs only its index.
    if (cmd == "outlet_read") {
      CHECK(token_nonzero(cmd, token));
      return proto::CompactCommand(cc::OutletRead{std::uint8_t(index), token});
    }
    TRY(key, payload_u8(p, cmd, "key"));
    const Json* data = p.is_object() && p.contains("data") ? &p["data"] : nullptr;
    if (!data || !data->is_array())
      return fail("command " + q(cmd) + " payload field 'data' must be an array of bytes");
    if (data->size() > 2) return fail("command " + q(cmd) + " payload field 'data' holds at most 2 bytes");
    // Unused bytes stay zero and the real length is sent beside them. Data [7] goes out as length
    // 1 with bytes 7 and 0, distinct from [7, 0] with length 2; an empty array is accepted as
    // length 0.
    std::uint8_t bytes[2] = {0, 0};
    for (std::size_t i = 0; i < data->size(); ++i) {
      const Json& b = (*data)[i];
      // A JSON value built from a signed C++ integer is not flagged unsigned even when positive,
      // hence the second test. Negatives must be stopped here, since reading -1 as uint64_t would
      // wrap; floats such as 2.0 are refused too.
      bool integer = b.is_number_unsigned() || (b.is_number_integer() && b.get<std::int64_t>() >= 0);
      if (!integer) return fail("command " + q(cmd) + " payload field 'data' must hold non-negative integers");
      if (b.get<std::uint64_t>() > 0xFF) return fail("command " + q(cmd) + " field 'data' exceeds one byte");
      bytes[i] = std::uint8_t(b.get<std::uint64_t>());
    }
    CHECK(token_nonzero(cmd, token));
    return proto::CompactCommand(cc::OutletWrite{std::uint8_t(index), key, std::uint8_t(data->size()), bytes[0],
                                                 bytes[1], token});
  }
  return fail("managed command " + q(cmd) + " requires a non-zero 32-bit command token");
}

}  // namespace

Result<FrameList> encode_downlink_command(const Json& command, std::string_view transport, std::uint8_t transfer_id,
                                          std::optional<std::uint32_t> token) {
  if (!command.is_object() || !command.contains("type") || !command["type"].is_string())
    return fail("command has no 'type'");
  const std::string type = command["type"].get<std::string>();
  // Must run before the registry lookup below, whose result is dereferenced without a test and so
  // relies on the type having a row.
  CHECK(check_command_transport(type, transport));
  const CommandSpec& row = *find_command_spec(type);

  if (row.wire_kind == wire_kind::kTypedBody) {
    // Among typed bodies only modbus_write may carry a token, which is handed on to its body
    // encoder. The other bodies are identified by transfer_id.
    if (token && type != "modbus_write")
      return fail("bulk command " + q(type) + " uses its transfer id, not an output-command token");
    if (token && *token == 0) return fail("managed command 'modbus_write' requires a non-zero 32-bit command token");
    if (!row.has_opcode) return fail("command " + q(type) + " has no opcode to name in BEGIN");
    TRY(body, encode_config_body(command, token));
    TRY(version, requested_config_version(command));
    return split_transfer(type, row.opcode, body, transport, transfer_id, row.cap, version);
  }

  // Typed bodies have returned by now, so a token here means a compact command, and the row must
  // be of a managed kind.
  if (token) {
    if (!is_managed_wire_kind(row.wire_kind))
      return fail("command token is not valid on " + q(type) + " over " + q(transport));
    TRY(payload, command_payload(command, type));
    TRY(compact, managed_command(type, *payload, *token));
    auto frame = proto::encode_compact_command(compact);
    if (!frame) return fail("encode " + type + ": " + frame.error().debug());
    // A compact command is never split: one that does not fit the transport is an error rather
    // than a BEGIN/DATA/COMMIT transfer.
    TRY(fitted, check_frame_fits(type, transport, Frame(frame->begin(), frame->end())));
    return FrameList{std::move(fitted)};
  }

  if (is_managed_wire_kind(row.wire_kind))
    return fail("managed command " + q(type) + " requires a non-zero 32-bit command token");
  TRY(frame, encode_small_command(command));
  const TransportSpec& t = *find_transport(transport);
  // Sidewalk frames gain one byte in front, which counts against the limit. A frame of exactly
  // max_frame bytes goes out whole elsewhere but is split on sidewalk.
  const std::size_t prefix = transport == "sidewalk" ? 1 : 0;
  if (t.max_frame < frame.size() + prefix) {
    if (!row.has_opcode) return fail("command " + q(type) + " has no opcode to name in BEGIN");
    // The frame is passed on without the prefix, and the version is 0 because small commands
    // request no configuration version.
    return split_transfer(type, row.opcode, frame, transport, transfer_id, row.cap, 0);
  }
  return FrameList{prefix_sidewalk(std::move(frame), transport)};
}

}  // namespace halvora::protocol
