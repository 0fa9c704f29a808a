// Fuzzes the USB-RS485 frame decoder (COBS, header checks, authenticated decryption) under both key sets.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "proto/controller_wired_app.hpp"

using namespace halvora::proto;

namespace {
LinkKeys make(bool session) {
  std::array<std::uint8_t, 16> link{};
  for (std::size_t i = 0; i < link.size(); ++i) link[i] = std::uint8_t(i * 7 + 1);
  if (!session) return derive_root_keys(link).value();
  std::array<std::uint8_t, 32> hello{};
  hello.fill(0x42);
  return derive_session_keys(link, hello, 99).value();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const LinkKeys root = make(false);
  static const LinkKeys session = make(true);
  std::array<std::uint8_t, kWiredMaxPlain> scratch;
  std::span<const std::uint8_t> in(data, size);
  auto a = decode_wired_frame_raw(session, in, scratch);
  if (a.ok() && a->body.size() > kWiredMaxBody) __builtin_trap();
  auto b = decode_wired_frame(root, in, scratch);
  (void)b;
  // Encoding any body up to the limit must succeed and decode back through COBS.
  if (size <= kWiredMaxBody) {
    auto frame = encode_wired_frame(session, {1, 0x10, 0, 1, 2}, in);
    if (!frame.ok() || frame->back() != 0 || frame->size() > kWiredMaxCobs + 1) __builtin_trap();
    std::array<std::uint8_t, kWiredMaxPlain> plain;
    auto n = cobs_decode(std::span(*frame).first(frame->size() - 1), plain);
    if (!n.ok() || *n != size + kWiredHeaderSize + kWiredTagSize) __builtin_trap();
  }
  return 0;
}
