// Where the Edge daemon's HTTP API is and which bearer token it wants.
#pragma once

#include <string>
#include <string_view>

#include "base/result.hpp"
#include "base/secret.hpp"

namespace halvora::core::edge_link {

inline constexpr const char* kDaemonApiUrlEnv = "HALVORA_DAEMON_API_URL";
inline constexpr const char* kDaemonApiTokenEnv = "HALVORA_DAEMON_API_TOKEN";
inline constexpr const char* kDefaultDaemonBind = "127.0.0.1:9090";

struct DaemonEndpoint {
  std::string base_url;  // callers append "/api/v1/..."
  SecretString token;    // sent as "Authorization: Bearer <token>"
};

// From both environment variables when both are set and not blank, else from the daemon's
// "config.toml" ([api] bind and token). The token travels in plain HTTP only to this computer.
Result<DaemonEndpoint> resolve_daemon_api();

// http(s) with a host; plain http only to "localhost", "127.0.0.1" or "[::1]".
Status validate_daemon_url(std::string_view text);

}  // namespace halvora::core::edge_link
