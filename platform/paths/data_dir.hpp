// Where the application keeps its state: the XDG data folder joined with the bundle identifier.
#pragma once

#include <filesystem>
#include <optional>

#include "base/result.hpp"

namespace halvora::platform {

inline constexpr const char* kBundleIdentifier = "app.halvora.desktop";

// The value of the environment variable `name` when it is an absolute path; XDG asks to ignore
// relative values of its variables.
std::optional<std::filesystem::path> absolute_env_path(const char* name);

// $HOME when it is absolute, else the account's home folder from the user database.
std::optional<std::filesystem::path> home_dir();

// $XDG_DATA_HOME/app.halvora.desktop, else $HOME/.local/share/app.halvora.desktop. Only builds the
// path: nothing is created or checked. Fails with "Cannot determine the desktop data directory".
Result<std::filesystem::path> desktop_data_dir();

// $XDG_CACHE_HOME/app.halvora.desktop, else $HOME/.cache/app.halvora.desktop.
Result<std::filesystem::path> desktop_cache_dir();

}  // namespace halvora::platform
