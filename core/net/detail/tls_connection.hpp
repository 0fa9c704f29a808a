// The raw TLS connection and the one place where it meets an admitted socket. Internal to core/net:
// whatever is written on a raw connection goes out without the session guard, so code outside
// core/net never holds one (a test checks that no other code includes this folder's headers).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "base/result.hpp"
#include "core/async/asio.hpp"
#include "core/net/tls_connect.hpp"
#include "core/net/websocket.hpp"

namespace halvora::net::detail {

struct TlsConnectionState;

// An established TLS stream. The Beast stream inside is reached through detail/stream.hpp.
class TlsConnection {
 public:
  explicit TlsConnection(std::unique_ptr<TlsConnectionState> state);
  ~TlsConnection();
  TlsConnection(TlsConnection&&) noexcept;
  TlsConnection& operator=(TlsConnection&&) noexcept;

  // Closes the TCP connection at once, without a TLS close_notify.
  void close();
  TlsConnectionState& state() { return *state_; }

 private:
  std::unique_ptr<TlsConnectionState> state_;
};

// `host` is a DNS name or an IP address (IPv6 without brackets).
async::Task<Result<TlsConnection, TlsConnectError>> connect_tls(std::string host, std::uint16_t port,
                                                                TlsConnectOptions options);

// The opening handshake of `admitted` on `connection` (see WebSocket::open, which connects to exactly
// the admitted host and port): on a connection to another host or port than the one admitted, it
// sends nothing and fails. The connection is consumed either way.
async::Task<Result<WebSocket>> websocket_handshake(TlsConnection connection, AdmittedSocket admitted,
                                                   std::chrono::milliseconds limit, WsLimits limits = {});

}  // namespace halvora::net::detail
