// The command registry (42 rows) and the four transports.
#include "protocol/controller_registry.hpp"

#include <algorithm>

namespace halvora::protocol {

namespace {
// Decides which controller commands may travel over which transport and how large a frame each
// transport takes. Both tables are constant, so the lookups hand out pointers into static storage,
// or null for an unknown name. check_command_transport works from the two names alone: it finds
// the command, then the transport, and asks command_rides_transport about the pair.
// check_frame_fits belongs after encoding, because it adds the sidewalk prefix and measures the
// resulting bytes.
constexpr std::uint8_t B = kTransportBle, L = kTransportLora, S = kTransportSidewalk;

// Columns follow CommandSpec: name, size cap in bytes, transport bits, wire kind, whether there is
// an opcode, and the opcode. Lookup takes the first row with a matching name, so a repeated name
// would hide the later row. For ota_chunk has_opcode is false and its 0x00 must not be read as an
// opcode; 0x00 belongs to output_on.
constexpr CommandSpec kRegistry[] = {
    {"output_on", 8, B | L | S, 0, true, 0x00},
    {"output_off", 8, B | L | S, 0, true, 0x01},
    {"output_pulse", 8, B | L | S, 0, true, 0x02},
    {"output_level", 8, B | L | S, 0, true, 0x03},
    {"mode_set", 8, B, 1, true, 0x04},
    {"config_get", 8, B, 2, true, 0x05},
    {"factory_reset", 8, B, 2, true, 0x06},
    {"ble_scan_start", 8, B, 2, true, 0x07},
    {"ble_pair", 8, B | L | S, 2, true, 0x08},
    {"ble_unpair", 8, B | L | S, 2, true, 0x09},
    {"ble_paired_list", 8, B, 2, true, 0x0A},
    {"lorawan_config_set", 7, B | L | S, 2, true, 0x0B},
    {"schedule_set", 14, B, 2, true, 0x0C},
    {"schedule_clear", 8, B, 2, true, 0x0D},
    {"radio_mode_set", 3, B | L | S, 2, true, 0x14},
    {"lora_p2p_config_set", 20, B, 2, true, 0x19},
    {"rs485_role_set", 8, B | L | S, 9, true, 0x0E},
    {"leak_config_set", 8, B | L | S, 10, true, 0x0F},
    {"input_config_set", 8, B | L | S, 11, true, 0x1A},
    {"ble_adv_policy_set", 8, B, 12, true, 0x1F},
    {"output_bind_set", 8, B | L | S, 13, true, 0x1E},
    {"local_auto_config_set", 8, B | L | S, 14, true, 0x28},
    {"output_target_set", 36, B | L, 18, true, 0x2A},
    {"outlet_switch", 8, B | L | S, 15, true, 0x1B},
    {"outlet_write", 8, B | L | S, 16, true, 0x1C},
    {"outlet_read", 8, B | L | S, 17, true, 0x1D},
    {"schedule_sync_begin", 4, B | L | S, 5, true, 0x10},
    {"schedule_sync_entry", 14, B | L | S, 6, true, 0x11},
    {"schedule_sync_commit", 5, B | L | S, 7, true, 0x12},
    {"set_time", 8, B | L | S, 3, true, 0x13},
    {"config_set", 1024, B | L | S, 18, true, 0x20},
    {"sensor_links_set", 1024, B | L, 18, true, 0x21},
    {"modbus_config_set", 1024, B | L, 18, true, 0x22},
    {"bacnet_config_set", 1024, B | L, 18, true, 0x23},
    {"sidewalk_provision", 74, B, 18, true, 0x24},
    {"lora_keys_set", 24, B, 18, true, 0x25},
    {"modbus_write", 12, B | L, 18, true, 0x26},
    {"modbus_config_bulk", 568, B, 19, true, 0x2C},
    {"ota_begin", 0, B, 18, true, 0x30},
    {"ota_chunk", 0, B, 18, false, 0x00},
    {"modbus_test_read", 8, L | S, 8, true, 0x27},
    {"sensor_config_set", 10, L | S, 4, true, 0x29},
};
// Stops the build when a row is added or dropped without this count being changed as well.
static_assert(std::size(kRegistry) == 42);

// max_frame counts the whole frame, sidewalk prefix included: of the 19 bytes over sidewalk, 18
// are left for the command.
constexpr TransportSpec kTransports[] = {
    {"usb_rs485", 1024, kTransportUsbRs485},
    {"ble", 178, kTransportBle},
    {"lora", 11, kTransportLora},
    {"sidewalk", 19, kTransportSidewalk},
};

// Entries are compared as text with the registry names, so a misspelt one still compiles and
// leaves its command refused over usb_rs485.
constexpr std::string_view kUsbRs485Commands[] = {
    "set_time",         "output_on",         "output_off",        "config_set",          "outlet_read",
    "output_pulse",     "output_level",      "outlet_write",      "outlet_switch",       "rs485_role_set",
    "leak_config_set",  "output_bind_set",   "input_config_set",  "sensor_links_set",    "modbus_config_set",
    "bacnet_config_set", "lora_p2p_config_set", "local_auto_config_set",
};
static_assert(std::size(kUsbRs485Commands) == 18);
}  // namespace

std::span<const CommandSpec> command_registry() { return kRegistry; }
std::span<const TransportSpec> transport_table() { return kTransports; }

const CommandSpec* find_command_spec(std::string_view name) {
  for (const auto& row : kRegistry)
    if (row.name == name) return &row;
  return nullptr;
}

const TransportSpec* find_transport(std::string_view name) {
  for (const auto& t : kTransports)
    if (t.name == name) return &t;
  return nullptr;
}

// The USB-RS485 bit is 0, so masking with it would refuse every row; that case must be settled by
// the name list before the mask is tried. For output_target_set the mask is 0x01 | 0x02, so asking
// for sidewalk (0x04) gives false.
bool command_rides_transport(const CommandSpec& row, std::uint8_t transport_bit) {
  if (transport_bit == kTransportUsbRs485)
    return std::find(std::begin(kUsbRs485Commands), std::end(kUsbRs485Commands), row.name) !=
           std::end(kUsbRs485Commands);
  return (row.transports & transport_bit) != 0;
}

// Kinds 2, 4 to 8, 18 and 19 give false. The kinds accepted here are the ones encode_small_command
// turns away for want of a token.
bool is_managed_wire_kind(std::uint8_t kind) {
  return kind == 0 || kind == 1 || kind == 3 || (kind >= 9 && kind <= 17);
}

Status check_command_transport(std::string_view command, std::string_view transport) {
  const CommandSpec* row = find_command_spec(command);
  if (!row) return fail("'" + std::string(command) + "' is not a Controller command");
  const TransportSpec* t = find_transport(transport);
  if (!t) {
    std::vector<std::string_view> names;
    for (const auto& x : kTransports) names.push_back(x.name);
    // Sorting keeps the message independent of the table order: ble, lora, sidewalk, usb_rs485.
    std::sort(names.begin(), names.end());
    std::string known;
    for (auto n : names) known += (known.empty() ? "" : ", ") + std::string(n);
    return fail("'" + std::string(transport) + "' is not a Controller transport (known: " + known + ")");
  }
  if (command_rides_transport(*row, t->bit)) {
    // Riding the transport is not enough. modbus_config_bulk has the ble bit but wire kind 19, so
    // over ble it is refused here, while over lora it falls through to the "it rides ble" message.
    if (row->wire_kind >= wire_kind::kNoEncoding)
      return fail("command '" + std::string(command) + "' has no wire encoding, so it cannot be sent over '" +
                  std::string(transport) + "'");
    return {};
  }
  // Collects the transports that would work, for the error text: output_target_set over sidewalk
  // ends in "it rides ble or lora".
  std::vector<std::string_view> rides;
  for (const auto& x : kTransports)
    if (command_rides_transport(*row, x.bit)) rides.push_back(x.name);
  std::sort(rides.begin(), rides.end());
  std::string reason;
  if (rides.empty()) {
    reason = "no transport can carry it";
  } else {
    reason = "it rides ";
    for (std::size_t i = 0; i < rides.size(); ++i) reason += (i ? " or " : "") + std::string(rides[i]);
  }
  return fail("command '" + std::string(command) + "' cannot be sent over '" + std::string(transport) + "': " + reason);
}

Frame prefix_sidewalk(Frame frame, std::string_view transport) {
  // A second call would add a second byte, so each frame must pass through here once.
  if (transport == "sidewalk") frame.insert(frame.begin(), 0x01);
  return frame;
}

// The returned frame already has its prefix, so the caller must not add one. Over sidewalk an
// 18-byte frame grows to 19 and passes; a 19-byte one grows to 20 and is refused. An unknown
// transport name has no limit to compare with, so the name has to be checked beforehand.
Result<Frame> check_frame_fits(std::string_view command, std::string_view transport, Frame frame) {
  Frame out = prefix_sidewalk(std::move(frame), transport);
  const TransportSpec* t = find_transport(transport);
  if (t && out.size() > t->max_frame)
    return fail("command '" + std::string(command) + "' encodes to " + std::to_string(out.size()) + " bytes and '" +
                std::string(transport) + "' carries " + std::to_string(t->max_frame) + " per frame");
  return out;
}

}  // namespace halvora::protocol
