// The pure steps of controller LoRa provisioning: the DevEUI read from Device Info, the block and
// all-zero checks, and the lora_keys_set frames against bytes written out by hand.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/controller/lora_provisioning.hpp"

namespace halvora::core::controller {
namespace {

// Copies by iterator range, so the length comes from the string and embedded NULs survive; rows
// that need a NUL therefore append it to a std::string instead of relying on a literal.
std::vector<std::uint8_t> bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

TEST(ControllerDevEuiTest, DeviceInfoForms) {
  const std::string no_field =
      "Controller Device Info has no dev_eui field — the controller firmware is too old for LoRa provisioning";
  struct Case {
    const char* name;
    std::string value;
    // One column serves both outcomes: the loop compares it with the DevEUI on success and with
    // the error text otherwise.
    std::string dev_eui_or_error;
  };
  const Case cases[] = {
      {"plain", R"({"dev_eui":"0a1b2c3d40000001"})", "0a1b2c3d40000001"},
      {"colons, upper case, NULs after", std::string(R"({"dev_eui":"0A:1B:2C:3D:40:00:00:01"})") + std::string(4, '\0'),
       "0a1b2c3d40000001"},
      {"bytes after the first NUL are ignored", std::string(R"({"dev_eui":"0a1b2c3d40000001"})") + '\0' + "junk",
       "0a1b2c3d40000001"},
      {"not JSON", "dev_eui=1", "Controller Device Info returned invalid JSON"},
      {"empty", "", "Controller Device Info returned invalid JSON"},
      {"an array", R"(["0a1b2c3d40000001"])", no_field},
      {"missing", R"({"serial":"F1000001"})", no_field},
      {"a number", R"({"dev_eui":1})", no_field},
      {"15 digits", R"({"dev_eui":"0a1b2c3d4000000"})", "Controller Device Info dev_eui is not 16 hex chars (got 15)"},
      {"17 digits with separators", R"({"dev_eui":"0a-1b-2c-3d-40-00-00-01-0"})",
       "Controller Device Info dev_eui is not 16 hex chars (got 17)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = controller_dev_eui_from_device_info(bytes_of(c.value));
    if (r) EXPECT_EQ(*r, c.dev_eui_or_error);
    else EXPECT_EQ(r.error(), c.dev_eui_or_error);
  }
}

// The block is the first nine hex digits, matched in either case: 0a1b2c3d4... passes,
// 0a1b2c3d5... does not. An all-zero DevEUI also lies outside the block yet gets its own message,
// so the zero check has to come first.
TEST(ControllerDevEuiTest, BlockAndZeroChecks) {
  EXPECT_TRUE(check_controller_dev_eui("0a1b2c3d40000001").ok());
  EXPECT_TRUE(check_controller_dev_eui("0A1B2C3D4FFFFFFF").ok());
  EXPECT_EQ(check_controller_dev_eui("0000000000000000").error(),
            "Controller reports an all-zero DevEUI; its factory identity is missing. Re-run factory provisioning "
            "before LoRa provisioning.");
  EXPECT_EQ(check_controller_dev_eui("0a1b2c3d50000001").error(),
            "Controller DevEUI 0a1b2c3d50000001 is outside the Halvora OUI-36 block (0A1B2C3D4); refusing to "
            "provision a foreign identity");
}

TEST(LoraKeysFramesTest, BeginDataCommit) {
  std::array<std::uint8_t, kAppKeyBytes> key{};
  // Sixteen distinct bytes, A0 to AF, so a dropped or swapped key byte changes the data frame and
  // its checksum.
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(0xA0 + i);
  auto frames = lora_keys_set_frames(0x5C, key);
  ASSERT_TRUE(frames.ok()) << frames.error().message();
  ASSERT_EQ(frames->size(), 3u);
  // The two bytes after the four zeros are the body length, low byte first: 8 fixed bytes and 16
  // key bytes make 24. The second byte of all three frames repeats the 0x5C passed in.
  EXPECT_EQ((*frames)[0], (std::vector<std::uint8_t>{0x14, 0x5C, 0x25, 0, 0, 0, 0, 24, 0}));
  // The first four bytes are the frame's own head; the body that the length and the CRC cover
  // begins at 0x0A.
  std::vector<std::uint8_t> data{0x15, 0x5C, 0, 0, 0x0A, 0x1B, 0x2C, 0x3D, 0, 0, 0, 0};
  data.insert(data.end(), key.begin(), key.end());
  EXPECT_EQ((*frames)[1], data);
  // CRC-32/ISO-HDLC of the 24 body bytes, worked out with zlib's crc32 (0x98C73758), little-endian.
  EXPECT_EQ((*frames)[2], (std::vector<std::uint8_t>{0x16, 0x5C, 24, 0, 0x58, 0x37, 0xC7, 0x98}));
}

}  // namespace
}  // namespace halvora::core::controller
