// Controller identity checks and the command registry gate.
#include <gtest/gtest.h>

#include "protocol/controller_identity.hpp"
#include "protocol/controller_registry.hpp"

namespace halvora::protocol {
namespace {

// The default serial matches the one selected in the tests, so a case that varies only the id can
// fail only because of the id.
ControllerDeviceInfo reported(std::string id, std::string serial = "F1000A2B") {
  ControllerDeviceInfo d;
  d.device_id = std::move(id);
  d.serial = std::move(serial);
  return d;
}

TEST(ControllerIdentity, ReportedIdForms) {
  // The last four hex digits, 0A2B, are the ones the long id form has to end in.
  constexpr std::uint64_t kSerial = 0xF1000A2B;
  // Both the long form and the bare serial pass in either case. A '?' can take the place of one
  // character, but not in every spelling: the lower-case variants in the next loop are refused.
  for (const char* ok : {"HALVORA-QEL-0A2B", "halvora-qel-0a2b", "F1000A2B", "f1000a2b", "HALVORA-QEL?0a2b", "?1000A2B"})
    EXPECT_TRUE(check_controller_identity(kSerial, reported(ok), std::nullopt).ok()) << ok;
  // The message quotes the reported id and serial exactly as received, with no change of case.
  for (const char* bad : {"halvora-qel?0A2B", "?1000a2b", "HALVORA-QEL-0A2C", ""})
    EXPECT_EQ(check_controller_identity(kSerial, reported(bad), std::nullopt).error(),
              "Controller authenticated identity mismatch: selected F1000A2B, controller reported " + std::string(bad) +
                  "/F1000A2B")
        << bad;
  // Here the id is right and only the serial is in lower case, so the serial, unlike the id, is
  // compared with case.
  EXPECT_EQ(check_controller_identity(kSerial, reported("HALVORA-QEL-0A2B", "f1000a2b"), std::nullopt).error(),
            "Controller authenticated identity mismatch: selected F1000A2B, controller reported HALVORA-QEL-0A2B/f1000a2b");
  // The reported id "x" would fail as well, so this error and the next show that the selected
  // serial is judged before the report.
  EXPECT_EQ(check_controller_identity(0xA1000A2B, reported("x"), std::nullopt).error(),
            "Selected device is not a Controller");
  EXPECT_EQ(check_controller_identity(1ull << 32, reported("x"), std::nullopt).error(),
            "Controller serial number is invalid");
  // The optional cloud id is a further check on top of the reported one, and it ignores case.
  EXPECT_TRUE(check_controller_identity(kSerial, reported("F1000A2B"), "hAlVoRa-QeL-0a2B").ok());
  EXPECT_EQ(check_controller_identity(kSerial, reported("F1000A2B"), "HALVORA-QEL-0A2C").error(),
            "Controller cloud identity mismatch: HALVORA-QEL-0A2C does not name serial F1000A2B");
}

TEST(ControllerIdentity, ArgumentForms) {
  EXPECT_EQ(format_controller_serial(0xF1000A2B).value(), "QEL-F1000A2B");
  EXPECT_EQ(format_controller_serial(1ull << 32).error().message(), "configuration error: Controller serial is invalid");
  // The parser returns an error or nothing, so false means that the identity was accepted.
  EXPECT_FALSE(parse_controller_identity("controller_01-A", 0xF1000A2B));
  // 129 characters is one too many, and spaces and non-ASCII bytes are refused.
  for (std::string bad : {std::string(), std::string(129, 'a'), std::string("a b"), std::string("caf\xc3\xa9")})
    EXPECT_EQ(parse_controller_identity(bad, 1)->message(), "configuration error: Controller identity is invalid");
  // At 128 characters the name passes, which lets the serial error come through.
  EXPECT_EQ(parse_controller_identity(std::string(128, 'a'), 1ull << 32)->message(),
            "configuration error: Controller serial is invalid");
}

TEST(CommandRegistry, TablesAndLookups) {
  // Adding or removing a command or transport means updating these totals and the USB count below.
  EXPECT_EQ(command_registry().size(), 42u);
  EXPECT_EQ(transport_table().size(), 4u);
  // Lookups match the exact name, with no trimming or case folding.
  EXPECT_FALSE(find_command_spec("output_on ") );
  EXPECT_FALSE(find_transport("BLE"));
  // ota_chunk is registered but has no opcode, so finding a row does not mean that it can be
  // encoded.
  EXPECT_FALSE(find_command_spec("ota_chunk")->has_opcode);
  EXPECT_EQ(find_command_spec("lora_keys_set")->opcode, 0x25);
  EXPECT_EQ(find_command_spec("lora_keys_set")->cap, 24u);
  std::size_t usb = 0;
  for (const auto& row : command_registry()) usb += command_rides_transport(row, kTransportUsbRs485) ? 1 : 0;
  EXPECT_EQ(usb, 18u);
}

TEST(CommandRegistry, TransportGate) {
  struct Case { const char* command; const char* transport; const char* error; };
  // An empty error means the pair is allowed. The transport is checked before the encoding:
  // modbus_config_bulk over lora is told that it rides ble, and only over ble does it learn that
  // it has no wire encoding.
  const Case cases[] = {
      {"mode_set", "lora", "command 'mode_set' cannot be sent over 'lora': it rides ble"},
      {"modbus_test_read", "ble", "command 'modbus_test_read' cannot be sent over 'ble': it rides lora or sidewalk"},
      {"output_target_set", "usb_rs485", "command 'output_target_set' cannot be sent over 'usb_rs485': it rides ble or lora"},
      {"sidewalk_provision", "lora", "command 'sidewalk_provision' cannot be sent over 'lora': it rides ble"},
      {"modbus_config_bulk", "ble", "command 'modbus_config_bulk' has no wire encoding, so it cannot be sent over 'ble'"},
      {"modbus_config_bulk", "lora", "command 'modbus_config_bulk' cannot be sent over 'lora': it rides ble"},
      {"output_on", "BLE", "'BLE' is not a Controller transport (known: ble, lora, sidewalk, usb_rs485)"},
      {"output_on ", "ble", "'output_on ' is not a Controller command"},
      {"output_on", "sidewalk", ""},
      {"lora_p2p_config_set", "usb_rs485", ""},
      {"lora_p2p_config_set", "ble", ""},
      {"output_target_set", "ble", ""},
  };
  for (const auto& c : cases) {
    auto r = check_command_transport(c.command, c.transport);
    EXPECT_EQ(r.ok() ? "" : r.error(), c.error) << c.command << " over " << c.transport;
  }
}

}  // namespace
}  // namespace halvora::protocol
