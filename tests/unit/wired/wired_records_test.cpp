// The status and device information records as the commands answer them.
#include <gtest/gtest.h>

#include "core/wired/wired_reads.hpp"

using namespace halvora;
using namespace halvora::core::wired;

namespace {

// Checks the JSON records built from the controller's status and device information. Status tests
// start from raw bytes and pass through decode_wired_status to status_json; device tests fill a
// wire struct and pass through device_info_from_wire to device_info_json. hex supplies bytes from
// text, two digits each, and ignores an odd last digit.
std::vector<std::uint8_t> hex(std::string_view h) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(std::uint8_t(std::stoul(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

TEST(WiredStatus, DecodesChannelsByName) {
  // Byte 0 is the device fault, 1 to 4 the channel states, 5 to 8 their faults, 9 to 12 the levels
  // and 13 to 20 the currents, low byte first. So 02 reads "on", 64 is level 100, and F4 01 is
  // 0x01F4, or 500 mA.
  auto body = hex("000201000000000000640000" "00F401" "00000000000000");
  // The text gives 22 bytes; the last is cut to reach the record's 21.
  body.resize(21);
  auto s = decode_wired_status(body);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(status_json(*s).dump(),
            R"({"deviceFault":"none","channels":[{"state":"on","fault":"none","levelPct":100,"currentMa":500},)"
            R"({"state":"off","fault":"none","levelPct":0,"currentMa":0},)"
            R"({"state":"unknown","fault":"none","levelPct":0,"currentMa":0},)"
            R"({"state":"unknown","fault":"none","levelPct":0,"currentMa":0}]})");
}

TEST(WiredStatus, LimitsAndLengths) {
  // Levels and currents may use their full range, 255 and 65535, while the fault and state bytes
  // are lowered to the highest values accepted.
  std::vector<std::uint8_t> max(21, 0xFF);
  max[0] = 15;
  for (int i = 1; i <= 4; ++i) max[i] = 4;
  for (int i = 5; i <= 8; ++i) max[i] = 15;
  auto ok = decode_wired_status(max);
  ASSERT_TRUE(ok.ok());
  auto j = status_json(*ok);
  EXPECT_EQ(j["deviceFault"], "no_load_current");
  EXPECT_EQ(j["channels"][3]["state"], "closed");
  EXPECT_EQ(j["channels"][3]["levelPct"], 255);
  EXPECT_EQ(j["channels"][3]["currentMa"], 65535);

  struct Case {
    std::size_t index;
    std::uint8_t value;
  };
  // Each case puts one field a single step above its limit and leaves the others valid.
  for (Case c : {Case{0, 16}, Case{1, 5}, Case{8, 16}}) {
    auto bad = max;
    bad[c.index] = c.value;
    auto r = decode_wired_status(bad);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "invalid wire field value");
  }
  auto short_body = decode_wired_status(std::vector<std::uint8_t>(20, 0));
  ASSERT_FALSE(short_body.ok());
  EXPECT_EQ(short_body.error().message(), "invalid length 20, expected 21");
  // Only a short body is refused; the nine bytes beyond the record are accepted.
  EXPECT_TRUE(decode_wired_status(std::vector<std::uint8_t>(30, 0)).ok());
}

TEST(WiredDeviceInfo, RecordFollowsTheWireRecord) {
  proto::WiredDeviceInfo w;
  w.provisioned = 1;
  w.state = 1;
  w.hw_rev = 3;
  w.serial = 0xF1001234;
  w.dev_eui = {0x0a, 0x1b, 0x2c, 0x3d, 0x40, 0x00, 0x12, 0x34};
  w.fw_version = "2.1.0";
  w.mode = 1;
  w.rs485_role = 3;
  w.rs485_baud = 115200;
  // The device id ends in 1234, the last four hex digits of both the serial and the dev_eui given
  // above.
  EXPECT_EQ(device_info_json(device_info_from_wire(w)).dump(),
            R"({"device_id":"HALVORA-QEL-1234","serial":"F1001234","hw_rev":"RevC","fw_version":"2.1.0",)"
            R"("mode":"ac","provisioned":true,"dev_eui":"0a1b2c3d40001234","rs485_role":"usb_app","rs485_baud":115200})");

  proto::WiredDeviceInfo blank;
  blank.fw_version = "0.9";
  blank.rs485_baud = 9600;
  auto j = device_info_json(device_info_from_wire(blank));
  EXPECT_EQ(j["device_id"], "HALVORA-QEL?0000");
  EXPECT_EQ(j["serial"], "00000000");
  EXPECT_EQ(j["hw_rev"], "Rev0");
  // An unset dev_eui is left out of the record, whereas the unset serial is still printed as eight
  // zeros.
  EXPECT_FALSE(j.contains("dev_eui"));
  EXPECT_EQ(j["provisioned"], false);
}

TEST(WiredDeviceInfo, HardwareRevisionNames) {
  // 1 to 26 map to the letters A to Z; 0 and anything from 27 up keep their number.
  const std::pair<int, const char*> cases[] = {{0, "Rev0"}, {1, "RevA"}, {3, "RevC"}, {26, "RevZ"}, {27, "Rev27"},
                                               {255, "Rev255"}};
  for (auto [n, name] : cases) EXPECT_EQ(hardware_revision_text(std::uint8_t(n)), name);
}

}  // namespace
