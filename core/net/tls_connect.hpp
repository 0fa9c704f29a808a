// TLS connections with separate connect and handshake time-outs. Outside core/net a TLS connection is
// never handed out raw: callers get a probe that handshakes and closes, or a WebSocket opened from an
// admitted socket (websocket.hpp), so that bytes reach a server only as the session guard let them.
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

// Connects to `host` (a DNS name or an IP address, IPv6 without brackets) and `port`, runs the TLS
// handshake and closes the connection at once: nothing is sent over it. The server's certificate is
// what `options.leaf_check` sees (a certificate probe records it there).
async::Task<Result<void, TlsConnectError>> probe_tls(std::string host, std::uint16_t port, TlsConnectOptions options);

// A failed look-up of `host` in a person's words: the host name was not found, or could not be
// looked up at the moment; another resolver failure keeps the resolver's text after the host name.
std::string resolve_error_text(std::string_view host, const boost::system::error_code& ec);

// The addresses `host` resolves to (as texts), within `limit`; nothing on failure or time-out.
async::Task<std::optional<std::vector<std::string>>> resolve_host(std::string host, std::uint16_t port,
                                                                  std::chrono::milliseconds limit);

}  // namespace halvora::net
