// Fuzzes the WebSocket frame reader: after a valid opening answer the loopback server sends the
// input's bytes as frames and ends the stream. The first byte chooses small or default size limits.
// Every message read keeps within the limits, text is valid UTF-8, and a Close carries a status
// that may appear on the wire (or 1005 for none).
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/files.hpp"
#include "tests/fuzz/net/ws_session.hpp"

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  halvora::fuzz::prepare_network_target(argc, argv);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace net = halvora::net;
  if (size == 0) return 0;
  net::WsLimits limits;
  if (data[0] & 1) limits = {.max_message = 300, .max_frame = 200};
  std::string answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                       "Sec-WebSocket-Accept: " + std::string(halvora::fuzz::kWsAccept) + "\r\n\r\n";
  answer.append(reinterpret_cast<const char*>(data + 1), size - 1);
  auto out = halvora::fuzz::run_ws_session(answer, {}, limits, 64);
  if (!out.connected || out.handshake_error) __builtin_trap();
  for (const auto& m : out.messages) {
    switch (m.kind) {
      case net::WsMessage::Kind::Text:
        if (!halvora::is_valid_utf8(m.data)) __builtin_trap();
        [[fallthrough]];
      case net::WsMessage::Kind::Binary:
        if (m.data.size() > limits.max_message) __builtin_trap();
        break;
      case net::WsMessage::Kind::Close:
        if (m.close_code != 1005 && !net::ws_close_code_allowed_on_wire(m.close_code)) __builtin_trap();
        if (m.close_reason.size() > 123 || !halvora::is_valid_utf8(m.close_reason)) __builtin_trap();
        break;
    }
  }
  return 0;
}
