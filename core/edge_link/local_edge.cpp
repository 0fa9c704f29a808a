// Local Edge detection and identity check.
#include "core/edge_link/local_edge.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/files.hpp"
#include "base/json.hpp"
#include "core/edge_link/edge_clients.hpp"
#include "core/edge_link/edge_tls.hpp"
#include "core/edge_link/env_file.hpp"
#include "core/edge_link/fingerprint.hpp"
#include "core/net/tls_connect.hpp"
#include "platform/edge_dirs/edge_dirs.hpp"

namespace halvora::core::edge_link {

namespace {

std::string status_text(unsigned status) {
  auto reason = net::standard_reason_phrase(status);
  return std::to_string(status) + " " + (reason.empty() ? std::string("<unknown status code>") : std::string(reason));
}

// Lets the kernel decide whether an address is assigned to this computer: binding normally fails
// for a foreign one. Callers leave the port at 0, so the kernel picks a free one and a running
// service cannot cause a false "no". Nothing is sent.
bool can_bind(const sockaddr* addr, socklen_t len, int family) {
  const int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool ok = ::bind(fd, addr, len) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

bool is_local_address(std::string_view address) {
  const std::string text(address);
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    const std::uint32_t a = ntohl(v4.s_addr);
    if ((a >> 24) == 127) return true;
    if (a == 0 || (a >> 28) == 0xE) return false;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr = v4;
    return can_bind(reinterpret_cast<sockaddr*>(&sa), sizeof sa, AF_INET);
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_UNSPECIFIED(&v6)) return false;
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    // ff00::/8 is IPv6 multicast, ruled out for the same reason as its IPv4 counterpart.
    if (v6.s6_addr[0] == 0xff) return false;
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_addr = v6;
    return can_bind(reinterpret_cast<sockaddr*>(&sa), sizeof sa, AF_INET6);
  }
  return false;
}

std::uint16_t parse_https_port(std::string_view value) {
  if (!value.empty() && value.front() == '+') value.remove_prefix(1);
  // Five characters keep the number at or below 99999, so the sum cannot overflow. The limit
  // counts characters: "008443" has six and gives the default without being read.
  if (value.empty() || value.size() > 5) return kDefaultLocalEdgeHttpsPort;
  unsigned port = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return kDefaultLocalEdgeHttpsPort;
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  if (port == 0 || port > 65535) return kDefaultLocalEdgeHttpsPort;
  return static_cast<std::uint16_t>(port);
}

std::optional<std::uint16_t> local_edge_https_port() {
  auto dir = platform::edge_install_dir();
  // No installation is told apart from an installation without a usable port: only the first makes
  // `local_edge_auto_trust` give up at once.
  if (!dir) return std::nullopt;
  auto text = read_utf8_file(*dir / ".env", kLocalEnvFileMaxBytes, Links::Refuse);
  // The installation exists even if its ".env" is missing, too large, a link or unreadable, so the
  // default port still applies.
  if (!text) return kDefaultLocalEdgeHttpsPort;
  auto env = parse_env_file(*text);
  auto it = env.find("HTTPS_PORT");
  if (it == env.end()) return kDefaultLocalEdgeHttpsPort;
  return parse_https_port(it->second);
}

async::Task<Result<std::string>> fetch_local_edge_identity(std::uint16_t port) {
  // The verifier is kept here as well as given to the client, because after the exchange it is
  // asked which certificate the server presented.
  auto verifier = EdgeCertVerifier::create(Capture{});
  auto client = edge_client_with_verifier(verifier, kEdgeDiscoveryTimeout);
  if (!client) co_return fail(client.error());
  net::HttpRequest request(net::Sender::Program);
  request.url = "https://127.0.0.1:" + std::to_string(port) + "/cloud-link/v1/edge-identity";
  request.max_response_body = kEdgeIdentityMaxBytes;
  auto response = co_await (*client)->send(std::move(request));
  if (!response) {
    const auto& e = response.error();
    if (e.kind == net::HttpErrorKind::BodyTooLarge) co_return fail("Local Edge identity is too large");
    if (e.kind == net::HttpErrorKind::BodyRead) co_return fail("Cannot read the local Edge identity");
    co_return fail("Local Edge identity is unavailable: " + e.message);
  }
  if (response->status < 200 || response->status > 299)
    co_return fail("Local Edge identity returned " + status_text(response->status));
  auto doc = parse_json_bounded(response->body, {.max_bytes = kEdgeIdentityMaxBytes});
  if (!doc || !doc->is_object() || !doc->contains("fingerprint") || !(*doc)["fingerprint"].is_string())
    co_return fail("Local Edge identity is not valid");
  const auto reported = (*doc)["fingerprint"].get<std::string>();
  // The reported text may use capitals or colons; normalizing it first makes the comparison below
  // one of equal forms.
  auto fingerprint = normalize_fingerprint(reported);
  if (!fingerprint) co_return fail("Local Edge identity has no valid fingerprint");
  auto presented = verifier->presented_fingerprint();
  if (!presented) co_return fail("Local Edge presented no certificate");
  // The body alone proves nothing: the fingerprint it names must be that of the certificate
  // presented on this connection.
  if (*presented != *fingerprint) co_return fail("Local Edge identity does not match its certificate");
  co_return *fingerprint;
}

// Runs the checks that need no Edge first, then two exchanges: one with the local Edge on
// loopback, one with `endpoint` itself. Every failure ends as an empty result without a reason,
// which means only that this computer cannot vouch for the endpoint.
async::Task<std::optional<std::string>> local_edge_auto_trust(const Url& endpoint) {
  auto port = local_edge_https_port();
  if (!port) co_return std::nullopt;
  auto host = endpoint.host();
  if (!host || host->empty()) co_return std::nullopt;
  std::string name = *host;
  // `inet_pton` takes no brackets, so "[::1]" becomes "::1" before the address tests.
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);

  in6_addr scratch{};
  const bool is_ip = ::inet_pton(AF_INET, name.c_str(), &scratch) == 1 || ::inet_pton(AF_INET6, name.c_str(), &scratch) == 1;
  if (is_ip) {
    if (!is_local_address(name)) co_return std::nullopt;
  } else {
    std::string lowered = name;
    for (auto& c : lowered)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (lowered != "localhost") {
      auto addresses = co_await net::resolve_host(name, endpoint.port_or_default().value_or(443),
                                                  kLocalNameResolveTimeout);
      if (!addresses || addresses->empty()) co_return std::nullopt;
      // One foreign address among several rejects the name, since a later connection could go to
      // that one.
      for (const auto& a : *addresses)
        if (!is_local_address(a)) co_return std::nullopt;
    }
  }
  auto identity = co_await fetch_local_edge_identity(*port);
  if (!identity) co_return std::nullopt;
  auto probed = co_await probe_edge_certificate(endpoint);
  if (!probed) co_return std::nullopt;
  // `endpoint` may use another port than the local Edge, so being on this computer is not enough:
  // a different server there presents another certificate and is not vouched for.
  if (!is_fingerprint_text(*probed) || *probed != *identity) co_return std::nullopt;
  co_return *probed;
}

}  // namespace halvora::core::edge_link
