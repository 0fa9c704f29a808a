// The sensor update's input: version texts and the base64 image.
#include <gtest/gtest.h>

#include "core/edge_link/base64.hpp"
#include "desktop/sensor_firmware.hpp"

namespace halvora::desktop {
namespace {

// Pins what the sensor update accepts as input and what it answers. Version texts go through
// parse_version_triple and firmware_at_least. Images are built by gbl_base64 and handed to
// decode_sensor_image, whole or damaged in one way at a time. The last test fixes the JSON answer
// and the outcome words. The tests share no state, so they can run in any order.
TEST(VersionTriple, AcceptedAndRefusedTexts) {
  const VersionTriple v123{1, 2, 3};
  for (const char* text : {"v1.2.3", "1.2.3", "vv1.2.3", "+1.2.3", "  v1.2.3 \t", "1.+2.3"})
    EXPECT_EQ(parse_version_triple(text), std::optional<VersionTriple>(v123)) << text;
  // 4294967296 is one more than a 32-bit part can hold, so the text is refused instead of wrapping
  // round to 0.
  for (const char* text : {"1.2", "1.2.3.4", "1..3", "1.2.x", "V1.2.3", "1.2.-3", "1.2.+", "", "1.2.4294967296",
                           "a1.2.3", "1.2.3x"})
    EXPECT_EQ(parse_version_triple(text), std::nullopt) << text;
  EXPECT_EQ(parse_version_triple("4294967295.0.0"), std::optional<VersionTriple>(VersionTriple{4294967295u, 0, 0}));
}

TEST(VersionTriple, AtLeastComparesMajorFirst) {
  const VersionTriple want{1, 2, 3};
  EXPECT_TRUE(firmware_at_least("1.2.3", want));
  // Parts compare as numbers: 10 beats 2 here, although as plain text "1.10.0" sorts before
  // "1.2.3".
  EXPECT_TRUE(firmware_at_least("1.10.0", want));
  EXPECT_TRUE(firmware_at_least("2.0.0", want));
  EXPECT_FALSE(firmware_at_least("1.2.2", want));
  EXPECT_FALSE(firmware_at_least("0.9.9", want));
  // Text that does not parse counts as not new enough.
  EXPECT_FALSE(firmware_at_least("garbage", want));
}

std::string gbl_base64(std::size_t size) {
  std::string bytes(size, '\x11');
  const char tag[] = {'\xEB', '\x17', '\xA6', '\x03'};
  // The tag overwrites the first filler bytes. With size 3 the loop stops before the last tag
  // byte, which gives valid base64 of an image with a cut tag.
  for (std::size_t i = 0; i < 4 && i < size; ++i) bytes[i] = tag[i];
  return core::edge_link::base64_encode(bytes);
}

TEST(SensorImage, StrictBase64SizeAndTag) {
  EXPECT_TRUE(decode_sensor_image(gbl_base64(1000)));
  EXPECT_TRUE(decode_sensor_image("  " + gbl_base64(1000) + "\n"));
  EXPECT_TRUE(decode_sensor_image(gbl_base64(kSensorImageMaxBytes)));
  EXPECT_FALSE(decode_sensor_image(gbl_base64(kSensorImageMaxBytes + 1)));
  EXPECT_FALSE(decode_sensor_image(gbl_base64(3)));
  EXPECT_FALSE(decode_sensor_image(""));
  // 100 bytes encode to 136 characters with two padding signs at the end; dropping one leaves 135,
  // which is not a multiple of four.
  auto text = gbl_base64(100);
  EXPECT_FALSE(decode_sensor_image(text.substr(0, 10) + "*" + text.substr(10)));     // stray character
  EXPECT_FALSE(decode_sensor_image(text.substr(0, 10) + "\n" + text.substr(10)));    // no inner white space
  EXPECT_FALSE(decode_sensor_image(text.substr(0, text.size() - 1)));                // padding missing
  EXPECT_FALSE(decode_sensor_image(core::edge_link::base64_encode(std::string(100, '\x11'))));  // no GBL tag
}

TEST(SensorImage, OutcomeWordsAndAnswer) {
  EXPECT_EQ(sensor_update_result_json({SensorUpdateOutcome::Updated, "1.2.3"}).dump(),
            R"({"outcome":"updated","version":"1.2.3"})");
  // A missing version is written as null, so the member stays in the answer.
  EXPECT_EQ(sensor_update_result_json({SensorUpdateOutcome::NoFirmware, std::nullopt}).dump(),
            R"({"outcome":"no_firmware","version":null})");
  EXPECT_STREQ(outcome_wire_text(SensorUpdateOutcome::NotReached), "not_reached");
  EXPECT_STREQ(outcome_wire_text(SensorUpdateOutcome::NotVerified), "not_verified");
  EXPECT_STREQ(outcome_log_name(SensorUpdateOutcome::Stuck), "Stuck");
}

}  // namespace
}  // namespace halvora::desktop
