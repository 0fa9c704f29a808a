// The BEGIN/DATA/COMMIT transfer grammar, the controller's ACK and command result records, and the
// splitting of a body into the frames of one transport.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "proto/cursor.hpp"
#include "protocol/controller_registry.hpp"

namespace halvora::protocol {

// Defines the byte-level contract of a transfer: a BEGIN announces opcode, tag and length, DATA
// frames carry pieces by offset, and a COMMIT closes with length and checksum. An ACK reports on a
// transfer by its id, while a command result is a separate record matched by token. Bodies hold 1
// to 1024 bytes, a limit shared by the encoders and the DATA decoder.
inline constexpr std::size_t kMaxTransferBody = 1024;
inline constexpr std::uint8_t kFrameBegin = 0x14;
inline constexpr std::uint8_t kFrameData = 0x15;
inline constexpr std::uint8_t kFrameCommit = 0x16;
inline constexpr std::uint8_t kFrameAck = 0x17;

using BeginFrame = std::array<std::uint8_t, 9>;
using CommitFrame = std::array<std::uint8_t, 8>;

// Fails for a total length of 0 or above kMaxTransferBody.
proto::WireResult<BeginFrame> encode_transfer_begin(std::uint8_t transfer_id, std::uint8_t opcode, std::uint32_t tag,
                                                    std::uint16_t total_length);
proto::WireResult<std::size_t> encode_transfer_data(std::uint8_t transfer_id, std::uint16_t offset,
                                                    std::span<const std::uint8_t> piece,
                                                    std::span<std::uint8_t> out);
proto::WireResult<CommitFrame> encode_transfer_commit(std::uint8_t transfer_id, std::uint16_t total_length,
                                                      std::uint32_t crc);

// piece borrows from the decoded frame and is valid only as long as that buffer.
struct TransferData {
  std::uint8_t transfer_id = 0;
  std::uint16_t offset = 0;
  std::span<const std::uint8_t> piece;
};
proto::WireResult<TransferData> decode_transfer_data(std::span<const std::uint8_t> frame);

// The values are wire bytes and 7 is not assigned, so new entries need explicit numbers and a
// matching change in decode_transfer_ack.
enum class AckStatus : std::uint8_t {
  Ok = 0, Busy = 1, StaleVersion = 2, Crc = 3, Incomplete = 4, Length = 5, Opcode = 6, TransferId = 8, Apply = 9
};
std::string_view ack_status_name(AckStatus status);

struct TransferAck {
  std::uint8_t transfer_id = 0;
  AckStatus status = AckStatus::Ok;
  std::uint8_t detail = 0;
  std::uint32_t version = 0;
};
proto::WireResult<TransferAck> decode_transfer_ack(std::span<const std::uint8_t> frame);

// result_code is signed: 0 is success, -1 to 31 is the accepted range.
struct CommandResultRecord {
  std::uint8_t version = 1;
  std::uint32_t token = 0;
  std::uint8_t opcode = 0;
  std::uint8_t channel = 0;
  std::int8_t result_code = 0;
};
proto::WireResult<CommandResultRecord> decode_command_result(std::span<const std::uint8_t> record);

// Name of a result code: none for success, "UNKNOWN" for -1 and codes without a name.
std::optional<std::string_view> command_result_code_name(std::int8_t code);

bool is_begin_opcode(std::uint8_t opcode);

// cap limits the body in bytes, on top of the 1024 limit; the smaller one applies.
Result<FrameList> split_transfer(std::string_view command, std::uint8_t opcode, std::span<const std::uint8_t> body,
                                 std::string_view transport, std::uint8_t transfer_id, std::uint32_t cap,
                                 std::uint32_t tag);

}  // namespace halvora::protocol
