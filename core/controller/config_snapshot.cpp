/*
 * Decodes the binary snapshot of a controller's channel configuration and renders it as JSON.
 * decode reads the bytes strictly in order through one cursor and stops at the first error, and
 * decode_config_snapshot wraps that error for callers. The layout is a fixed head followed by a
 * counted list of records, and the total length has to match the count exactly.
 */
#include "core/controller/config_snapshot.hpp"

#include <nlohmann/json.hpp>

#include "proto/cursor.hpp"

namespace halvora::core::controller {

namespace {

constexpr const char* kDeviceTypes[] = {"unconfigured", "dc_pulse_valve", "solenoid_valve", "relay",
                                        "pump",         "fan",            "light"};

// Declares `var` or returns the error from the enclosing function. It expands to several
// statements, so it cannot be the body of an if without braces, and a name can be used once per
// scope.
#define SNAP_TRY(var, expr)            \
  auto var##_r = (expr);               \
  if (!var##_r) return fail(var##_r.error()); \
  auto var = *var##_r

proto::WireResult<ConfigSnapshot> decode(std::span<const std::uint8_t> bytes) {
  using namespace proto::wire;
  // The head is 3 leading bytes, four channels of 8 + 4 bytes, and 1 + 4 + 1 bytes of flags, word
  // and count: 3 + 48 + 6 = 57. Checking it first also covers the direct indexing below.
  if (bytes.size() < kSnapshotHeadLength) return fail(proto::WireError(InvalidLength{kSnapshotHeadLength, bytes.size()}));
  if (bytes[0] != 0x18) return fail(proto::WireError(InvalidFrameType{0x18, bytes[0]}));
  if (bytes[1] != 2 || bytes[2] != 4) return fail(proto::WireError(InvalidValue{}));
  proto::Reader r(bytes);
  (void)r.take(3);
  ConfigSnapshot s;
  for (std::uint8_t ch = 0; ch < 4; ++ch) {
    SNAP_TRY(head, r.take(8));
    SNAP_TRY(word, r.read_u32());
    SnapshotChannel& c = s.channels[ch];
    c.index = ch;
    c.device_type_code = head[0];
    // A code past the table, 7 or more, leaves the name empty while the raw code is kept, so an
    // unfamiliar type does not fail the snapshot.
    if (head[0] < std::size(kDeviceTypes)) c.device_type = kDeviceTypes[head[0]];
    c.valve_type = head[1];
    c.accessory_type = head[2];
    c.rs485_address = head[3];
    c.rs485_profile = head[4];
    c.flags = head[5];
    c.load_kind = head[6];
    c.stroke_ds = head[7];
    c.word = word;
  }
  SNAP_TRY(flags, r.read_u8());
  SNAP_TRY(device_word, r.read_u32());
  SNAP_TRY(count, r.read_u8());
  s.device_flags = flags;
  s.device_word = device_word;
  if (count > kSnapshotMaxRecords) return fail(proto::WireError(InvalidValue{}));
  // Two records, for example, need 57 + 2 * 12 = 81 bytes; 80 or 82 are refused before a record is
  // read.
  const std::size_t expected = kSnapshotHeadLength + kSnapshotRecordLength * count;
  if (bytes.size() != expected) return fail(proto::WireError(InvalidLength{expected, bytes.size()}));
  for (std::uint8_t i = 0; i < count; ++i) {
    SNAP_TRY(a, r.read_u32());
    SNAP_TRY(b, r.read_u8());
    SNAP_TRY(flag, r.read_u8());
    SNAP_TRY(c, r.read_u16());
    SNAP_TRY(d, r.read_u32());
    // Just the lowest bit counts: 3 gives true and 2 gives false.
    s.records.push_back(SnapshotRecord{a, b, (flag & 1) != 0, c, d});
  }
  if (r.remaining() != 0) return fail(proto::WireError(TrailingBytes{r.remaining()}));
  return s;
}

#undef SNAP_TRY

}  // namespace

Result<ConfigSnapshot, CoreError> decode_config_snapshot(std::span<const std::uint8_t> bytes) {
  auto s = decode(bytes);
  if (!s) return fail(CoreError(CoreError::InvalidPacket{"config snapshot did not decode: " + s.error().message()}));
  return std::move(s).value();
}

// The trailing records, the device word and the channel words are decoded but left out of this
// text. A channel without a type name gets a JSON null beside its numeric code.
std::string config_snapshot_json(std::uint64_t serial, const ConfigSnapshot& snapshot) {
  nlohmann::ordered_json out;
  out["serialNumber"] = serial;
  auto channels = nlohmann::ordered_json::array();
  for (const auto& c : snapshot.channels) {
    nlohmann::ordered_json j;
    j["ch"] = c.index;
    j["deviceType"] = c.device_type ? nlohmann::ordered_json(*c.device_type) : nlohmann::ordered_json(nullptr);
    j["deviceTypeCode"] = c.device_type_code;
    j["valveType"] = c.valve_type;
    j["accessoryType"] = c.accessory_type;
    j["rs485Address"] = c.rs485_address;
    j["rs485Profile"] = c.rs485_profile;
    j["flags"] = c.flags;
    j["loadKind"] = c.load_kind;
    j["strokeDs"] = c.stroke_ds;
    channels.push_back(std::move(j));
  }
  out["channels"] = std::move(channels);
  out["deviceFlags"] = snapshot.device_flags;
  return out.dump();
}

}  // namespace halvora::core::controller
