// Raw pinned TLS connections to an Edge and the certificate probe.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/result.hpp"
#include "core/async/asio.hpp"
#include "core/edge_link/cert_verifier.hpp"
#include "core/edge_link/url.hpp"
#include "core/net/tls_connect.hpp"

namespace halvora::core::edge_link {

inline constexpr std::chrono::seconds kEdgeConnectTimeout{3};
inline constexpr std::chrono::seconds kEdgeHandshakeTimeout{5};

// TCP within 3 s (every resolved address in turn), then the TLS handshake within a separate 5 s,
// with `verifier` as the only certificate decision. Port: the URL's, its scheme's default, or 443.
// A Pin verifier that names its origin and refuses the certificate gives changed_certificate_text; with
// such a verifier an Edge that does not answer gives unanswered_edge_text.
async::Task<Result<net::TlsConnection>> connect_edge_tls(const Url& url, std::shared_ptr<EdgeCertVerifier> verifier);

// The fingerprint of the certificate the server at `url` presents; nothing is sent or saved.
async::Task<Result<std::string>> probe_edge_certificate(const Url& url);

}  // namespace halvora::core::edge_link
