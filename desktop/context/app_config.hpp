// The application's fixed configuration: identity, the one window, the content security policy,
// the self-update settings, package information and the default window icon. Everything here is a
// constant of the program; the updater's endpoint and key come from the build configuration.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace halvora::desktop::context {

inline constexpr std::string_view kProductName = "Halvora";
inline constexpr std::string_view kVersion = "5.5.2";
inline constexpr std::string_view kIdentifier = "app.halvora.desktop";

// The custom scheme and host under which the shell serves the embedded web interface.
inline constexpr std::string_view kAssetScheme = "halvora";
inline constexpr std::string_view kAssetHost = "localhost";
inline constexpr std::string_view kAppOrigin = "halvora://localhost";

// The one sign-in host of the cloud authentication provider (a build setting): pages of that host,
// over https, may load in the window and in its frames, unless their address carries a session's
// token (navigation_verdict). Empty when the build names none.
std::string_view sign_in_host();
// The cloud database's file storage: its images load only in a run against the development server.
inline constexpr std::string_view kFileStorageDomain = "supabase.co";

struct WindowConfig {
  std::string_view label = "main";
  bool create = true;
  std::string_view url = "index.html";
  std::string_view title = kProductName;
  int width = 1440;
  int height = 900;
  int min_width = 1024;
  int min_height = 700;
  bool center = true;
  bool visible = false;  // the set-up decides whether a launch shows it
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool decorations = true;
  bool focus = true;
};

struct SemVer {
  unsigned major = 0, minor = 0, patch = 0;
  std::string pre;  // pre-release part, empty for a release
  friend bool operator==(const SemVer&, const SemVer&) = default;
};
// "1.2.3", "v1.2.3", "1.2.3-rc.1", "1.2.3+build"; build metadata is dropped.
bool parse_semver(std::string_view text, SemVer& out);
// Semantic-version precedence: -1, 0, 1.
int compare_semver(const SemVer& a, const SemVer& b);

struct PackageInfo {
  std::string_view name = kProductName;
  SemVer version;
  std::string_view authors = "Kestrune Systems";
  std::string_view description = "Halvora Desktop Application";
  std::string_view package_name = "halvora-desktop";
};

struct UpdaterConfig {
  std::string endpoint;  // the update manifest URL
  std::string pubkey;    // base64 of a minisign public-key file; empty when the build set none
};

inline constexpr int kIconSize = 32;
using WindowIcon = std::array<std::uint8_t, kIconSize * kIconSize * 4>;  // RGBA, rows from the top

struct AppConfig {
  std::string_view product_name = kProductName;
  std::string_view version = kVersion;
  std::string_view identifier = kIdentifier;
  WindowConfig window;
  std::string production_policy;
  std::string development_policy;
  std::string_view dev_server_url = "http://localhost:5175/";
  UpdaterConfig updater;
  PackageInfo package;
};

std::string production_policy();
std::string development_policy();
UpdaterConfig updater_config_from_build();
AppConfig app_config();
const WindowIcon& default_window_icon();

}  // namespace halvora::desktop::context
