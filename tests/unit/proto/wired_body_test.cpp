// Bodies inside USB-RS485 frames: hello reply, device information, firmware update bodies.
#include <gtest/gtest.h>

#include "proto/controller_wired_body.hpp"
#include "tests/support/test_hex.hpp"

namespace halvora::proto {
namespace {

using test::hex;
using test::unhex;

// Builds a reply of 1 version byte, 16 challenge bytes, 16 nonce bytes and an 8-byte little-endian
// value, 41 in all. The size checks let a test ask for a shorter or longer body without writing
// past its end.
std::vector<std::uint8_t> hello(std::uint8_t version, std::uint8_t challenge, std::uint8_t nonce, std::uint64_t value,
                                std::size_t size = 41) {
  // Everything else stays zero, so passing 0 for the challenge or the nonce makes that whole field
  // zero.
  std::vector<std::uint8_t> b(size, 0);
  b[0] = version;
  if (size > 1) b[1] = challenge;
  if (size > 17) b[17] = nonce;
  for (int i = 0; i < 8 && 33 + i < int(size); ++i) b[33 + i] = std::uint8_t(value >> (8 * i));
  return b;
}

// One nonzero byte is enough for the challenge and for the nonce. Each refused body differs from
// the accepted one in a single respect: one byte short, one byte long, another version, or a
// challenge, nonce or value of zero.
TEST(SessionHello, AcceptsMinimalAndRefusesMalformed) {
  auto ok = decode_session_hello_reply(hello(1, 1, 1, 1));
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->value, 1u);
  EXPECT_EQ(ok->challenge[0], 1);
  for (auto bad : {hello(1, 1, 1, 1, 40), hello(1, 1, 1, 1, 42), hello(2, 1, 1, 1), hello(1, 0, 1, 1),
                   hello(1, 1, 0, 1), hello(1, 1, 1, 0)})
    EXPECT_EQ(decode_session_hello_reply(bad).error(), WireError(wire::InvalidValue{}));
}

// version, provisioned, state, hw, serial, DevEUI, fw, mode, role, baud
std::vector<std::uint8_t> device_info(bool provisioned, std::uint32_t serial, const char* eui, const char* fw,
                                      std::uint8_t state, std::uint8_t hw, std::uint32_t baud = 115200) {
  std::vector<std::uint8_t> b{1, std::uint8_t(provisioned), state, hw};
  // The serial goes out low byte first, while the DevEUI below keeps the order in which it is
  // written.
  for (int i = 0; i < 4; ++i) b.push_back(std::uint8_t(serial >> (8 * i)));
  auto e = unhex(eui);
  b.insert(b.end(), e.begin(), e.end());
  std::string f(fw);
  // The firmware text follows its length byte, so the fields after it have no fixed offset.
  b.push_back(std::uint8_t(f.size()));
  b.insert(b.end(), f.begin(), f.end());
  b.push_back(2);
  b.push_back(1);
  for (int i = 0; i < 4; ++i) b.push_back(std::uint8_t(baud >> (8 * i)));
  return b;
}

// A provisioned device must have a DevEUI that ends in the low three bytes of its serial:
// 0xF100ABCD goes with 00ABCD, and 01ABCD is refused. Serial 0xA100ABCD has the same low bytes and
// is still refused, so the top byte counts too.
TEST(DeviceInfo, ConsistencyRule) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    bool ok;
  };
  // An unprovisioned device must have zero serial, DevEUI, state and hardware, while a provisioned
  // one needs a nonzero state and hardware. The firmware text has 1 to 16 characters and no blank.
  const Case cases[] = {
      {"provisioned", device_info(true, 0xF100ABCD, "0011223344 00ABCD", "1.2.3", 1, 3), true},
      {"eui mismatch", device_info(true, 0xF100ABCD, "0011223344 01ABCD", "1.2.3", 1, 3), false},
      {"sensor serial", device_info(true, 0xA100ABCD, "0011223344 00ABCD", "1.2.3", 1, 3), false},
      {"state 0 provisioned", device_info(true, 0xF100ABCD, "0011223344 00ABCD", "1.2.3", 0, 3), false},
      {"hw 0 provisioned", device_info(true, 0xF100ABCD, "0011223344 00ABCD", "1.2.3", 1, 0), false},
      {"unprovisioned", device_info(false, 0, "0000000000000000", "1.0", 0, 0), true},
      {"unprovisioned serial", device_info(false, 1, "0000000000000000", "1.0", 0, 0), false},
      {"unprovisioned hw", device_info(false, 0, "0000000000000000", "1.0", 0, 1), false},
      {"unprovisioned state", device_info(false, 0, "0000000000000000", "1.0", 1, 0), false},
      {"unprovisioned eui", device_info(false, 0, "0000000000000001", "1.0", 0, 0), false},
      {"fw blank", device_info(false, 0, "0000000000000000", "1 0", 0, 0), false},
      {"fw empty", device_info(false, 0, "0000000000000000", "", 0, 0), false},
      {"fw 16", device_info(false, 0, "0000000000000000", "0123456789abcdef", 0, 0), true},
      {"fw 17", device_info(false, 0, "0000000000000000", "0123456789abcdefg", 0, 0), false},
      {"baud 0", device_info(false, 0, "0000000000000000", "1.0", 0, 0, 0), false},
  };
  for (const auto& c : cases) {
    auto r = decode_wired_device_info(c.bytes);
    EXPECT_EQ(r.ok(), c.ok) << c.what;
    // The error is read only when decoding did fail, so a wrongly accepted body is reported once,
    // with its name.
    if (!c.ok && !r.ok()) {
      EXPECT_EQ(r.error(), WireError(wire::InvalidValue{})) << c.what;
    }
  }
  auto good = device_info(true, 0xF100ABCD, "0011223344 00ABCD", "1.2.3", 1, 3);
  auto info = decode_wired_device_info(good).value();
  EXPECT_EQ(info.serial, 0xF100ABCDu);
  EXPECT_EQ(info.fw_version, "1.2.3");
  EXPECT_EQ(controller_mode_name(info.mode), "dc");
  EXPECT_EQ(rs485_role_name(info.rs485_role), "modbus_slave");
  good.push_back(0);
  EXPECT_EQ(decode_wired_device_info(good).error(), WireError(wire::TrailingBytes{1}));
  // Ten bytes end inside the DevEUI, which takes bytes 8 to 15, so the input runs out instead of
  // holding a wrong value.
  good.resize(10);
  EXPECT_TRUE(decode_wired_device_info(good).error().is<wire::UnexpectedEnd>());
}

TEST(OtaBodies, ControlDataAndAck) {
  std::array<std::uint8_t, 10> begin{};
  auto n = encode_ota_control(OtaBegin{0xFE, 0x01020304, kOtaMaxImageSize}, begin);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 10u);
  // Operation 1, the byte 0xFE, then two little-endian u32 fields. The last is the largest image
  // size, 0x00180000, which is still accepted; one byte more and a size of 0 are both refused
  // below.
  EXPECT_EQ(hex(begin), "01fe0403020100001800");
  EXPECT_EQ(encode_ota_control(OtaBegin{3, 1, 10}, begin).error(), WireError(wire::InvalidValue{}));
  EXPECT_EQ(encode_ota_control(OtaBegin{0, 1, 0}, begin).error(), WireError(wire::InvalidValue{}));
  EXPECT_EQ(encode_ota_control(OtaBegin{0, 1, kOtaMaxImageSize + 1}, begin).error(), WireError(wire::InvalidValue{}));
  std::array<std::uint8_t, 70> end{};
  OtaEnd e;
  e.crc32 = 0xCBF43926;
  e.signature.fill(0x5A);
  EXPECT_EQ(*encode_ota_control(e, end), 70u);
  // Operation 2, the CRC low byte first, 0x40 for the 64 signature bytes, then the signature
  // itself. That makes 1 + 4 + 1 + 64 = 70 bytes.
  EXPECT_EQ(hex(end).substr(0, 14), "022639f4cb405a");
  std::array<std::uint8_t, 1> third{};
  EXPECT_EQ(*encode_ota_control(OtaThirdOperation{}, third), 1u);
  EXPECT_EQ(third[0], 3);

  std::array<std::uint8_t, 8> data{};
  auto piece = unhex("aa bb cc dd");
  EXPECT_EQ(*encode_ota_data(1024, piece, data), 8u);
  // The offset comes first as a little-endian u32, so 1024 is 00 04 00 00, and the data follows
  // without a length.
  EXPECT_EQ(hex(data), "00040000aabbccdd");
  EXPECT_EQ(encode_ota_data(0, {}, data).error(), WireError(wire::InvalidValue{}));
  // Offset and data are checked one after the other. Three bytes cannot hold the offset, so the
  // error is at 0. Seven hold it and leave three for four data bytes, so the error is at 4.
  EXPECT_EQ(encode_ota_data(0, piece, std::span(data).first(3)).error(), WireError(wire::OutputTooSmall{0, 4, 3}));
  EXPECT_EQ(encode_ota_data(0, piece, std::span(data).first(7)).error(), WireError(wire::OutputTooSmall{4, 4, 3}));

  // The first byte tells the two forms apart: an operation number such as 1 for a control reply,
  // or 0x10 for data. Both have a status next, and the data form adds the bytes received as a u32,
  // so 00 04 00 00 reads as 1024.
  auto control = decode_ota_ack(unhex("01 00")).value();
  EXPECT_FALSE(control.data);
  EXPECT_EQ(control.operation, 1);
  EXPECT_EQ(control.status, 0);
  auto d = decode_ota_ack(unhex("10 00 00 04 00 00")).value();
  EXPECT_TRUE(d.data);
  EXPECT_EQ(d.bytes_received, 1024u);
  // Status 0x0A and operation 4 are unknown codes and give InvalidValue. Wrong lengths have errors
  // of their own: TrailingBytes for too many bytes and UnexpectedEnd for too few.
  EXPECT_EQ(decode_ota_ack(unhex("01 0A")).error(), WireError(wire::InvalidValue{}));
  EXPECT_EQ(decode_ota_ack(unhex("04 00")).error(), WireError(wire::InvalidValue{}));
  EXPECT_EQ(decode_ota_ack(unhex("01 00 00")).error(), WireError(wire::TrailingBytes{1}));
  EXPECT_TRUE(decode_ota_ack(unhex("10 00 00")).error().is<wire::UnexpectedEnd>());
  EXPECT_TRUE(decode_ota_ack({}).error().is<wire::UnexpectedEnd>());
}

}  // namespace
}  // namespace halvora::proto
