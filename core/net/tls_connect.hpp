// A raw TLS connection over TCP with separate connect and handshake time-outs, for callers that speak
// their own protocol over it (certificate probes, WebSockets).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/system/error_code.hpp>

#include "base/result.hpp"
#include "core/async/asio.hpp"
#include "core/net/http_client.hpp"

namespace halvora::net {

namespace detail {
struct TlsConnectionState;
}

// An established TLS stream. The Beast stream inside is reached through core/net/detail/stream.hpp.
class TlsConnection {
 public:
  explicit TlsConnection(std::unique_ptr<detail::TlsConnectionState> state);
  ~TlsConnection();
  TlsConnection(TlsConnection&&) noexcept;
  TlsConnection& operator=(TlsConnection&&) noexcept;

  // Closes the TCP connection at once, without a TLS close_notify.
  void close();
  detail::TlsConnectionState& state() { return *state_; }

 private:
  std::unique_ptr<detail::TlsConnectionState> state_;
};

struct TlsConnectOptions {
  std::chrono::milliseconds connect_timeout{3000};    // name resolution and TCP connect
  std::chrono::milliseconds handshake_timeout{5000};  // counted from the start of the handshake
  LeafCertificateCheck leaf_check;                    // empty: system CAs and host-name check
};

enum class TlsConnectErrorKind { Setup, InvalidHost, Connect, ConnectTimeout, Handshake, HandshakeTimeout };

struct TlsConnectError {
  TlsConnectErrorKind kind;
  std::string message;  // the network or TLS layer's text (the certificate check's own text included)
  CertificateRefusal certificate = CertificateRefusal::None;  // Handshake: whether the certificate was refused
};

// `host` is a DNS name or an IP address (IPv6 without brackets).
async::Task<Result<TlsConnection, TlsConnectError>> connect_tls(std::string host, std::uint16_t port,
                                                                TlsConnectOptions options);

// A failed look-up of `host` in a person's words: the host name was not found, or could not be
// looked up at the moment; another resolver failure keeps the resolver's text after the host name.
std::string resolve_error_text(std::string_view host, const boost::system::error_code& ec);

// The addresses `host` resolves to (as texts), within `limit`; nothing on failure or time-out.
async::Task<std::optional<std::vector<std::string>>> resolve_host(std::string host, std::uint16_t port,
                                                                  std::chrono::milliseconds limit);

}  // namespace halvora::net
