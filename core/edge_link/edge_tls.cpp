// connect_edge_tls, probe_edge_certificate and open_edge_socket over the net layer's TLS connect.
#include "core/edge_link/edge_tls.hpp"

#include "core/edge_link/changed_certificates.hpp"
#include "core/edge_link/unanswered_edges.hpp"
#include "core/net/tls_connect.hpp"

namespace halvora::core::edge_link {

namespace {

net::TlsConnectOptions edge_tls_options(EdgeCertVerifier& verifier) {
  net::TlsConnectOptions options;
  options.connect_timeout = kEdgeConnectTimeout;
  options.handshake_timeout = kEdgeHandshakeTimeout;
  options.leaf_check = verifier.leaf_check();
  return options;
}

// The words of a failed connection to an Edge.
std::string edge_tls_failure_text(const net::TlsConnectError& e, const EdgeCertVerifier& verifier) {
  const auto* pin = std::get_if<Pin>(&verifier.policy());
  // A pinned connection goes to a confirmed Edge: one that does not answer is named, in the words every
  // request to an Edge uses then.
  if (pin && !pin->origin.empty() && edge_did_not_answer(e)) return unanswered_edge_text(pin->origin, EdgeWork::Socket);
  switch (e.kind) {
    case net::TlsConnectErrorKind::Setup: return "Cannot initialize Edge TLS";
    case net::TlsConnectErrorKind::InvalidHost: return "Edge host name is not valid";
    case net::TlsConnectErrorKind::ConnectTimeout: return "Edge connection timed out";
    case net::TlsConnectErrorKind::Connect: return "Cannot reach the Edge: " + e.message;
    case net::TlsConnectErrorKind::HandshakeTimeout: return "Edge TLS handshake timed out";
    case net::TlsConnectErrorKind::Handshake: break;
  }
  // A pinned connection to an Edge whose certificate changed says so in the person's words.
  if (pin && !pin->origin.empty() && e.certificate == net::CertificateRefusal::Changed)
    return changed_certificate_text(pin->origin);
  return "Edge TLS handshake failed: " + e.message;
}

}  // namespace

async::Task<Status> connect_edge_tls(const Url& url, std::shared_ptr<EdgeCertVerifier> verifier) {
  auto host = url.host();
  if (!host || host->empty()) co_return fail("Edge URL has no host");
  std::string name = *host;
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  const std::uint16_t port = url.port_or_default().value_or(443);
  // Named first: g++ 12 destroys temporaries passed to a coroutine inside a co_await expression twice.
  auto options = edge_tls_options(*verifier);
  auto probed = co_await net::probe_tls(std::move(name), port, std::move(options));
  if (!probed) co_return fail(edge_tls_failure_text(probed.error(), *verifier));
  co_return Status{};
}

async::Task<Result<std::string>> probe_edge_certificate(const Url& url) {
  auto verifier = EdgeCertVerifier::create(Capture{});
  auto connected = co_await connect_edge_tls(url, verifier);
  if (!connected) co_return fail(std::move(connected).error());
  auto presented = verifier->presented_fingerprint();
  if (!presented) co_return fail("The Edge presented no certificate");
  co_return *presented;
}

async::Task<Result<net::WebSocket>> open_edge_socket(net::AdmittedSocket admitted,
                                                     std::shared_ptr<EdgeCertVerifier> verifier,
                                                     std::chrono::milliseconds limit) {
  auto options = edge_tls_options(*verifier);
  auto ws = co_await net::WebSocket::open(std::move(admitted), std::move(options), limit);
  if (ws) co_return std::move(ws).value();
  const auto& e = ws.error();
  if (e.connect) co_return fail(edge_tls_failure_text(*e.connect, *verifier));
  co_return fail("WebSocket handshake failed: " + e.handshake);
}

}  // namespace halvora::core::edge_link
