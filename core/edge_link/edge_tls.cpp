// connect_edge_tls and probe_edge_certificate over the net layer's raw TLS connect.
#include "core/edge_link/edge_tls.hpp"

#include "core/edge_link/changed_certificates.hpp"
#include "core/edge_link/unanswered_edges.hpp"

namespace halvora::core::edge_link {

async::Task<Result<net::TlsConnection>> connect_edge_tls(const Url& url, std::shared_ptr<EdgeCertVerifier> verifier) {
  auto host = url.host();
  if (!host || host->empty()) co_return fail("Edge URL has no host");
  std::string name = *host;
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  const std::uint16_t port = url.port_or_default().value_or(443);

  net::TlsConnectOptions options;
  options.connect_timeout = kEdgeConnectTimeout;
  options.handshake_timeout = kEdgeHandshakeTimeout;
  options.leaf_check = verifier->leaf_check();
  auto connected = co_await net::connect_tls(name, port, std::move(options));
  if (connected) co_return std::move(connected).value();
  const auto& e = connected.error();
  const auto* pin = std::get_if<Pin>(&verifier->policy());
  // A pinned socket goes to a confirmed Edge: one that does not answer is named, in the words every
  // request to an Edge uses then.
  if (pin && !pin->origin.empty() && edge_did_not_answer(e))
    co_return fail(unanswered_edge_text(pin->origin, EdgeWork::Socket));
  switch (e.kind) {
    case net::TlsConnectErrorKind::Setup: co_return fail("Cannot initialize Edge TLS");
    case net::TlsConnectErrorKind::InvalidHost: co_return fail("Edge host name is not valid");
    case net::TlsConnectErrorKind::ConnectTimeout: co_return fail("Edge connection timed out");
    case net::TlsConnectErrorKind::Connect: co_return fail("Cannot reach the Edge: " + e.message);
    case net::TlsConnectErrorKind::HandshakeTimeout: co_return fail("Edge TLS handshake timed out");
    case net::TlsConnectErrorKind::Handshake: break;
  }
  // A pinned socket to an Edge whose certificate changed says so in the person's words.
  if (pin && !pin->origin.empty() && e.certificate == net::CertificateRefusal::Changed)
    co_return fail(changed_certificate_text(pin->origin));
  co_return fail("Edge TLS handshake failed: " + e.message);
}

async::Task<Result<std::string>> probe_edge_certificate(const Url& url) {
  auto verifier = EdgeCertVerifier::create(Capture{});
  auto connection = co_await connect_edge_tls(url, verifier);
  if (!connection) co_return fail(std::move(connection).error());
  connection->close();
  auto presented = verifier->presented_fingerprint();
  if (!presented) co_return fail("The Edge presented no certificate");
  co_return *presented;
}

}  // namespace halvora::core::edge_link
