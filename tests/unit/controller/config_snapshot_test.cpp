// The channel snapshot decoder and the schedule synchronisation frames.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/controller/config_snapshot.hpp"
#include "core/controller/schedule_sync.hpp"

namespace halvora::core::controller {
namespace {

std::vector<std::uint8_t> snapshot(std::size_t records, std::size_t length = 0) {
  std::vector<std::uint8_t> s{0x18, 2, 4};
  for (std::uint8_t ch = 0; ch < 4; ++ch) {
    std::uint8_t type = ch == 3 ? 9 : ch + 1;
    s.insert(s.end(), {type, 1, 2, std::uint8_t(10 + ch), 4, 5, 6, 7, 1, 2, 3, 4});
  }
  s.insert(s.end(), {0xA5, 1, 0, 0, 0, std::uint8_t(records)});
  for (std::size_t i = 0; i < records; ++i) s.insert(s.end(), {1, 0, 0, 0, 2, 3, 4, 0, 5, 0, 0, 0});
  if (length) s.resize(length);
  return s;
}

TEST(ConfigSnapshot, DecodesAndAnswers) {
  for (std::size_t n : {0u, 16u}) {
    auto bytes = snapshot(n);
    ASSERT_EQ(bytes.size(), 57 + 12 * n);
    auto s = decode_config_snapshot(bytes);
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(s->records.size(), n);
    EXPECT_EQ(s->device_flags, 0xA5);
    auto json = nlohmann::ordered_json::parse(config_snapshot_json(0xF1000001, *s));
    EXPECT_EQ(json["channels"].size(), 4u);
    EXPECT_EQ(json["channels"][0].dump(),
              R"({"ch":0,"deviceType":"dc_pulse_valve","deviceTypeCode":1,"valveType":1,"accessoryType":2,)"
              R"("rs485Address":10,"rs485Profile":4,"flags":5,"loadKind":6,"strokeDs":7})");
    EXPECT_TRUE(json["channels"][3]["deviceType"].is_null());
    EXPECT_EQ(json["channels"][3]["deviceTypeCode"], 9);
    EXPECT_EQ(json["deviceFlags"], 0xA5);
  }
}

TEST(ConfigSnapshot, RefusesWithTheWireText) {
  auto wrong_kind = snapshot(0);
  wrong_kind[0] = 0x19;
  auto wrong_version = snapshot(0);
  wrong_version[1] = 3;
  auto seventeen = snapshot(16);
  seventeen[56] = 17;
  auto two_short = snapshot(2, 69);
  struct Case {
    std::vector<std::uint8_t> bytes;
    std::string text;
  } cases[] = {
      {snapshot(0, 56), "invalid length 56, expected 57"},
      {wrong_kind, "invalid frame type 0x19, expected 0x18"},
      {two_short, "invalid length 69, expected 81"},
  };
  for (const auto& c : cases) {
    auto s = decode_config_snapshot(c.bytes);
    ASSERT_FALSE(s) << c.text;
    EXPECT_EQ(s.error().message(), "invalid packet: config snapshot did not decode: " + c.text);
  }
  EXPECT_FALSE(decode_config_snapshot(wrong_version));
  EXPECT_FALSE(decode_config_snapshot(seventeen));
}

nlohmann::json entry(int ch, const char* action = "on") {
  return {{"ch", ch}, {"days_mask", 127}, {"hour", 6}, {"minute", 30}, {"action", action},
          {"duration_s", 60}, {"level", 0}};
}

std::uint16_t xmodem(const std::vector<std::uint8_t>& data) {
  std::uint16_t crc = 0;
  for (auto b : data) {
    crc ^= std::uint16_t(b << 8);
    for (int i = 0; i < 8; ++i) crc = (crc & 0x8000) ? std::uint16_t((crc << 1) ^ 0x1021) : std::uint16_t(crc << 1);
  }
  return crc;
}

TEST(ScheduleSync, FramesAndCrcOverTheEntryBodiesOnly) {
  auto empty = build_schedule_sync(5, nlohmann::json::array());
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, (protocol::FrameList{{0x10, 5, 0, 0}, {0x12, 5, 0, 0, 0}}));

  auto frames = build_schedule_sync(0x0102, nlohmann::json::array({entry(0), entry(3, "off")}));
  ASSERT_TRUE(frames) << frames.error().message();
  ASSERT_EQ(frames->size(), 4u);
  EXPECT_EQ((*frames)[0], (protocol::Frame{0x10, 2, 1, 2}));
  EXPECT_EQ((*frames)[1][0], 0x11);
  EXPECT_EQ((*frames)[2][1], 1);
  std::vector<std::uint8_t> bodies((*frames)[1].begin() + 2, (*frames)[1].end());
  bodies.insert(bodies.end(), (*frames)[2].begin() + 2, (*frames)[2].end());
  const std::uint16_t crc = xmodem(bodies);
  EXPECT_EQ((*frames)[3], (protocol::Frame{0x12, 2, 1, std::uint8_t(crc), std::uint8_t(crc >> 8)}));
}

TEST(ScheduleSync, RefusalsBeforeTheRadio) {
  auto many = nlohmann::json::array();
  for (int i = 0; i < 256; ++i) many.push_back(entry(i % 4));
  auto r = build_schedule_sync(1, many);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("invalid packet: schedule sync encode failed: ")) << r.error().message();
  EXPECT_NE(r.error().message().find("'count'"), std::string::npos) << r.error().message();

  auto bad = build_schedule_sync(1, nlohmann::json::array({entry(0), entry(1, "dance")}));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("invalid packet: schedule sync CRC failed: ")) << bad.error().message();

  auto full = nlohmann::json::array();
  for (int i = 0; i < 255; ++i) full.push_back(entry(i % 4));
  auto ok = build_schedule_sync(1, full);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->size(), 257u);
}

}  // namespace
}  // namespace halvora::core::controller
