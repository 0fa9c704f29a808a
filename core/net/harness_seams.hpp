// Seams of the HTTP layer for the command harness and the tests only. No product code includes this
// header (a test checks that): what it changes would send bytes elsewhere than the session guard
// judged, or exists only to be looked at by tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/net/http_client.hpp"

namespace halvora::net {

// Like curl's --connect-to: the HTTP client's connections to HOST:PORT go to ADDRESS:TO_PORT
// instead, while the TLS server name, the certificate check and the Host header keep HOST. An empty
// host or address, or a port of 0, matches or keeps any. The first matching rule applies. Process-wide.
struct ConnectTo {
  std::string host;
  std::uint16_t port = 0;
  std::string address;
  std::uint16_t to_port = 0;
};
void set_connect_to(std::vector<ConnectTo> rules);

// TLS handshakes `client` has done so far (connection reuse shows in tests).
std::size_t tls_handshakes(const HttpClient& client);

}  // namespace halvora::net
