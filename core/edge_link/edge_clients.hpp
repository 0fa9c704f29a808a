// Pinned HTTP clients for Edges and the process-wide cache of one client per pinned origin.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "core/edge_link/cert_verifier.hpp"
#include "core/net/http_client.hpp"

namespace halvora::core::edge_link {

inline constexpr std::chrono::seconds kEdgeClientConnectTimeout{3};
inline constexpr std::chrono::seconds kEdgeDiscoveryTimeout{5};
inline constexpr std::chrono::seconds kCachedEdgeClientTimeout{120};

using EdgeClient = std::shared_ptr<net::HttpClient>;

// A keep-alive client whose TLS accepts only what `verifier` accepts: 3 s connect, `total` per
// request, redirects never followed. Fails with "Cannot initialize Edge TLS".
Result<EdgeClient> edge_client_with_verifier(std::shared_ptr<EdgeCertVerifier> verifier, std::chrono::seconds total);

// The same around a new Pin verifier for `fingerprint`, the pin of `origin`.
Result<EdgeClient> build_edge_client(std::string_view origin, std::string_view fingerprint, std::chrono::seconds total);

// The cached client of a pinned origin (built on first use, rebuilt when the pin changed); nothing
// when the origin has no pin.
Result<std::optional<EdgeClient>> edge_client_for_origin(std::string_view origin);

// The same for a caller that has just read the origin's pin itself (a proxied request, which
// resolved its URL against the pin store): the cache step alone, without reading the store again.
Result<EdgeClient> edge_client_for_pin(std::string_view origin, std::string_view fingerprint);

// The one client for plain http on this computer (a local Edge's services answer there without TLS,
// so there is no certificate to pin): the same time-outs, redirects never followed.
Result<EdgeClient> loopback_edge_client();

// Drops the cached client of `origin`, if any.
void evict_edge_client(std::string_view origin);

}  // namespace halvora::core::edge_link
