// Probe, device information, status and disconnect over the cached wired session.
#include "core/wired/wired_reads.hpp"

namespace halvora::core::wired {

using OJson = nlohmann::ordered_json;

// Reads a controller's probe, device information and status over the cached session and gives them
// back as JSON. Each read runs inside with_cached_link, and any reply that does not decode becomes
// an error rather than a partial value. A status body passes through decode_wired_status, which
// limits its codes, and then status_json, which turns them into names. Here a code past the table
// gives "unknown", the same as code 0.
std::string_view channel_state_name(std::uint8_t code) {
  static constexpr std::string_view kNames[] = {"unknown", "off", "on", "open", "closed"};
  return code < 5 ? kNames[code] : std::string_view("unknown");
}

// Codes from 16 up read as "none", just like code 0, so range checks belong before this call;
// decode_wired_status refuses them.
std::string_view fault_name(std::uint8_t code) {
  static constexpr std::string_view kNames[] = {
      "none",          "overcurrent",   "stuck_valve",  "ac_loss",       "dc_rail_fault",   "harness_mismatch",
      "thermal_limit", "rtc_fault",     "flash_fault",  "comms_loss",    "brownout",        "leak_detected",
      "mode_mismatch", "output_bus_fault", "no_coil_current", "no_load_current"};
  return code < 16 ? kNames[code] : std::string_view("none");
}

proto::WireResult<WiredStatusBody> decode_wired_status(std::span<const std::uint8_t> body) {
  // Checked before any byte is read. A longer body is accepted and its extra bytes are ignored.
  if (body.size() < kStatusBodySize)
    return fail(proto::WireError(proto::wire::InvalidLength{kStatusBodySize, body.size()}));
  WiredStatusBody s;
  s.device_fault = body[0];
  if (s.device_fault > 15) return fail(proto::WireError(proto::wire::InvalidValue{}));
  // The body is laid out by field, not by channel: four states, four faults, four levels, then
  // four two-byte currents. Channel 2 has its state in byte 3, fault in 7, level in 11 and current
  // in 17 and 18.
  for (std::size_t i = 0; i < 4; ++i) {
    auto& c = s.channels[i];
    c.state = body[1 + i];
    c.fault = body[5 + i];
    c.level_pct = body[9 + i];
    c.current_ma = proto::load_u16(&body[13 + 2 * i]);
    // These limits match the last entries of the two name tables; one bad channel refuses the
    // whole status.
    if (c.state > 4 || c.fault > 15) return fail(proto::WireError(proto::wire::InvalidValue{}));
  }
  return s;
}

OJson status_json(const WiredStatusBody& status) {
  OJson channels = OJson::array();
  for (const auto& c : status.channels) {
    OJson ch = OJson::object();
    ch["state"] = channel_state_name(c.state);
    ch["fault"] = fault_name(c.fault);
    ch["levelPct"] = c.level_pct;
    ch["currentMa"] = c.current_ma;
    channels.push_back(std::move(ch));
  }
  OJson out = OJson::object();
  out["deviceFault"] = fault_name(status.device_fault);
  out["channels"] = std::move(channels);
  return out;
}

OJson device_info_json(const protocol::ControllerDeviceInfo& info) {
  OJson out = OJson::object();
  out["device_id"] = info.device_id;
  out["serial"] = info.serial;
  out["hw_rev"] = info.hw_rev;
  out["fw_version"] = info.fw_version;
  out["mode"] = info.mode;
  out["provisioned"] = info.provisioned;
  // Without a value the key is left out, not written as null.
  if (info.dev_eui) out["dev_eui"] = *info.dev_eui;
  out["rs485_role"] = info.rs485_role;
  out["rs485_baud"] = info.rs485_baud;
  return out;
}

WiredResult<OJson> run_probe(Cache& cache, const WiredTarget& target) {
  return with_cached_link(cache, target, [](WiredLink& link) -> WiredResult<OJson> {
    auto body = wired_exchange(link, proto::wired_opcode::kProbe, {});
    if (!body) return fail(std::move(body).error());
    OJson value;
    // The parser reports bad text by throwing; caught here, it becomes an ordinary error result
    // like the others.
    try {
      value = OJson::parse(body->begin(), body->end());
    } catch (const nlohmann::json::exception& e) {
      return fail(invalid_packet(std::string("wired Controller probe is not valid JSON: ") + e.what()));
    }
    // Valid JSON may also be a bare number or an array, which parses without complaint but is no
    // probe answer.
    if (!value.is_object()) return fail(invalid_packet("wired Controller probe must be a JSON object"));
    return value;
  });
}

WiredResult<OJson> run_read_device_info(Cache& cache, const WiredTarget& target) {
  return with_cached_link(cache, target, [](WiredLink& link) -> WiredResult<OJson> {
    auto info = read_wired_device_info(link);
    if (!info) return fail(std::move(info).error());
    return device_info_json(*info);
  });
}

WiredResult<OJson> run_read_status(Cache& cache, const WiredTarget& target) {
  return with_cached_link(cache, target, [](WiredLink& link) -> WiredResult<OJson> {
    auto body = wired_exchange(link, proto::wired_opcode::kStatus, {});
    if (!body) return fail(std::move(body).error());
    auto status = decode_wired_status(*body);
    // A plain packet error without the session-invalid prefix, since the exchange itself had
    // already succeeded.
    if (!status) return fail(invalid_packet("invalid wired Controller status: " + status.error().message()));
    return status_json(*status);
  });
}

void run_disconnect(Cache& cache, const WiredTarget& target) { close_matching_session(cache, target); }

}  // namespace halvora::core::wired
