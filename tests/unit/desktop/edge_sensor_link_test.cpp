// The hex texts the sensor commands accept, the sensor serial check and the 300 s link
// confirmation that ties the identity read to the network write.
#include <gtest/gtest.h>

#include "desktop/edge_sensor_link.hpp"
#include "desktop/sensor_maintenance.hpp"
#include "proto/device/identity.hpp"

namespace halvora::desktop {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(SensorHexArgs, TrimmedExactDigitsInTextOrder) {
  auto eui = parse_eui_hex("AppEUI", " 0011223344556677\t");
  ASSERT_TRUE(eui);
  EXPECT_EQ(core::hex_lower(*eui), "0011223344556677");
  auto lower = parse_eui_hex("DevEUI", "1032547698badcfe");
  ASSERT_TRUE(lower);
  EXPECT_EQ(core::hex_lower(*lower), "1032547698badcfe");
  for (const char* bad : {"001122334455667", "00112233445566778", "0011223344556g77", "", "00 11223344556677"}) {
    auto r = parse_eui_hex("JoinEUI", bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), "JoinEUI must be exactly 16 hex characters (0-9, A-F)");
  }
  auto key = parse_app_key_hex(" 2B7E151628AED2A6ABF7158809CF4F3C ");
  ASSERT_TRUE(key);
  EXPECT_EQ(key->hex_lower().view(), "2b7e151628aed2a6abf7158809cf4f3c");
  for (const char* bad : {"2B7E151628AED2A6ABF7158809CF4F3", "2B7E151628AED2A6ABF7158809CF4F3C0"}) {
    auto r = parse_app_key_hex(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "AppKey must be exactly 32 hex characters (0-9, A-F)");
  }
}

TEST(SensorSerial, OnlyThirtyTwoBitSensorSerials) {
  EXPECT_TRUE(ensure_sensor_device(0xA1000001));
  EXPECT_TRUE(ensure_sensor_device(1));
  for (std::int64_t bad : {0LL, -1LL, 0x100000000LL}) EXPECT_EQ(ensure_sensor_device(bad).error(), "Sensor serial number is invalid");
  EXPECT_EQ(ensure_sensor_device(0xF1000001).error(), "Selected Bluetooth device is not a sensor");
  EXPECT_EQ(sensor_serial_text(0x1A1000001LL), "A1000001");
}

TEST(LinkConfirmation, LastsThreeHundredSecondsForItsSerialAndIsTakenOnce) {
  const core::ble::Eui eui{0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE};
  const auto t0 = Clock::now();
  struct Case {
    const char* name;
    std::uint32_t serial;
    Clock::duration later;
    bool found;
  } cases[] = {
      {"at once", 7, 0s, true},
      {"299 s", 7, 299s, true},
      {"exactly 300 s", 7, 300s, true},
      {"a nanosecond past 300 s", 7, 300s + 1ns, false},
      {"301 s", 7, 301s, false},
      {"another sensor", 8, 1s, false},
      {"clock went backwards", 7, -5s, true},
  };
  for (const auto& c : cases) {
    remember_link_confirmation(7, eui, t0);
    auto got = take_recent_link_confirmation(c.serial, t0 + c.later);
    EXPECT_EQ(got.has_value(), c.found) << c.name;
    if (got) {
      EXPECT_EQ(*got, eui) << c.name;
    }
    // Taken either way: a second take finds nothing.
    EXPECT_FALSE(take_recent_link_confirmation(7, t0)) << c.name;
  }
  // A later read replaces the record, whatever its serial.
  remember_link_confirmation(7, eui, t0);
  remember_link_confirmation(9, eui, t0);
  EXPECT_FALSE(take_recent_link_confirmation(7, t0));
  EXPECT_TRUE(blank_dev_eui({}));
  EXPECT_TRUE(blank_dev_eui({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
  EXPECT_FALSE(blank_dev_eui(eui));
}

}  // namespace
}  // namespace halvora::desktop
