// Drives the product's WebSocket client against the loopback TLS server: the server answers the
// opening request with bytes the input chose, and the client reads messages until the stream ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/net/websocket.hpp"
#include "tests/fuzz/support/loopback_server.hpp"
#include "tests/fuzz/support/runtime.hpp"

namespace halvora::fuzz {

// The key of RFC 6455's example, so that answers in the corpus can carry the matching accept value.
inline constexpr std::string_view kWsKey = "dGhlIHNhbXBsZSBub25jZQ==";
inline constexpr std::string_view kWsAccept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

struct WsOutcome {
  bool connected = false;
  std::optional<std::string> handshake_error;  // set when the opening handshake failed
  std::string protocol;
  std::vector<net::WsMessage> messages;  // up to the first Close
  std::optional<std::string> read_error;
};

inline LoopbackServer& ws_server() {
  static auto* server = new LoopbackServer(LoopbackServer::Kind::Tls);
  return *server;
}

inline net::WsOpeningRequest ws_request(std::vector<std::string> protocols) {
  net::WsOpeningRequest req(net::Sender::Program);
  req.target = "/realtime/v1/websocket?vsn=1.0.0";
  req.key = std::string(kWsKey);
  req.headers = {{"Host", "127.0.0.1"},
                 {"Connection", "Upgrade"},
                 {"Upgrade", "websocket"},
                 {"Sec-WebSocket-Version", "13"},
                 {"Sec-WebSocket-Key", req.key}};
  if (!protocols.empty()) {
    std::string joined;
    for (const auto& p : protocols) joined += (joined.empty() ? "" : ", ") + p;
    req.headers.emplace_back("Sec-WebSocket-Protocol", joined);
  }
  req.protocols = std::move(protocols);
  return req;
}

namespace detail {

inline async::Task<void> read_messages(net::WebSocket ws, WsOutcome* out, std::size_t max_messages) {
  for (std::size_t i = 0; i < max_messages; ++i) {
    auto m = co_await ws.read();
    if (!m) {
      out->read_error = m.error();
      break;
    }
    const bool close = m->kind == net::WsMessage::Kind::Close;
    out->messages.push_back(std::move(m).value());
    if (close) break;
    // Sending while reading is what the Edge link does; it must not disturb the reader.
    (void)ws.send_text("ack");
  }
  co_await ws.close_send_side();
  ws.drop();
}

inline async::Task<WsOutcome> session(std::uint16_t port, net::WsOpeningRequest request, net::WsLimits limits,
                                      std::size_t max_messages) {
  WsOutcome out;
  net::TlsConnectOptions options;
  options.leaf_check = [](std::span<const unsigned char>) -> Status { return {}; };
  auto url = core::edge_link::Url::parse("wss://127.0.0.1:" + std::to_string(port) + request.target);
  if (!url) co_return out;
  auto admitted = net::admit_socket(*url, std::move(request));
  if (!admitted) co_return out;
  auto ws = co_await net::WebSocket::open(std::move(admitted).value(), std::move(options), std::chrono::seconds(10),
                                          limits);
  out.connected = ws || !ws.error().connect;
  if (!ws) {
    if (!ws.error().connect) out.handshake_error = ws.error().handshake;
    co_return out;
  }
  out.protocol = ws->protocol();
  auto ex = ws->executor();
  auto reader = read_messages(std::move(ws).value(), &out, max_messages);
  co_await boost::asio::co_spawn(ex, std::move(reader), boost::asio::use_awaitable);
  co_return out;
}

}  // namespace detail

// One connection: the server answers with `answer`, then ends the stream.
inline WsOutcome run_ws_session(std::string answer, std::vector<std::string> protocols, net::WsLimits limits,
                                std::size_t max_messages) {
  auto& server = ws_server();
  server.set_answer(std::move(answer));
  return run(detail::session(server.port(), ws_request(std::move(protocols)), limits, max_messages));
}

}  // namespace halvora::fuzz
