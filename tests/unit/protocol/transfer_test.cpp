// Transfer grammar frames, answer records and the splitter.
#include <gtest/gtest.h>

#include "proto/crc.hpp"
#include "protocol/controller_transfer.hpp"
#include "tests/support/test_hex.hpp"

namespace halvora::protocol {
namespace {

using proto::WireError;
namespace wire = proto::wire;
using test::hex;
using test::unhex;

TEST(TransferFrames, BeginDataCommit) {
  // Version 5 takes four bytes, and length 300 is 0x012C, sent as 2c01. The length must be 1 to
  // 1024.
  EXPECT_EQ(hex(encode_transfer_begin(7, 0x20, 5, 300).value()), "140720050000002c01");
  EXPECT_EQ(encode_transfer_begin(7, 0x20, 5, 0).error(), WireError(wire::InvalidValue{}));
  EXPECT_EQ(encode_transfer_begin(7, 0x20, 5, 1025).error(), WireError(wire::InvalidValue{}));
  EXPECT_TRUE(encode_transfer_begin(7, 0x20, 5, 1024).ok());

  // The ASCII digits 1 to 9 are the usual CRC check input. Their CRC-32 is 0xCBF43926, which ends
  // the COMMIT frame as 2639f4cb.
  auto text = unhex("31 32 33 34 35 36 37 38 39");
  auto commit = encode_transfer_commit(1, 9, proto::crc32_ieee(text)).value();
  EXPECT_EQ(hex(commit), "160109002639f4cb");
  EXPECT_EQ(encode_transfer_commit(1, 0, 0).error(), WireError(wire::InvalidValue{}));

  // The buffer is larger than the frame, so the returned size, 8, tells how much of it is valid.
  std::vector<std::uint8_t> out(16);
  EXPECT_EQ(*encode_transfer_data(2, 1020, unhex("01020304"), out), 8u);
  EXPECT_EQ(hex(out.data(), 8), "1502fc0301020304");
  // The piece must end within 1024 bytes: 1020 + 4 just fits, while 1020 + 5 does not.
  EXPECT_EQ(encode_transfer_data(2, 1020, unhex("0102030405"), out).error(), WireError(wire::InvalidValue{}));
  EXPECT_EQ(encode_transfer_data(2, 0, {}, out).error(), WireError(wire::InvalidValue{}));
  // Four header and four body bytes need 8, one more than there is. The 0xEE fill proves that
  // nothing is written before the size check.
  std::vector<std::uint8_t> seven(7, 0xEE);
  EXPECT_EQ(encode_transfer_data(2, 0, unhex("01020304"), seven).error(), WireError(wire::OutputTooSmall{0, 8, 7}));
  EXPECT_EQ(seven, std::vector<std::uint8_t>(7, 0xEE));

  auto data_frame = unhex("1502fc0301020304");
  auto d = decode_transfer_data(data_frame).value();
  EXPECT_EQ(d.transfer_id, 2);
  EXPECT_EQ(d.offset, 1020);
  EXPECT_EQ(hex(d.piece), "01020304");
  // A DATA frame needs at least five bytes, as an empty piece is not allowed.
  EXPECT_EQ(decode_transfer_data(unhex("15 02 00 00")).error(), WireError(wire::UnexpectedEnd{0, 5, 4}));
  EXPECT_EQ(decode_transfer_data(unhex("14 02 00 00 01")).error(), WireError(wire::InvalidFrameType{0x15, 0x14}));
  // Offset fd03 is 1021, so four bytes would end at 1025; decoding keeps the same bound as
  // encoding.
  EXPECT_EQ(decode_transfer_data(unhex("15 02 fd 03 01 02 03 04")).error(), WireError(wire::InvalidValue{}));
}

TEST(TransferRecords, AckAndCommandResult) {
  auto ack = decode_transfer_ack(unhex("17 03 00 00 2a 00 00 00")).value();
  EXPECT_EQ(ack.transfer_id, 3);
  EXPECT_EQ(ack_status_name(ack.status), "ok");
  EXPECT_EQ(ack.detail, 0);
  EXPECT_EQ(ack.version, 42u);
  EXPECT_EQ(ack_status_name(decode_transfer_ack(unhex("17 03 08 00 00 00 00 00"))->status), "transfer_id");
  // Status values have a gap: 7 is refused although 8 is valid.
  EXPECT_EQ(decode_transfer_ack(unhex("17 03 07 00 2a 00 00 00")).error(), WireError(wire::InvalidStatus{7}));
  EXPECT_EQ(decode_transfer_ack(unhex("17 03 0a 00 2a 00 00 00")).error(), WireError(wire::InvalidStatus{10}));
  EXPECT_EQ(decode_transfer_ack(unhex("17 03 00 00 2a 00 00 00 00")).error(), WireError(wire::InvalidLength{8, 9}));
  EXPECT_EQ(decode_transfer_ack(unhex("16 03 00 00 2a 00 00 00")).error(), WireError(wire::InvalidFrameType{0x17, 0x16}));

  // After the leading 01 come the little-endian token, opcode, channel and result. The result is
  // signed, so ff reads as -1.
  auto r = decode_command_result(unhex("01 04 03 02 01 02 01 ff 00")).value();
  EXPECT_EQ(r.token, 0x01020304u);
  EXPECT_EQ(r.opcode, 2);
  EXPECT_EQ(r.channel, 1);
  EXPECT_EQ(r.result_code, -1);
  EXPECT_EQ(command_result_code_name(r.result_code), "UNKNOWN");
  EXPECT_EQ(command_result_code_name(0), std::nullopt);
  EXPECT_EQ(command_result_code_name(26), "REPLAY_REJECTED");
  EXPECT_EQ(command_result_code_name(31), "DC_CONTINUOUS_ACK_REQUIRED");
  // In turn: result 32, past the last named code 31; a wrong first byte; a non-zero last byte; and
  // result -2.
  for (const char* bad : {"01 04 03 02 01 02 01 20 00", "02 04 03 02 01 02 01 00 00", "01 04 03 02 01 02 01 00 01",
                          "01 04 03 02 01 02 01 fe 00"})
    EXPECT_EQ(decode_command_result(unhex(bad)).error(), WireError(wire::InvalidValue{})) << bad;
  EXPECT_EQ(decode_command_result(unhex("01")).error(), WireError(wire::InvalidLength{9, 1}));
}

TEST(SplitTransfer, FramesPerTransport) {
  std::vector<std::uint8_t> body8 = unhex("0102030405060708");
  // Lora carries seven body bytes per DATA frame, so eight bytes split into 7 + 1, and the second
  // piece starts at offset 7.
  auto lora = split_transfer("x", 0x20, body8, "lora", 4, 1024, 0).value();
  ASSERT_EQ(lora.size(), 4u);
  EXPECT_EQ(hex(lora[0]), "1404200000000008" "00");
  EXPECT_EQ(hex(lora[1]), "1504000001020304050607");
  EXPECT_EQ(hex(lora[2]), "1504070008");
  EXPECT_EQ(lora[3][0], 0x16);
  // Sidewalk fits all eight bytes into one DATA frame, and puts 01 in front of each frame, BEGIN
  // and COMMIT included.
  auto sidewalk = split_transfer("x", 0x20, body8, "sidewalk", 4, 1024, 0).value();
  ASSERT_EQ(sidewalk.size(), 3u);
  for (const auto& f : sidewalk) EXPECT_EQ(f[0], 0x01);
  EXPECT_EQ(sidewalk[1].size(), 1u + 4 + 8);

  std::vector<std::uint8_t> full(1024, 0x5A);
  struct Count { const char* transport; std::size_t data_frames; };
  // The + 2 stands for BEGIN and COMMIT. For lora, 1024 / 7 rounds up to 147 pieces; for sidewalk,
  // 1024 / 14 rounds up to 74.
  for (auto c : {Count{"usb_rs485", 2}, Count{"ble", 6}, Count{"lora", 147}, Count{"sidewalk", 74}})
    EXPECT_EQ(split_transfer("x", 0x22, full, c.transport, 1, 1024, 9).value().size(), c.data_frames + 2) << c.transport;

  EXPECT_EQ(split_transfer("x", 0x05, body8, "ble", 1, 1024, 0).error(), "command 'x' opcode 0x05: InvalidOpcode(5)");
  // Only the lengths matter here. Raising the cap argument lets a body past the registry check, so
  // that the 1024 limit of BEGIN and the 65535 limit of the length field can each be reached.
  std::vector<std::uint8_t> b2000(2000), b1500(1500), b70000(70000);
  EXPECT_EQ(split_transfer("x", 0x20, b2000, "ble", 1, 1024, 0).error(),
            "command 'x' encodes to 2000 bytes and the registry caps it at 1024");
  EXPECT_EQ(split_transfer("x", 0x20, b1500, "ble", 1, 2000, 0).error(), "encode BEGIN for 'x': InvalidValue");
  EXPECT_EQ(split_transfer("x", 0x20, b70000, "ble", 1, 100000, 0).error(),
            "command 'x' body is 70000 bytes, past the transfer grammar's u16 length");
  EXPECT_EQ(split_transfer("x", 0x20, {}, "ble", 1, 1024, 0).error(), "encode BEGIN for 'x': InvalidValue");
}

}  // namespace
}  // namespace halvora::protocol
