// Linux folders of a local Edge.
#include "platform/edge_dirs/edge_dirs.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "platform/paths/data_dir.hpp"

namespace halvora::platform {

// The order is the search order: edge_install_dir returns the first match in this list. An empty
// variable counts as unset, because an empty path joined with a file name would point into the
// current directory.
std::vector<std::filesystem::path> edge_install_dir_candidates() {
  std::vector<std::filesystem::path> out;
  if (const char* v = std::getenv(kEdgeDirEnv); v != nullptr && *v != '\0') out.emplace_back(v);
  out.emplace_back(kSystemEdgeDir);
  if (const char* v = std::getenv("ProgramData"); v != nullptr && *v != '\0')
    out.push_back(std::filesystem::path(v) / "halvora-edge");
  return out;
}

std::optional<std::filesystem::path> edge_install_dir() {
  for (const auto& dir : edge_install_dir_candidates()) {
    std::error_code ec;
    // symlink_status looks at the entry itself, so a linked file has type symlink and is passed
    // over. A missing folder gives another type through ec instead of an exception.
    if (std::filesystem::symlink_status(dir / "docker-compose.yml", ec).type() == std::filesystem::file_type::regular)
      return dir;
  }
  return std::nullopt;
}

bool has_bundle_marker(const std::filesystem::path& dir) {
  for (const char* marker : {"VERSION", ".env", "docker-compose.yml"}) {
    struct stat st {};
    const auto path = dir / marker;
    if (::lstat(path.c_str(), &st) == 0 || errno == EACCES) return true;
  }
  return false;
}

// Looser than edge_install_dir: a folder with only "VERSION" makes this true while that one
// returns nothing.
bool edge_bundle_installed() {
  for (const auto& dir : edge_install_dir_candidates())
    if (has_bundle_marker(dir)) return true;
  return false;
}

Result<std::filesystem::path> edge_daemon_config_file() {
  // A relative value counts as unset and falls through to the home folder.
  std::optional<std::filesystem::path> base = absolute_env_path("XDG_CONFIG_HOME");
  if (!base) {
    std::optional<std::filesystem::path> home = home_dir();
    if (!home) return fail("Cannot locate Edge Server config directory");
    base = *home / ".config";
  }
  return *base / "Halvora Edge" / "config.toml";
}

}  // namespace halvora::platform
