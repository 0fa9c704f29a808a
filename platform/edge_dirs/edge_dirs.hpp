// Where a local Edge lives on this computer: the install folder of a packaged Edge Server and the
// configuration folder of the Edge daemon.
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include "base/result.hpp"

namespace halvora::platform {

inline constexpr const char* kEdgeDirEnv = "HALVORA_EDGE_DIR";
inline constexpr const char* kSystemEdgeDir = "/opt/halvora-edge";

// In order: $HALVORA_EDGE_DIR when set and not empty, /opt/halvora-edge, and $ProgramData/halvora-edge
// when ProgramData is set.
std::vector<std::filesystem::path> edge_install_dir_candidates();

// The first candidate that holds a regular file (not a link) "docker-compose.yml".
std::optional<std::filesystem::path> edge_install_dir();

// Whether the folder holds a packaged Edge Server: "VERSION", ".env" or "docker-compose.yml" in it,
// in that order. Any entry counts, and so does one that cannot be examined for lack of rights.
bool has_bundle_marker(const std::filesystem::path& dir);

// has_bundle_marker of any install folder candidate.
bool edge_bundle_installed();

// The Edge daemon's "config.toml": $XDG_CONFIG_HOME (else $HOME/.config) / "Halvora Edge" /
// "config.toml". Fails with "Cannot locate Edge Server config directory".
Result<std::filesystem::path> edge_daemon_config_file();

}  // namespace halvora::platform
