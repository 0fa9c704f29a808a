/*
 * Turns raw bytes from a controller into checked records, and records into JSON text, keeping no
 * state between calls. Device Info passes through bounded parsing, a lookup that makes the object
 * and array forms look alike, type checks and then value checks, and the first failure ends the
 * decoding. The status snapshot is read by fixed byte positions instead. An unusable claim
 * challenge or command record gives an empty optional, leaving the caller to choose the words.
 */
#include "core/controller/device_records.hpp"

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "core/edge_link/unicode_space.hpp"
#include "proto/device/identity.hpp"
#include "protocol/controller_transfer.hpp"

namespace halvora::core::controller {

namespace {

using Json = nlohmann::json;

// The document is small; the cap only bounds what a misbehaving controller can make us parse.
constexpr JsonLimits kDeviceInfoLimits{64 * 1024, 4, true};

std::optional<std::string> as_text(const Json& v) {
  if (!v.is_string()) return std::nullopt;
  return v.get<std::string>();
}

bool blank(std::string_view s) { return edge_link::trim_unicode_space(s).empty(); }

// Pointers into the parsed document, so they hold only while that document lives. A null pointer
// means the field is absent, which differs from a pointer to a JSON null.
struct Fields {
  const Json* device_id = nullptr;
  const Json* serial = nullptr;
  const Json* hw_rev = nullptr;
  const Json* fw_version = nullptr;
  const Json* mode = nullptr;
  const Json* provisioned = nullptr;
  const Json* dev_eui = nullptr;
  const Json* adv = nullptr;
};

std::optional<Fields> fields_of(const Json& doc) {
  Fields f;
  if (doc.is_object()) {
    auto get = [&](const char* name) -> const Json* {
      auto it = doc.find(name);
      return it == doc.end() ? nullptr : &*it;
    };
    // Both initialisers are positional: this list, the array indexes below and the member order of
    // Fields have to change together.
    f = {get("device_id"), get("serial"), get("hw_rev"), get("fw_version"),
         get("mode"),      get("provisioned"), get("dev_eui"), get("adv")};
  } else if (doc.is_array()) {
    // The six required fields must be there, and the last two may be left off from the end: seven
    // elements bring dev_eui but no adv.
    if (doc.size() < 6 || doc.size() > 8) return std::nullopt;
    f = {&doc[0], &doc[1], &doc[2], &doc[3], &doc[4], &doc[5], doc.size() > 6 ? &doc[6] : nullptr,
         doc.size() > 7 ? &doc[7] : nullptr};
  } else {
    return std::nullopt;
  }
  return f;
}

}  // namespace

Result<ControllerDeviceInfo> decode_controller_device_info(std::span<const std::uint8_t> bytes) {
  std::size_t n = bytes.size();
  while (n > 0 && bytes[n - 1] == 0) --n;
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), n);
  const auto invalid_json = [] { return fail(std::string(kDeviceInfoInvalidJson)); };
  auto doc = parse_json_bounded(text, kDeviceInfoLimits);
  if (!doc) return invalid_json();
  auto f = fields_of(*doc);
  // A missing required key fails here. One that is present but null gets through to the type
  // checks, which refuse it.
  if (!f || !f->device_id || !f->serial || !f->hw_rev || !f->fw_version || !f->mode || !f->provisioned)
    return invalid_json();
  ControllerDeviceInfo info;
  auto device_id = as_text(*f->device_id), serial = as_text(*f->serial), hw_rev = as_text(*f->hw_rev),
       fw_version = as_text(*f->fw_version), mode = as_text(*f->mode);
  if (!device_id || !serial || !hw_rev || !fw_version || !mode || !f->provisioned->is_boolean()) return invalid_json();
  if (f->dev_eui && !f->dev_eui->is_null()) {
    if (!f->dev_eui->is_string()) return invalid_json();
    info.dev_eui = f->dev_eui->get<std::string>();
  }
  if (f->adv && !f->adv->is_null()) {
    const Json& a = *f->adv;
    // The library stores an integer as signed or unsigned, so both kinds are range-checked before
    // narrowing; 256, -1 and 1.0 all make the document invalid.
    if (a.is_number_unsigned() && a.get<std::uint64_t>() <= 255) info.adv = static_cast<std::uint8_t>(a.get<std::uint64_t>());
    else if (a.is_number_integer() && !a.is_number_unsigned() && a.get<std::int64_t>() >= 0 && a.get<std::int64_t>() <= 255)
      info.adv = static_cast<std::uint8_t>(a.get<std::int64_t>());
    else return invalid_json();
  }
  const auto invalid_identity = [] { return fail(std::string(kDeviceInfoInvalidIdentity)); };
  // Sizes count bytes, not characters. Trimming serves only the blank test: the stored text keeps
  // its surrounding space. An empty hw_rev or fw_version passes.
  if (blank(*device_id) || device_id->size() > 128) return invalid_identity();
  if (blank(*serial) || serial->size() > 64) return invalid_identity();
  if (hw_rev->size() > 64 || fw_version->size() > 64) return invalid_identity();
  if (*mode != "ac" && *mode != "dc" && *mode != "unknown") return invalid_identity();
  info.device_id = std::move(*device_id);
  info.serial = std::move(*serial);
  info.hw_rev = std::move(*hw_rev);
  info.fw_version = std::move(*fw_version);
  info.mode = std::move(*mode);
  info.provisioned = f->provisioned->get<bool>();
  // Past the range check, adv is reduced to a flag: 1 stays 1, 0 and 7 both become 0, and an
  // absent value stays absent.
  if (info.adv && *info.adv != 1) info.adv = 0;
  return info;
}

std::string controller_device_info_json(const ControllerDeviceInfo& info) {
  nlohmann::ordered_json j;
  j["device_id"] = info.device_id;
  j["serial"] = info.serial;
  j["hw_rev"] = info.hw_rev;
  j["fw_version"] = info.fw_version;
  j["mode"] = info.mode;
  j["provisioned"] = info.provisioned;
  // An absent optional is written as null, so the set of keys does not vary. Both branches name
  // the JSON type because the conditional operator needs a common one.
  j["dev_eui"] = info.dev_eui ? nlohmann::ordered_json(*info.dev_eui) : nlohmann::ordered_json(nullptr);
  j["adv"] = info.adv ? nlohmann::ordered_json(*info.adv) : nlohmann::ordered_json(nullptr);
  return j.dump();
}

std::optional<ClaimChallenge> decode_claim_challenge(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  const std::string_view t = edge_link::trim_unicode_space(*text);
  if (t.size() != 32) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  ClaimChallenge out{};
  for (std::size_t i = 0; i < 16; ++i) {
    const int hi = nibble(t[2 * i]), lo = nibble(t[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // Two digits make one byte, high half first: "a7" gives 10 and 7, so 10 * 16 + 7 = 167.
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

bool is_valid_claim_attestation(std::span<const std::uint8_t> answer) {
  // The length test runs first because back() on an empty span is undefined.
  return answer.size() == kClaimAttestationLength && answer.back() <= 3;
}

std::string claim_token_of(std::span<const std::uint8_t> attestation) { return hex_lower(attestation); }

Result<ControllerStatus> decode_controller_status(std::uint64_t serial, std::span<const std::uint8_t> bytes,
                                                  std::uint64_t read_at) {
  // Bytes beyond the snapshot are ignored; a shorter value would make the reads below run past the
  // end.
  if (bytes.size() < kStatusSnapshotLength)
    return fail("Controller status read returned " + std::to_string(bytes.size()) + " bytes; the snapshot is " +
                std::to_string(kStatusSnapshotLength) + " bytes");
  ControllerStatus s;
  s.serial = serial;
  s.device_fault = bytes[0];
  // The layout goes column by column: the device fault, four states, four faults, four levels,
  // then four 16-bit currents, low byte first. Bytes 0x2C 0x01 at 13 and 14 give 300 for channel
  // 0, and channel 3 ends at byte 20, the last of the 21.
  for (std::size_t k = 0; k < 4; ++k) {
    s.channels[k].state = bytes[1 + k];
    s.channels[k].fault = bytes[5 + k];
    s.channels[k].level_pct = bytes[9 + k];
    s.channels[k].current_ma = static_cast<std::uint16_t>(bytes[13 + 2 * k] | bytes[14 + 2 * k] << 8);
  }
  s.read_at = read_at;
  return s;
}

std::string write_controller_status_json(const ControllerStatus& s) {
  nlohmann::ordered_json j;
  j["serialNumber"] = s.serial;
  j["deviceFault"] = s.device_fault;
  auto channels = nlohmann::ordered_json::array();
  for (const auto& c : s.channels) {
    nlohmann::ordered_json ch;
    ch["state"] = c.state;
    ch["fault"] = c.fault;
    ch["levelPct"] = c.level_pct;
    ch["currentMa"] = c.current_ma;
    channels.push_back(std::move(ch));
  }
  j["channels"] = std::move(channels);
  j["readAt"] = s.read_at;
  return j.dump();
}

std::optional<std::int8_t> command_result_for_token(std::span<const std::uint8_t> record, std::uint32_t token) {
  auto r = protocol::decode_command_result(record);
  if (!r || r->token != token) return std::nullopt;
  return r->result_code;
}

std::string output_command_refusal_text(std::int8_t code) {
  // A code without a name still gives a whole sentence, ending in UNKNOWN.
  return "Controller refused the output command: " +
         std::string(protocol::command_result_code_name(code).value_or("UNKNOWN"));
}

}  // namespace halvora::core::controller
