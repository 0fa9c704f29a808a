// The desktop's client of the Edge daemon's device API: one HTTP client kept for the daemon's base
// URL (3 s to connect, 45 s per request, no redirects, the system's certificate authorities), the commission
// call that registers a device and its OTAA keys in the Edge's network server, and the join-status
// call. Records and answer texts are in daemon_records.hpp.
#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include "base/result.hpp"
#include "core/async/asio.hpp"
#include "core/edge_link/daemon_api.hpp"
#include "core/edge_link/daemon_records.hpp"

namespace halvora::net {
class HttpClient;
}

namespace halvora::core::edge_link {

inline constexpr std::chrono::seconds kDaemonConnectTimeout{3};
inline constexpr std::chrono::seconds kDaemonRequestTimeout{45};
// Daemon answers are small; a larger body is treated like one that could not be read.
inline constexpr std::size_t kDaemonMaxAnswerBody = 1 << 20;

using DaemonClient = std::shared_ptr<net::HttpClient>;

// Kept-alive connections to the daemon are closed after this long unused.
inline constexpr std::chrono::seconds kDaemonIdleTimeout{5};

// The client for the daemon at `endpoint`: the one kept for the process while the base URL stays the
// same (the token goes with each request, not the client); another base URL gets a new client, and
// a call that could not reach the daemon lets its client go. Safe from any thread. The error is the
// HTTP library's text; each command words it itself.
Result<DaemonClient> daemon_client_for(const DaemonEndpoint& endpoint);

// POST {base}/api/v1/devices/commission with the bearer token. The whole body is read before the
// status counts; a body that cannot be read is empty. Error: "Cannot reach Edge daemon at {base}. Is
// Edge Server running? ({cause})".
async::Task<Result<DaemonAnswer>> post_commission_request(const DaemonClient& client, const DaemonEndpoint& endpoint,
                                                          const DaemonCommissionRequest& request);

// GET {base}/api/v1/devices/lora-join-status/{dev_eui}. Errors: "request failed: {}", "HTTP {status}:
// {body}", "invalid join-status body: {}".
async::Task<Result<JoinStatusBody>> fetch_lora_join_status(const DaemonClient& client, const DaemonEndpoint& endpoint,
                                                           std::string_view dev_eui);

}  // namespace halvora::core::edge_link
