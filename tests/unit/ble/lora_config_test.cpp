// The sensor's byte commands (exact bytes, nothing reversed), the calibration acknowledgement rule
// and the names the commands accept.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/ble/lora_config.hpp"
#include "proto/device/identity.hpp"

namespace halvora::core::ble {
namespace {

// The tests set encoder output against complete byte strings written as hex, so a wrong order, a
// missing byte and an extra byte all show. key_0_to_f() supplies a key whose sixteen bytes all
// differ, which makes any reversal visible. The acknowledgement check and the name lookups are run
// over tables of accepted and refused input, and refusals are compared down to their text.
AppKey key_0_to_f() {
  AppKey k;
  // The bytes run 0x00, 0x11, 0x22 up to 15 * 0x11 = 0xFF, which just fits a byte.
  for (int i = 0; i < 16; ++i) k.data()[i] = static_cast<std::uint8_t>(i * 0x11);
  return k;
}

TEST(LoraCommands, BytesFollowTheTextOrderOfEuisAndKeys) {
  const Eui join{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77};
  const AppKey key = key_0_to_f();
  // Arguments follow the command's letters directly, with no length field. An interval of 180
  // becomes the single byte 0xB4, and the profile carries its network byte before the EUI and the
  // key.
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    const char* hex;
  } cases[] = {
      {"profile", lora_profile_command(kChirpstackProfile, join, key),
       "4c2b050011223344556677" "00112233445566778899aabbccddeeff"},
      {"subband", lora_subband_command(1), "4c4201"},
      {"network ttn", lora_network_command(static_cast<std::uint8_t>(LoraNetwork::Ttn)), "4c4304"},
      {"app eui", lora_app_eui_command(join), "4c450011223344556677"},
      {"app key", lora_app_key_command(key), "4c4b00112233445566778899aabbccddeeff"},
      {"identity", identity_read_command(), "4c49"},
      {"interval 180", uplink_interval_command(180), "56b4"},
      {"restart", restart_command(), "5a"},
      {"calibrate ec", calibration_command(CalibrationKind::Ec), "450000000000"},
      {"calibrate dry air", calibration_command(CalibrationKind::DryAir), "410000000000"},
      {"calibrate water", calibration_command(CalibrationKind::DistilledWater), "440000000000"},
  };
  for (const auto& c : cases) EXPECT_EQ(core::hex_lower(c.bytes), c.hex) << c.name;
  // Three leading bytes, eight of the EUI and sixteen of the key make 27.
  EXPECT_EQ(lora_profile_command(5, join, key).size(), 27u);
}

TEST(LoraCommands, CalibrationAcknowledgementIsExactlyOneG) {
  // The length is judged before the value: 0x47 0x47 is refused although both bytes are 'G'. A
  // lower-case 'g' (0x67) is refused too.
  struct Case {
    std::vector<std::uint8_t> value;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {{0x47}, nullptr},
      {{}, "invalid packet: calibration response was empty"},
      {{0x47, 0x00}, "invalid packet: calibration response must contain exactly one byte, received 2"},
      {{0x47, 0x47}, "invalid packet: calibration response must contain exactly one byte, received 2"},
      {{0x4E}, "BLE error: calibration failed: expected ACK 'G', received 0x4E"},
      {{0x67}, "BLE error: calibration failed: expected ACK 'G', received 0x67"},
  };
  for (const auto& c : cases) {
    auto e = check_calibration_ack(c.value);
    if (c.error == nullptr) {
      // The message is streamed only when the expectation fails, and then e holds an error, so an
      // accepted value is not dereferenced.
      EXPECT_FALSE(e.has_value()) << e->message();
    } else {
      // ASSERT leaves the test here, since the next line reads the error.
      ASSERT_TRUE(e.has_value()) << c.error;
      EXPECT_EQ(e->message(), c.error);
    }
  }
}

TEST(LoraCommands, NetworkNamesAreTrimmedAndCaseBlindCalibrationKindsExact) {
  EXPECT_EQ(lora_network_from_name(" ttn "), LoraNetwork::Ttn);
  EXPECT_EQ(lora_network_from_name("chirpstack"), LoraNetwork::Chirpstack);
  EXPECT_EQ(lora_network_from_name("Disabled"), LoraNetwork::Disabled);
  // Only blanks at the ends are dropped, so "T T N" stays unknown, and a longer name such as
  // "TTN2" does not match by its beginning.
  for (const char* bad : {"UNKNOWN", "", "  ", "TTN2", "T T N"}) EXPECT_FALSE(lora_network_from_name(bad)) << bad;
  EXPECT_STREQ(lora_network_name(LoraNetwork::Other), "OTHER");

  EXPECT_EQ(calibration_kind_from_text("dry_air"), CalibrationKind::DryAir);
  EXPECT_EQ(calibration_kind_from_text("distilled_water"), CalibrationKind::DistilledWater);
  // These texts are matched as they stand: a capital letter or a blank at either end is enough to
  // refuse them.
  for (const char* bad : {"Dry_Air", " ec", "ec ", "EC", ""}) EXPECT_FALSE(calibration_kind_from_text(bad)) << bad;
  EXPECT_STREQ(calibration_reference_name(CalibrationKind::DryAir), "220 \u03a9 calibration block");
}

TEST(LoraCommands, GeneratedKeysDifferAndReadAsLowerHex) {
  auto a = generate_app_key();
  auto b = generate_app_key();
  ASSERT_TRUE(a && b);
  // Two keys of sixteen random bytes could in principle be equal, but the chance is too small to
  // matter. Both results are asserted first because they may be empty.
  EXPECT_NE(a->hex_lower().view(), b->hex_lower().view());
  EXPECT_EQ(key_0_to_f().hex_lower().view(), "00112233445566778899aabbccddeeff");
  EXPECT_TRUE(AppKey().blank());
}

}  // namespace
}  // namespace halvora::core::ble
