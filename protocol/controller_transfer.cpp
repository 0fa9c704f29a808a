// Transfer grammar frames, answer records and the transfer splitter.
#include "protocol/controller_transfer.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "proto/crc.hpp"

namespace halvora::protocol {

using proto::WireError;
namespace wire = proto::wire;

// Builds and reads the frames that move a body too long for one frame, and decodes the
// controller's answers. split_transfer drives the sending side: it checks the opcode and size,
// then emits one BEGIN, DATA frames in rising offset order and one COMMIT, all with the same
// transfer id. The encoders check their own ranges, so they also hold when called directly. The
// decoders check length and fixed bytes before they fill a record.
proto::WireResult<BeginFrame> encode_transfer_begin(std::uint8_t transfer_id, std::uint8_t opcode, std::uint32_t tag,
                                                    std::uint16_t total_length) {
  if (total_length == 0 || total_length > kMaxTransferBody) return fail(WireError(wire::InvalidValue{}));
  BeginFrame f{};
  f[0] = kFrameBegin;
  f[1] = transfer_id;
  f[2] = opcode;
  proto::store_u32(&f[3], tag);
  proto::store_u16(&f[7], total_length);
  return f;
}

// Writes into the caller's buffer and returns the number of bytes used, a 4-byte header plus the
// piece. A larger buffer is fine; bytes past the returned count are left alone.
proto::WireResult<std::size_t> encode_transfer_data(std::uint8_t transfer_id, std::uint16_t offset,
                                                    std::span<const std::uint8_t> piece,
                                                    std::span<std::uint8_t> out) {
  // The sum is made in size_t so that it cannot wrap at 16 bits. Offset 1020 with 4 bytes ends
  // exactly at 1024 and passes; 5 bytes would not.
  if (piece.empty() || std::size_t(offset) + piece.size() > kMaxTransferBody)
    return fail(WireError(wire::InvalidValue{}));
  const std::size_t n = 4 + piece.size();
  if (out.size() < n) return fail(WireError(wire::OutputTooSmall{0, n, out.size()}));
  out[0] = kFrameData;
  out[1] = transfer_id;
  proto::store_u16(&out[2], offset);
  std::memcpy(&out[4], piece.data(), piece.size());
  return n;
}

// crc is written as given, so the caller must compute it over the whole body.
proto::WireResult<CommitFrame> encode_transfer_commit(std::uint8_t transfer_id, std::uint16_t total_length,
                                                      std::uint32_t crc) {
  if (total_length == 0 || total_length > kMaxTransferBody) return fail(WireError(wire::InvalidValue{}));
  CommitFrame f{};
  f[0] = kFrameCommit;
  f[1] = transfer_id;
  proto::store_u16(&f[2], total_length);
  proto::store_u32(&f[4], crc);
  return f;
}

proto::WireResult<TransferData> decode_transfer_data(std::span<const std::uint8_t> frame) {
  // Four header bytes and at least one of data, so a decoded piece is never empty.
  if (frame.size() < 5) return fail(WireError(wire::UnexpectedEnd{0, 5, frame.size()}));
  if (frame[0] != kFrameData) return fail(WireError(wire::InvalidFrameType{kFrameData, frame[0]}));
  TransferData d;
  d.transfer_id = frame[1];
  d.offset = proto::load_u16(&frame[2]);
  // The piece is a view into the input frame, not a copy; the frame's buffer must outlive the
  // result.
  d.piece = frame.subspan(4);
  if (std::size_t(d.offset) + d.piece.size() > kMaxTransferBody) return fail(WireError(wire::InvalidValue{}));
  return d;
}

std::string_view ack_status_name(AckStatus status) {
  switch (status) {
    case AckStatus::Ok: return "ok";
    case AckStatus::Busy: return "busy";
    case AckStatus::StaleVersion: return "stale_version";
    case AckStatus::Crc: return "crc";
    case AckStatus::Incomplete: return "incomplete";
    case AckStatus::Length: return "length";
    case AckStatus::Opcode: return "opcode";
    case AckStatus::TransferId: return "transfer_id";
    case AckStatus::Apply: return "apply";
  }
  // Reached only by a value with no enumerator, such as a cast 7; decode_transfer_ack does not
  // produce one.
  return "unknown";
}

proto::WireResult<TransferAck> decode_transfer_ack(std::span<const std::uint8_t> frame) {
  if (frame.size() != 8) return fail(WireError(wire::InvalidLength{8, frame.size()}));
  if (frame[0] != kFrameAck) return fail(WireError(wire::InvalidFrameType{kFrameAck, frame[0]}));
  // 7 is a gap in AckStatus, so it is refused along with anything above 9. This makes the cast
  // below land on a named status.
  if (frame[2] == 7 || frame[2] > 9) return fail(WireError(wire::InvalidStatus{frame[2]}));
  TransferAck a;
  a.transfer_id = frame[1];
  a.status = AckStatus(frame[2]);
  a.detail = frame[3];
  a.version = proto::load_u32(&frame[4]);
  return a;
}

proto::WireResult<CommandResultRecord> decode_command_result(std::span<const std::uint8_t> record) {
  if (record.size() != 9) return fail(WireError(wire::InvalidLength{9, record.size()}));
  // The byte is signed: 0xFF becomes -1, which is accepted, while 0x80 becomes -128 and is
  // refused.
  auto code = std::int8_t(record[7]);
  // The first byte must be 1 and the last 0, so a record with another version is rejected rather
  // than half read.
  if (record[0] != 1 || code < -1 || code > 31 || record[8] != 0) return fail(WireError(wire::InvalidValue{}));
  CommandResultRecord r;
  r.version = record[0];
  r.token = proto::load_u32(&record[1]);
  r.opcode = record[5];
  r.channel = record[6];
  r.result_code = code;
  return r;
}

std::optional<std::string_view> command_result_code_name(std::int8_t code) {
  // Position is meaning: code 1 is the first name and code 31 the last. Inserting a name in the
  // middle would shift all later codes.
  static constexpr std::string_view kNames[] = {
      "INVALID_CHANNEL",       "LEAK_INTERLOCK",       "HARNESS_MISMATCH",       "CHANNEL_FAULT",
      "CHANNEL_UNCONFIGURED",  "BBM_IN_PROGRESS",      "COMMS_LOSS_INTERLOCK",   "CAPABILITY_NOT_SUPPORTED",
      "MODE_MISMATCH",         "LORA_UNAVAILABLE",     "COMMS_STALE_SUPPRESSED", "RS485_TIMEOUT",
      "RS485_ERROR",           "CONFIG_INVALID_VALUE", "CONFIG_UNAVAILABLE",     "TIME_INSANE",
      "UNAUTHORIZED",          "COMMAND_TOKEN_REQUIRED", "COMMAND_BUSY",         "PERSISTENCE_FAILED",
      "NONCE_EXHAUSTED",       "NO_SUCH_OUTLET",       "OUTLET_BUSY",            "OUTLET_UNREACHABLE",
      "OUTLET_NACK",           "REPLAY_REJECTED",      "INVALID_SOURCE",         "IDENTITY_CONFLICT",
      "STALE_CONFIG",          "OUTPUT_NOT_SAFE",      "DC_CONTINUOUS_ACK_REQUIRED"};
  static_assert(std::size(kNames) == 31);
  if (code == 0) return std::nullopt;
  if (code >= 1 && code <= 31) return kNames[code - 1];
  return std::string_view("UNKNOWN");
}

// Lists the opcodes a BEGIN may announce. encode_transfer_begin does not consult it, so a direct
// caller has to.
bool is_begin_opcode(std::uint8_t opcode) {
  switch (opcode) {
    case 0x0C: case 0x11: case 0x20: case 0x21: case 0x22: case 0x23:
    case 0x24: case 0x25: case 0x26: case 0x2A: case 0x2C: case 0x30:
      return true;
    default:
      return false;
  }
}

// Does not ask whether the command may use the transport; check_command_transport answers that.
// The returned frames must be written in order and already carry the sidewalk prefix.
Result<FrameList> split_transfer(std::string_view command, std::uint8_t opcode, std::span<const std::uint8_t> body,
                                 std::string_view transport, std::uint8_t transfer_id, std::uint32_t cap,
                                 std::uint32_t tag) {
  const std::string name(command);
  const TransportSpec* t = find_transport(transport);
  if (!t) return fail("'" + std::string(transport) + "' is not a Controller transport");
  // The prefix takes one byte of each frame, so sidewalk leaves 18 of its 19.
  const std::size_t room = t->max_frame - (transport == "sidewalk" ? 1 : 0);
  if (!is_begin_opcode(opcode)) {
    char hex[8];
    std::snprintf(hex, sizeof hex, "0x%02x", unsigned(opcode));
    return fail("command '" + name + "' opcode " + hex + ": " + WireError(wire::InvalidOpcode{opcode}).debug());
  }
  // Must come before the narrowing to u16 below, where 65537 would turn into 1.
  if (body.size() >= 65536)
    return fail("command '" + name + "' body is " + std::to_string(body.size()) +
                " bytes, past the transfer grammar's u16 length");
  if (body.size() > cap)
    return fail("command '" + name + "' encodes to " + std::to_string(body.size()) +
                " bytes and the registry caps it at " + std::to_string(cap));
  const auto total = std::uint16_t(body.size());
  // An empty body, or one above 1024 bytes under a larger cap, is refused here.
  auto begin = encode_transfer_begin(transfer_id, opcode, tag, total);
  if (!begin) return fail("encode BEGIN for '" + name + "': " + begin.error().debug());

  FrameList frames;
  frames.push_back(prefix_sidewalk(Frame(begin->begin(), begin->end()), transport));
  // Four bytes go to the DATA header, leaving 7 per frame over lora, 14 over sidewalk and 174 over
  // ble. A 100-byte body over lora needs 14 full pieces and one of 2 bytes, so 17 frames with
  // BEGIN and COMMIT.
  const std::size_t piece = room - 4;
  for (std::size_t off = 0; off < body.size(); off += piece) {
    const std::size_t n = std::min(piece, body.size() - off);
    Frame f(4 + n);
    // The buffer is exactly header plus piece, and offsets stay below 1024, so the cast loses
    // nothing.
    auto w = encode_transfer_data(transfer_id, std::uint16_t(off), body.subspan(off, n), f);
    if (!w) return fail("encode DATA for '" + name + "': " + w.error().debug());
    frames.push_back(prefix_sidewalk(std::move(f), transport));
  }
  // The checksum covers the body alone, without headers or prefixes, so it is the same on each
  // transport.
  auto commit = encode_transfer_commit(transfer_id, total, proto::crc32_ieee(body));
  if (!commit) return fail("encode COMMIT for '" + name + "': " + commit.error().debug());
  frames.push_back(prefix_sidewalk(Frame(commit->begin(), commit->end()), transport));
  return frames;
}

}  // namespace halvora::protocol
