// Where the application keeps its state: the XDG data folder joined with the bundle identifier.
#pragma once

#include <filesystem>

#include "base/result.hpp"

namespace halvora::platform {

inline constexpr const char* kBundleIdentifier = "app.halvora.desktop";

// $XDG_DATA_HOME/app.halvora.desktop, else $HOME/.local/share/app.halvora.desktop. Only builds the
// path: nothing is created or checked. Fails with "Cannot determine the desktop data directory".
Result<std::filesystem::path> desktop_data_dir();

// $XDG_CACHE_HOME/app.halvora.desktop, else $HOME/.cache/app.halvora.desktop.
Result<std::filesystem::path> desktop_cache_dir();

}  // namespace halvora::platform
