// Where the Edge daemon's HTTP API is and which bearer token it wants.
#pragma once

#include <filesystem>
#include <optional>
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
  // The daemon's settings file it was read from; nothing when the environment gave it.
  std::optional<std::filesystem::path> settings_file{};
};

// What stood in the way of the Edge daemon, so that a window can say it in its own words and point
// to where it is set, without reading the failure's text.
enum class DaemonProblemKind {
  settings_folder,  // no folder for the daemon's settings can be found on this computer
  settings_file,    // its settings file is missing, unreadable or not TOML
  api_token,        // its settings file holds no API token
  address,          // the address it was given cannot be used
  not_answering,    // nothing answered at its address
  token_refused,    // it refused the API token
};

// "settings-folder", "settings-file", "api-token", "address", "not-answering", "token-refused".
std::string_view daemon_problem_name(DaemonProblemKind kind);

struct DaemonProblem {
  DaemonProblemKind kind = DaemonProblemKind::settings_file;
  std::string message;  // the failure's text
  // The settings file that holds, or should hold, the daemon's address and token; nothing when the
  // environment gave them or no folder for it is known.
  std::optional<std::filesystem::path> settings_file{};
  std::string address{};  // the daemon's address when one was given, else empty
};

// A problem met at an endpoint that was found: its address and where it came from go with it.
DaemonProblem daemon_problem_at(const DaemonEndpoint& endpoint, DaemonProblemKind kind, std::string message);

// From both environment variables when both are set and not blank, else from the daemon's
// "config.toml" ([api] bind and token). The token travels in plain HTTP only to this computer.
Result<DaemonEndpoint, DaemonProblem> resolve_daemon_api();

// http(s) with a host; plain http only to "localhost", "127.0.0.1" or "[::1]".
Status validate_daemon_url(std::string_view text);

}  // namespace halvora::core::edge_link
