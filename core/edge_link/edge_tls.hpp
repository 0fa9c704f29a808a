// Pinned TLS to an Edge: the certificate probe, and the WebSocket to an Edge for an admitted socket.
// No raw connection leaves the net layer: bytes reach the Edge only through the socket's handshake.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/result.hpp"
#include "core/async/asio.hpp"
#include "core/edge_link/cert_verifier.hpp"
#include "core/edge_link/url.hpp"
#include "core/net/websocket.hpp"

namespace halvora::core::edge_link {

inline constexpr std::chrono::seconds kEdgeConnectTimeout{3};
inline constexpr std::chrono::seconds kEdgeHandshakeTimeout{5};

// TCP within 3 s (every resolved address in turn), then the TLS handshake within a separate 5 s,
// with `verifier` as the only certificate decision; then the connection is closed at once, nothing
// sent over it. Port: the URL's, its scheme's default, or 443. A Pin verifier that names its origin
// and refuses the certificate gives changed_certificate_text; with such a verifier an Edge that does not
// answer gives unanswered_edge_text.
async::Task<Status> connect_edge_tls(const Url& url, std::shared_ptr<EdgeCertVerifier> verifier);

// The fingerprint of the certificate the server at `url` presents; nothing is sent or saved.
async::Task<Result<std::string>> probe_edge_certificate(const Url& url);

// A WebSocket to the host and port `admitted` was admitted for: the connection under the time-outs
// and texts of connect_edge_tls, then the opening handshake within `limit`, whose failure reads
// "WebSocket handshake failed: " and a description.
async::Task<Result<net::WebSocket>> open_edge_socket(net::AdmittedSocket admitted,
                                                     std::shared_ptr<EdgeCertVerifier> verifier,
                                                     std::chrono::milliseconds limit);

}  // namespace halvora::core::edge_link
