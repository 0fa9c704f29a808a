// Pure pieces of the BLE foundation: advertisement decoding, the controller request check, UUIDs and
// addresses, back-off and the window text.
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "core/ble/advertisement.hpp"
#include "core/ble/connection.hpp"
#include "core/ble/controller_request.hpp"

namespace halvora::core::ble {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
// The bytes stand in the order in which the address is written, so index 0 is the leading C0.
constexpr platform::ble::Address kAddr = {0xC0, 0x12, 0x34, 0x56, 0x78, 0x9A};

// The worked example: serial A1000001, firmware 3.1.2, VPD 1.234, EU868, coco, CHIRPSTACK.
Bytes example(std::size_t length = 23) {
  // The packet is built at 27 bytes, the longest form with fields of its own, and then cut or
  // extended. The fields set here lie below offset 23, so they survive in the shortest valid
  // packet.
  Bytes p(27, 0);
  // Numbers are little-endian: bytes 0 to 3 are 01 00 00 A1, the serial 0xA1000001, and D2 04 at
  // offset 9 is 1234, read as 1.234. In byte 5 the low nibble is the minor version and the high
  // one the patch, so 0x21 after a 3 gives 3.1.2.
  p[0] = 0x01; p[3] = 0xA1; p[4] = 3; p[5] = 0x21; p[9] = 0xD2; p[10] = 0x04; p[17] = 0x62; p[19] = 0x21; p[20] = 0x05;
  p.resize(length);
  return p;
}

TEST(AdvertisementTest, WorkedExample) {
  auto d = decode_advertisement(example(), kAddr);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->serial_number, 0xA1000001u);
  EXPECT_EQ(d->hex_serial_number, "A1000001");
  EXPECT_EQ(d->firmware_version, "3.1.2");
  EXPECT_FALSE(d->fw4_flag_a || d->fw4_flag_b || d->fw4_flag_c);
  EXPECT_DOUBLE_EQ(d->vpd, 1.234);
  EXPECT_EQ(d->lora_region_name, "EU868");
  EXPECT_EQ(d->adv_low_nibble_17, 2);
  EXPECT_EQ(d->substrate, std::optional<std::string>("coco"));
  EXPECT_EQ(d->pair_status, 1);
  EXPECT_EQ(d->lora_network_name, "CHIRPSTACK");
  EXPECT_EQ(d->peripheral_id, "C0:12:34:56:78:9A");
  // A packet of 23 bytes ends before the tail, so its three optional fields stay empty.
  EXPECT_FALSE(d->adv_byte_23 || d->adv_hundredths_23 || d->adv_hundredths_25);
}

TEST(AdvertisementTest, RefusedLengths) {
  struct Case {
    std::size_t length;
    const char* text;
  };
  // Two checks refuse a length. Below 23 the packet is too short for the fixed part; 25 and 26
  // pass that, but are too long for the one-byte tail and too short for the tail that needs 27
  // bytes.
  for (auto c : {Case{0, "invalid packet: advertising packet too short: 0 bytes (need 23)"},
                 Case{22, "invalid packet: advertising packet too short: 22 bytes (need 23)"},
                 Case{25, "invalid packet: invalid advertising payload: input ended at offset 0: need 27 bytes, have 25"},
                 Case{26, "invalid packet: invalid advertising payload: input ended at offset 0: need 27 bytes, have 26"}}) {
    auto d = decode_advertisement(example(c.length), kAddr);
    ASSERT_FALSE(d.ok()) << c.length;
    EXPECT_EQ(d.error().message(), c.text);
  }
}

TEST(AdvertisementTest, TailFormsByLength) {
  auto p24 = example(24);
  p24[23] = 0x7F;
  EXPECT_EQ(decode_advertisement(p24, kAddr)->adv_byte_23, std::optional<std::uint8_t>(0x7F));

  auto p27 = example(27);
  p27[23] = 0xFF; p27[24] = 0xFF; p27[25] = 0x10; p27[26] = 0x27;
  auto d27 = decode_advertisement(p27, kAddr);
  EXPECT_FALSE(d27->adv_hundredths_23);
  // Bytes 10 27 are 0x2710 = 10000 hundredths, hence 100.0. FF FF in the pair before them means no
  // value, and byte 23 is not also reported as a single byte in this form.
  EXPECT_EQ(d27->adv_hundredths_25, std::optional<double>(100.0));
  EXPECT_FALSE(d27->adv_byte_23);

  auto p40 = p27;
  p40.resize(40, 0xEE);
  // Bytes from offset 27 on are ignored, so the 0xEE filling changes no field.
  EXPECT_EQ(*decode_advertisement(p40, kAddr), *d27);
}

TEST(AdvertisementTest, FlagsVersionAndNames) {
  struct Case {
    std::uint8_t major, minor_patch;
    bool flags;
    const char* version;
  };
  // The flags are off for major versions 2 and 3 and on for 4 and 255. Each nibble is printed as a
  // decimal number, so 0xF0 after major 2 gives 2.0.15.
  for (auto c : {Case{3, 0x00, false, "3.0.0"}, Case{4, 0x00, true, "4.0.0"}, Case{255, 0x11, true, "255.1.1"},
                 Case{2, 0xF0, false, "2.0.15"}}) {
    auto p = example();
    p[4] = c.major;
    p[5] = c.minor_patch;
    auto d = decode_advertisement(p, kAddr);
    // Together the two checks demand that all three flags agree: if just one differed, "and" would
    // be false and "or" true, and one of them would fail.
    EXPECT_EQ(d->fw4_flag_a && d->fw4_flag_b && d->fw4_flag_c, c.flags);
    EXPECT_EQ(d->fw4_flag_a || d->fw4_flag_b || d->fw4_flag_c, c.flags);
    EXPECT_EQ(d->firmware_version, c.version);
  }
  EXPECT_STREQ(lora_region_name(0), "UNKNOWN");
  // 10 is the last region with a name and 6, below, the last network; zero and the number after
  // the last give UNKNOWN.
  EXPECT_STREQ(lora_region_name(10), "RU864");
  EXPECT_STREQ(lora_region_name(11), "UNKNOWN");
  EXPECT_STREQ(lora_network_name(0), "UNKNOWN");
  EXPECT_STREQ(lora_network_name(6), "OTHER");
  EXPECT_STREQ(lora_network_name(7), "UNKNOWN");
  // Zero means that no substrate is given, which is not the same as an unknown one. The values 5
  // and 14 are the ends of the range read as "unknown", and 15 has a meaning of its own.
  EXPECT_EQ(substrate_name(0), std::nullopt);
  EXPECT_EQ(substrate_name(4), std::optional<std::string>("mineral"));
  EXPECT_EQ(substrate_name(5), std::optional<std::string>("unknown"));
  EXPECT_EQ(substrate_name(14), std::optional<std::string>("unknown"));
  EXPECT_EQ(substrate_name(15), std::optional<std::string>("unconfigured"));
}

TEST(ControllerRequestTest, ChecksInOrder) {
  const std::string ok_id = "HALVORA-QEL-00AB";
  const std::int64_t ctrl = 0xF10000AB;
  struct Case {
    std::string id;
    // Wider than the 32-bit serial number, so that -1 and 4294967296, one above the largest 32-bit
    // value, can be passed in and refused instead of wrapping.
    std::int64_t serial;
    std::string token;
    const char* error;  // nullptr: passes
  };
  // A token may have up to 16384 bytes. White space at either end is refused, including the
  // no-break space C2 A0 and the ideographic space E3 80 80, but is accepted inside. The identity
  // must match exactly, upper case included, and 0xE10000AB fails although its last four digits
  // are the 00AB of the identity.
  for (auto& c : std::vector<Case>{
           {ok_id, ctrl, std::string(16384, 'a'), nullptr},
           {ok_id, ctrl, std::string(16385, 'a'), "a valid signed-in session is required for controller maintenance"},
           {ok_id, ctrl, "token\n", "a valid signed-in session is required for controller maintenance"},
           {ok_id, ctrl, "\xC2\xA0token", "a valid signed-in session is required for controller maintenance"},
           {ok_id, ctrl, "token\xE3\x80\x80", "a valid signed-in session is required for controller maintenance"},
           {ok_id, ctrl, "to ken", nullptr},
           {ok_id, -1, "", "Controller serial number is invalid"},
           {ok_id, 4294967296LL, "", "Controller serial number is invalid"},
           {"HALVORA-QEL-00ab", ctrl, "", "Controller identity is invalid"},
           {"HALVORA-QEL-00AB ", ctrl, "", "Controller identity is invalid"},
           {ok_id, 0xE10000AB, "", "Controller identity is invalid"},
           {ok_id, ctrl, "", nullptr}}) {
    auto r = check_controller_request(c.id, c.serial, c.token);
    if (c.error == nullptr) {
      ASSERT_TRUE(r.ok()) << r.error();
      // An empty token is no error: the check passes and the result holds no token.
      EXPECT_EQ(r->has_value(), !c.token.empty());
      if (r->has_value()) {
        EXPECT_EQ((*r)->view(), c.token);
      }
    } else {
      ASSERT_FALSE(r.ok()) << c.id << " " << c.serial;
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

TEST(GattIdentifiersTest, VendorUuidsAndTextForms) {
  EXPECT_EQ(vendor_uuid(0).text(), "4a48616c-766f-7261-0000-000000000000");
  // The number fills the fourth group as four hex digits, so 10 becomes 000a.
  EXPECT_EQ(vendor_uuid(10).text(), "4a48616c-766f-7261-000a-000000000000");
  EXPECT_EQ(vendor_uuid(0xBEEF).text(), "4a48616c-766f-7261-beef-000000000000");
  EXPECT_EQ(platform::ble::Uuid::parse("6CAFECC2-28B8-4BA4-B9DA-3C4B507275E1"), kSecurityService);
  // A 16-bit UUID is widened with the Bluetooth base UUID, its digits ending the first group.
  EXPECT_EQ(platform::ble::Uuid::parse("180a")->text(), "0000180a-0000-1000-8000-00805f9b34fb");
  // The last group has 11 digits instead of 12, so nothing is parsed.
  EXPECT_FALSE(platform::ble::Uuid::parse("6cafecc2-28b8-4ba4-b9da-3c4b507275e"));
  EXPECT_EQ(platform::ble::address_text(kAddr), "C0:12:34:56:78:9A");
  EXPECT_EQ(platform::ble::parse_address("c0:12:34:56:78:9a"), kAddr);
  EXPECT_FALSE(platform::ble::parse_address("C0:12:34:56:78"));
}

TEST(BackoffTest, DoublesFromHalfASecondUpToAMinute) {
  Backoff b{500ms, 60s, 500ms};
  std::vector<std::chrono::nanoseconds> got;
  // double_backoff returns the wait before doubling it, so the first result is the starting 500ms.
  // After 32s the doubled 64s is held at the maximum of 60s.
  for (int i = 0; i < 10; ++i) got.push_back(double_backoff(b));
  EXPECT_EQ(got, (std::vector<std::chrono::nanoseconds>{500ms, 1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s, 60s}));
  Backoff huge{1ns, std::chrono::nanoseconds::max(), std::chrono::nanoseconds::max() - std::chrono::nanoseconds(1)};
  double_backoff(huge);
  EXPECT_EQ(huge.current, std::chrono::nanoseconds::max());  // an overflowing doubling is the maximum
}

TEST(DurationTextTest, DebugForm) {
  EXPECT_EQ(duration_text(5s), "5s");
  // A fraction is written without trailing zeros, and a time below one second changes to
  // milliseconds.
  EXPECT_EQ(duration_text(1500ms), "1.5s");
  EXPECT_EQ(duration_text(300ms), "300ms");
  EXPECT_EQ(duration_text(15s), "15s");
}

}  // namespace
}  // namespace halvora::core::ble
