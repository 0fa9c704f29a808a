// The encrypted USB-RS485 application frame (header, ChaCha20-Poly1305 body, COBS) and its key schedule.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <openssl/types.h>

#include "base/result.hpp"
#include "proto/cursor.hpp"

namespace halvora::proto {

inline constexpr std::uint16_t kWiredMagic = 0x5648;  // "HV"
inline constexpr std::uint8_t kWiredVersion = 1;
inline constexpr std::size_t kWiredHeaderSize = 20;
inline constexpr std::size_t kWiredTagSize = 16;
inline constexpr std::size_t kWiredMaxBody = 1024;
inline constexpr std::size_t kWiredMaxPlain = kWiredHeaderSize + kWiredMaxBody + kWiredTagSize;  // 1060
inline constexpr std::size_t kWiredMaxCobs = 1065;
inline constexpr std::size_t kLinkKeySize = 16;
inline constexpr std::size_t kSessionContextSize = 41;

enum class WiredFrameType : std::uint8_t { Request = 1, Response = 2, Event = 3 };

namespace wired_opcode {
inline constexpr std::uint8_t kHello = 0x00;
inline constexpr std::uint8_t kProbe = 0x01;
inline constexpr std::uint8_t kDeviceInfo = 0x02;
inline constexpr std::uint8_t kStatus = 0x03;
inline constexpr std::uint8_t kSessionConfirm = 0x04;
inline constexpr std::uint8_t kCommand = 0x10;
inline constexpr std::uint8_t kTransferFrame = 0x11;
inline constexpr std::uint8_t kOtaControl = 0x20;
inline constexpr std::uint8_t kOtaData = 0x21;
}  // namespace wired_opcode

struct WiredHeader {
  std::uint8_t frame_type = 1;
  std::uint8_t opcode = 0;
  std::uint8_t status = 0;
  std::uint32_t session_id = 0;
  std::uint64_t counter = 0;
};

// One key set; wiped when it goes out of scope.
struct LinkKeys {
  std::array<std::uint8_t, 32> host_to_device{};
  std::array<std::uint8_t, 32> device_response{};
  std::array<std::uint8_t, 32> device_event{};  // derived for the firmware's sake; events are not accepted
  bool session = false;

  LinkKeys() = default;
  LinkKeys(const LinkKeys&) = default;
  LinkKeys& operator=(const LinkKeys&) = default;
  ~LinkKeys();
};

void wipe_link_keys(LinkKeys& keys);

// A key set as a session frames with it: the request key set into one AEAD context and the response
// key into another, once, so that each frame sets only its nonce. The contexts hold the keys until
// they are freed (cleared, or at the end of the object), which wipes them. Like the port it frames
// for, one object serves one thread at a time.
class WiredCipher {
 public:
  WiredCipher() = default;  // no keys: every frame is refused
  explicit WiredCipher(const LinkKeys& keys);

  bool session() const { return session_; }
  void clear();

  // In place, over header[0..20) as associated data and the body after it; the tag follows the body.
  bool seal_in_place(std::uint8_t* plain, std::size_t body_len);
  bool open_in_place(std::uint8_t* plain, std::size_t body_len);

 private:
  struct FreeContext {
    void operator()(EVP_CIPHER_CTX* ctx) const;
  };
  std::unique_ptr<EVP_CIPHER_CTX, FreeContext> seal_, open_;
  bool session_ = false;
};

enum class KeyLevel { Root, Session };

struct DecodedWiredFrame {
  WiredHeader header;
  std::uint16_t body_length = 0;
  std::span<const std::uint8_t> body;  // plaintext inside the caller's scratch buffer
};

WireStatus check_wired_opcode(std::uint8_t opcode);

// Encodes one request frame, ending with its 0x00 delimiter. Errors read "USB-RS485 frame: ...".
// The forms with keys set them into contexts for this one frame; a session keeps a WiredCipher.
Result<std::vector<std::uint8_t>> encode_wired_frame(WiredCipher& cipher, const WiredHeader& header,
                                                     std::span<const std::uint8_t> body);
Result<std::vector<std::uint8_t>> encode_wired_frame(const LinkKeys& keys, const WiredHeader& header,
                                                     std::span<const std::uint8_t> body);

// Decodes one response frame (COBS bytes without the delimiter); the body lives in `scratch`.
Result<DecodedWiredFrame> decode_wired_frame(WiredCipher& cipher, std::span<const std::uint8_t> frame,
                                             std::span<std::uint8_t, kWiredMaxPlain> scratch);
Result<DecodedWiredFrame> decode_wired_frame(const LinkKeys& keys, std::span<const std::uint8_t> frame,
                                             std::span<std::uint8_t, kWiredMaxPlain> scratch);

// The same decoder with the WireError itself, for callers that react to the kind.
WireResult<DecodedWiredFrame> decode_wired_frame_raw(WiredCipher& cipher, std::span<const std::uint8_t> frame,
                                                     std::span<std::uint8_t, kWiredMaxPlain> scratch);
WireResult<DecodedWiredFrame> decode_wired_frame_raw(const LinkKeys& keys, std::span<const std::uint8_t> frame,
                                                     std::span<std::uint8_t, kWiredMaxPlain> scratch);

// HKDF-SHA256 key schedule. The link key is overwritten with zeros.
Result<LinkKeys> derive_link_keys(std::span<std::uint8_t, kLinkKeySize> link_key, KeyLevel level,
                                  std::span<const std::uint8_t> context);
Result<LinkKeys> derive_root_keys(std::span<std::uint8_t, kLinkKeySize> link_key);
// `hello` is the 40 bytes after the reply's version: challenge, nonce and the little-endian value.
Result<LinkKeys> derive_session_keys(std::span<std::uint8_t, kLinkKeySize> link_key,
                                     std::span<const std::uint8_t, 32> challenge_and_nonce, std::uint64_t value);

std::array<std::uint8_t, 32> copy_key_bytes(std::span<const std::uint8_t, 32> bytes);

// COBS with 254-byte blocks; exposed for the tests and the frame tool.
std::size_t cobs_encode(std::span<const std::uint8_t> in, std::uint8_t* out);
WireResult<std::size_t> cobs_decode(std::span<const std::uint8_t> in, std::span<std::uint8_t> out);

}  // namespace halvora::proto
