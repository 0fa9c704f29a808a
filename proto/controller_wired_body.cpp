// Encoders, decoders and checks of the bodies inside USB-RS485 frames.
#include "proto/controller_wired_body.hpp"

#include <algorithm>
#include <cstring>

namespace halvora::proto {

namespace {
// Converts the plaintext bodies of USB-RS485 frames between bytes and structs. Decoders refuse a
// body unless its length fits exactly and its fields are in range, so a returned struct has passed
// the checks here. Encoders write into the caller's span and return the number of bytes used,
// checking the room before the first write. Apart from constant name tables there is no shared
// state, and calls need no order.
WireError invalid() { return wire::InvalidValue{}; }

// True for an empty span as well; the callers here pass fixed 8- and 16-byte arrays.
bool all_zero(std::span<const std::uint8_t> b) {
  return std::all_of(b.begin(), b.end(), [](std::uint8_t x) { return x == 0; });
}

// Declares both var##_r and var in the enclosing scope, so each name must be new there and the
// macro cannot be the lone statement of an unbraced if. A failed read returns its error from the
// calling function.
#define TRY_READ(var, expr)            \
  auto var##_r = (expr);               \
  if (!var##_r) return fail(var##_r.error()); \
  auto var = *var##_r
}  // namespace

WireResult<SessionHelloReply> decode_session_hello_reply(std::span<const std::uint8_t> body) {
  // The exact size is tested first, which keeps body[0] and the fixed offsets below in bounds: 1 +
  // 16 + 16 + 8 = 41.
  if (body.size() != kSessionHelloReplySize || body[0] != 1) return fail(invalid());
  SessionHelloReply r;
  std::memcpy(r.challenge.data(), body.data() + 1, 16);
  std::memcpy(r.nonce.data(), body.data() + 17, 16);
  r.value = load_u64(body.data() + 33);
  if (all_zero(r.challenge) || all_zero(r.nonce) || r.value == 0) return fail(invalid());
  return r;
}

// The result is a view into the reader's buffer, not a copy. A length of 0 succeeds with an empty
// view.
WireResult<std::span<const std::uint8_t>> read_short_bytes(Reader& reader) {
  auto n = reader.read_u8();
  if (!n) return fail(n.error());
  return reader.take(*n);
}

WireStatus check_device_info(const WiredDeviceInfo& info) {
  const auto& fw = info.fw_version;
  if (fw.empty() || fw.size() > 16) return fail(invalid());
  for (unsigned char c : fw)
    if (c < 33 || c > 126) return fail(invalid());
  if (info.rs485_baud == 0) return fail(invalid());
  if (info.provisioned) {
    if (info.state != 1 || info.hw_rev == 0) return fail(invalid());
    // The last three DevEUI bytes must equal the serial plus 0x0F000000 modulo 2^32. Serial
    // 0xF1000001 wraps to 0x00000001, so the DevEUI must end in 00 00 01.
    std::uint32_t tail = (std::uint32_t(info.dev_eui[5]) << 16) | (std::uint32_t(info.dev_eui[6]) << 8) |
                         info.dev_eui[7];
    if (tail != std::uint32_t(info.serial + 0x0F000000u)) return fail(invalid());
  } else {
    if (info.state != 0 || info.hw_rev != 0 || info.serial != 0 || !all_zero(info.dev_eui)) return fail(invalid());
  }
  return {};
}

// Fixed fields take 23 bytes and the version text 1 to 16, so an accepted record is 24 to 39 bytes
// long.
WireResult<WiredDeviceInfo> decode_wired_device_info(std::span<const std::uint8_t> body) {
  Reader r(body);
  WiredDeviceInfo info;
  TRY_READ(version, r.read_u8());
  if (version != 1) return fail(invalid());
  info.record_version = version;
  TRY_READ(provisioned, r.read_u8());
  if (provisioned > 1) return fail(invalid());
  info.provisioned = provisioned;
  TRY_READ(state, r.read_u8());
  info.state = state;
  TRY_READ(hw, r.read_u8());
  info.hw_rev = hw;
  TRY_READ(serial, r.read_u32());
  info.serial = serial;
  TRY_READ(eui, r.take(8));
  std::memcpy(info.dev_eui.data(), eui.data(), 8);
  TRY_READ(fw, read_short_bytes(r));
  // Printable ASCII is checked below; anything outside it cannot be UTF-8 text we accept.
  for (auto c : fw)
    if (c >= 0x80) return fail(invalid());
  info.fw_version.assign(reinterpret_cast<const char*>(fw.data()), fw.size());
  TRY_READ(mode, r.read_u8());
  if (mode >= 3) return fail(invalid());
  info.mode = mode;
  TRY_READ(role, r.read_u8());
  if (role >= 4) return fail(invalid());
  info.rs485_role = role;
  TRY_READ(baud, r.read_u32());
  info.rs485_baud = baud;
  if (r.remaining()) return fail(WireError(wire::TrailingBytes{r.remaining()}));
  if (auto ok = check_device_info(info); !ok) return fail(ok.error());
  return info;
}

std::string_view controller_mode_name(std::uint8_t mode) {
  static constexpr std::string_view kNames[] = {"unknown", "ac", "dc"};
  // The range test guards the array index; the views point to static text and stay valid.
  return mode < 3 ? kNames[mode] : std::string_view("unknown");
}

std::string_view rs485_role_name(std::uint8_t role) {
  static constexpr std::string_view kNames[] = {"modbus_master", "modbus_slave", "bacnet_mstp", "usb_app"};
  return role < 4 ? kNames[role] : std::string_view("unknown");
}

WireResult<std::size_t> encode_ota_control(const OtaControl& op, std::span<std::uint8_t> out) {
  if (auto* b = std::get_if<OtaBegin>(&op)) {
    if (!(b->target <= 2 || b->target == 0xFE)) return fail(invalid());
    // The limit is inclusive: an image of exactly 0x180000 bytes passes.
    if (b->image_size == 0 || b->image_size > kOtaMaxImageSize) return fail(invalid());
    if (out.size() < 10) return fail(WireError(wire::OutputTooSmall{0, 10, out.size()}));
    out[0] = 0x01;
    out[1] = b->target;
    store_u32(&out[2], b->image_id);
    store_u32(&out[6], b->image_size);
    return std::size_t(10);
  }
  if (auto* e = std::get_if<OtaEnd>(&op)) {
    if (out.size() < 70) return fail(WireError(wire::OutputTooSmall{0, 70, out.size()}));
    out[0] = 0x02;
    store_u32(&out[1], e->crc32);
    // The signature carries its own length byte, giving 1 + 4 + 1 + 64 = 70 bytes.
    out[5] = std::uint8_t(kOtaSignatureSize);
    std::memcpy(&out[6], e->signature.data(), kOtaSignatureSize);
    return std::size_t(70);
  }
  if (out.empty()) return fail(WireError(wire::OutputTooSmall{0, 1, 0}));
  out[0] = 0x03;
  return std::size_t(1);
}

WireResult<std::size_t> encode_ota_data(std::uint32_t offset, std::span<const std::uint8_t> piece,
                                        std::span<std::uint8_t> out) {
  if (piece.empty()) return fail(invalid());
  if (out.size() < 4) return fail(WireError(wire::OutputTooSmall{0, 4, out.size()}));
  // Subtracting cannot underflow because at least 4 bytes are known to exist; 100 bytes of output
  // leave room for a 96-byte piece.
  if (piece.size() > out.size() - 4) return fail(WireError(wire::OutputTooSmall{4, piece.size(), out.size() - 4}));
  store_u32(out.data(), offset);
  std::memcpy(out.data() + 4, piece.data(), piece.size());
  return 4 + piece.size();
}

WireResult<OtaAck> decode_ota_ack(std::span<const std::uint8_t> body) {
  Reader r(body);
  TRY_READ(first, r.read_u8());
  if (!(first == 1 || first == 2 || first == 3 || first == 0x10)) return fail(invalid());
  TRY_READ(status, r.read_u8());
  if (status >= 10) return fail(invalid());
  OtaAck ack;
  ack.operation = first;
  ack.status = status;
  // Data answers are 6 bytes and control answers 2. The received count is required even when the
  // status reports a failure.
  if (first == 0x10) {
    ack.data = true;
    TRY_READ(received, r.read_u32());
    ack.bytes_received = received;
  }
  if (r.remaining()) return fail(WireError(wire::TrailingBytes{r.remaining()}));
  return ack;
}

}  // namespace halvora::proto
