// Connecting the application to an Edge: endpoint checks, certificate trust (pin, local auto-trust or
// the person's confirmation) and discovery of the Edge's anon key.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "base/result.hpp"
#include "core/async/asio.hpp"
#include "core/edge_link/edge_clients.hpp"
#include "core/edge_link/edge_connection.hpp"
#include "core/edge_link/url.hpp"

namespace halvora::core::edge_link {

inline constexpr std::size_t kDiscoveryMaxBytes = 65536;
inline constexpr std::string_view kNeedsTrustPrefix = "edge-trust:needs-trust:";
inline constexpr std::string_view kChangedPrefix = "edge-trust:changed:";

struct DiscoveredKey {
  std::string anon_key;
};
struct TrustProblem {
  std::string detail;  // the client's full error text
};
struct DiscoveryFailure {
  std::string text;  // final error text
};
using DiscoveryOutcome = std::variant<DiscoveredKey, TrustProblem, DiscoveryFailure>;

// GET "edge-info.json" under the endpoint and read its "anonKey".
async::Task<DiscoveryOutcome> discover_edge(const EdgeClient& client, const Url& endpoint);

// Reports "edge connect failed: {base}: {detail}" and answers "Cannot reach edge server at {base}. Is it running?".
std::string report_edge_connect_failure(const std::string& base, const std::string& detail);

// The command: an EdgeConnection, or one error text (the trust texts start with "edge-trust:").
async::Task<Result<EdgeConnection>> connect_to_edge(std::string endpoint, std::optional<std::string> anon_key);

}  // namespace halvora::core::edge_link
