/*
 * Builds the user's data and cache folders from the environment, with the user database as the
 * last resort for the home folder. Both public folder functions go through xdg_dir, which tries
 * its own variable, then the home folder plus a fallback. Empty and relative values are filtered
 * out at both steps.
 */
#include "platform/paths/data_dir.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace halvora::platform {

namespace {

constexpr const char* kNoDataDir = "Cannot determine the desktop data directory";

Result<std::filesystem::path> xdg_dir(const char* var, const char* fallback) {
  if (auto base = absolute_env_path(var)) return *base / kBundleIdentifier;
  if (auto home = home_dir()) return *home / fallback / kBundleIdentifier;
  return fail(kNoDataDir);
}

}  // namespace

std::optional<std::filesystem::path> absolute_env_path(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  std::filesystem::path p(v);
  if (!p.is_absolute()) return std::nullopt;
  return p;
}

std::optional<std::filesystem::path> home_dir() {
  if (auto h = absolute_env_path("HOME")) return h;
  if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr && pw->pw_dir[0] == '/') {
    // The entry lives in storage that later user database calls may overwrite, so it is copied
    // into a path here.
    return std::filesystem::path(pw->pw_dir);
  }
  return std::nullopt;
}

Result<std::filesystem::path> desktop_data_dir() { return xdg_dir("XDG_DATA_HOME", ".local/share"); }

Result<std::filesystem::path> desktop_cache_dir() { return xdg_dir("XDG_CACHE_HOME", ".cache"); }

}  // namespace halvora::platform
