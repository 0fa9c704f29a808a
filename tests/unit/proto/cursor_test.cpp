// Byte cursor, WireError texts and the two CRCs.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "proto/crc.hpp"
#include "proto/cursor.hpp"
#include "tests/support/test_hex.hpp"

namespace halvora::proto {
namespace {

using test::unhex;

// Values are little-endian: 34 12 is 0x1234 and 00 00 80 3f is 1.0f. Those six bytes leave one, so
// a u32 fails with offset 6, needed 4, available 1.
TEST(Cursor, ReaderShortReadsFailAndKeepPosition) {
  auto bytes = unhex("34 12 00 00 80 3f 01");
  Reader r(bytes);
  EXPECT_EQ(*r.read_u16(), 0x1234);
  EXPECT_EQ(*r.read_f32(), 1.0f);
  auto u32 = r.read_u32();
  ASSERT_FALSE(u32.ok());
  EXPECT_EQ(u32.error(), WireError(wire::UnexpectedEnd{6, 4, 1}));
  EXPECT_EQ(r.position(), 6u);
  EXPECT_EQ(*r.read_u8(), 1);
  // Taking nothing is valid even at the end, where position 7 equals the length.
  EXPECT_TRUE(r.take(0).ok());
  EXPECT_EQ(r.read_u8().error(), WireError(wire::UnexpectedEnd{7, 1, 0}));
}

// A failed u32 must consume nothing, so the u16 after it still starts at offset 0.
TEST(Cursor, ReadU32WithThreeBytesThenU16Succeeds) {
  auto bytes = unhex("01 02 03");
  Reader r(bytes);
  EXPECT_EQ(r.read_u32().error(), WireError(wire::UnexpectedEnd{0, 4, 3}));
  EXPECT_EQ(*r.read_u16(), 0x0201);
  // Three values in a row: the f32 bits 0x7fffffff, which are a NaN, a zero u32, and a u64 whose
  // lowest and highest bits are set to show the byte order across all eight bytes.
  auto f = unhex("ff ff ff 7f 00 00 00 00 01 00 00 00 00 00 00 80");
  Reader r2(f);
  EXPECT_TRUE(std::isnan(*r2.read_f32()));  // NaN passes unchecked
  EXPECT_EQ(*r2.read_u32(), 0u);
  EXPECT_EQ(*r2.read_u64(), 0x8000000000000001ull);
}

// A refused put leaves both buffer and position alone. After two of three bytes a u16 fails, 0xAA
// stays in place, and one more u8 still fits.
TEST(Cursor, WriterRefusesWithoutWriting) {
  std::uint8_t buf[3] = {0xAA, 0xAA, 0xAA};
  Writer w(buf);
  ASSERT_TRUE(w.put_u16(0xBEEF).ok());
  auto r = w.put_u16(1);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), WireError(wire::OutputTooSmall{2, 2, 1}));
  EXPECT_EQ(buf[2], 0xAA);
  EXPECT_EQ(w.position(), 2u);
  ASSERT_TRUE(w.put_u8(7).ok());
  EXPECT_TRUE(w.put({}).ok());  // nothing to write on a full writer
  EXPECT_EQ(test::hex(buf, 3), "efbe07");
}

// message() is the text for people and debug() names the fields. Codes differ between them: status
// 0xAB is hexadecimal in the first and 171 in the second.
TEST(WireErrorText, DisplayAndDebugForms) {
  struct Case {
    WireError error;
    const char* display;
    const char* debug;
  };
  const Case cases[] = {
      {wire::UnexpectedEnd{0, 5, 3}, "input ended at offset 0: need 5 bytes, have 3",
       "UnexpectedEnd { offset: 0, needed: 5, available: 3 }"},
      {wire::OutputTooSmall{0, 8, 7}, "output ended at offset 0: need 8 bytes, have 7",
       "OutputTooSmall { offset: 0, needed: 8, available: 7 }"},
      {wire::InvalidLength{8, 9}, "invalid length 9, expected 8", "InvalidLength { expected: 8, actual: 9 }"},
      {wire::TrailingBytes{2}, "wire value has 2 trailing bytes", "TrailingBytes { remaining: 2 }"},
      {wire::InvalidFrameType{2, 1}, "invalid frame type 0x01, expected 0x02",
       "InvalidFrameType { expected: 2, actual: 1 }"},
      {wire::InvalidOpcode{5}, "invalid opcode 0x05", "InvalidOpcode(5)"},
      {wire::InvalidStatus{0xAB}, "invalid status 0xAB", "InvalidStatus(171)"},
      {wire::HeaderCrcMismatch{0xAB, 0xBEEF}, "BEGIN header CRC mismatch: expected 0x00AB, got 0xBEEF",
       "HeaderCrcMismatch { expected: 171, actual: 48879 }"},
      {wire::InvalidValue{}, "invalid wire field value", "InvalidValue"},
      {wire::AuthenticationFailed{}, "authenticated decryption failed", "AuthenticationFailed"},
  };
  // number() must equal the row index, so the order of the table is part of the test. A new error
  // kind belongs at the row of its number.
  std::size_t number = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
    EXPECT_EQ(c.error.number(), number++);
  }
}

// The nine ASCII digits are the customary check input for CRCs. Empty input must give 0 from both
// functions.
TEST(Crc, PublishedCheckValues) {
  auto text = unhex("31 32 33 34 35 36 37 38 39");  // "123456789"
  EXPECT_EQ(crc32_ieee(text), 0xCBF43926u);
  EXPECT_EQ(crc16_xmodem(text), 0x31C3);
  EXPECT_EQ(crc32_ieee({}), 0u);
  EXPECT_EQ(crc16_xmodem({}), 0u);
}

}  // namespace
}  // namespace halvora::proto
