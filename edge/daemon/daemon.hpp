// The background Edge daemon and the login item: their files in the desktop data directory, their
// XDG autostart entries, the daemon's processes, and the actions that install, repair, remove or
// open the settings for them. The set-up hook, the tray and the Edge commands reach the daemon only
// through these functions. All of them block (files, /proc, child processes).
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace halvora::edge::daemon {

inline constexpr const char* kAppVersion = "5.5.2";
inline constexpr const char* kDaemonExecutableStem = "halvora-edge-daemon";
// Autostart entry ids ("<id>.desktop" in the autostart folder).
inline constexpr const char* kLoginItemLabel = "app.halvora.desktop.login";
inline constexpr const char* kDaemonRunValue = "app.halvora.desktop.edge-daemon";
inline constexpr const char* kLegacyAppEntry = "HalvoraEdge";
inline constexpr const char* kLegacyDaemonEntry = "app.halvora.edge.daemon";
inline constexpr const char* kDisabledMarkerText = "disabled by user\n";
inline constexpr const char* kPlatform = "linux";
// The first content of "config.toml" (176 bytes).
inline constexpr const char* kDaemonConfigTemplate =
    "# Edge Server daemon config (created by Halvora).\n"
    "# Edit timescale_api_url to point at your Edge.\n"
    "[storage]\n"
    "timescale_api_url = \"http://localhost:3001\"\n"
    "\n"
    "[ble]\n"
    "auto_sync = true\n";
// How long a daemon has to end after SIGTERM before it is killed.
inline constexpr std::chrono::milliseconds kDaemonStopGrace{5000};

struct EdgeDaemonStatus {
  bool installed = false;
  bool running = false;
  std::string platform;
  bool supported = false;
  bool approval_required = false;
  bool login_item_installed = false;
  bool login_item_approval_required = false;
  bool admin_cleanup_required = false;
  std::string detail;  // a sentence for the person

  bool operator==(const EdgeDaemonStatus&) const = default;
};

// Keys in this order: installed, running, platform, supported, approvalRequired,
// loginItemInstalled, loginItemApprovalRequired, adminCleanupRequired, detail.
nlohmann::ordered_json edge_daemon_status_json(const EdgeDaemonStatus& s);

// Paths in the desktop data directory; nothing is created or checked. The error is the data
// directory's message.
Result<std::filesystem::path> daemon_config_path();                 // "config.toml"
Result<std::filesystem::path> daemon_disabled_marker_path();        // "edge-daemon-disabled"
Result<std::filesystem::path> edge_daemon_exe_path();               // "bin/halvora-edge-daemon"
Result<std::filesystem::path> background_services_version_path();   // "background-services-version"

// Creates the folder (0700, with its parents) when missing and tightens an existing one of ours to
// 0700; refuses a link or a non-folder: "Refusing to use unsafe data directory {}".
Status ensure_safe_data_dir(const std::filesystem::path& dir);

// Removes the autostart entries that older releases left. Failures are dropped.
void cleanup_legacy_daemon();
// Writes the login item: an autostart entry that starts this executable with "--background". An
// entry that the person switched off (Hidden=true, X-GNOME-Autostart-enabled=false) is left alone.
Status register_login_item();
// Writes the application version into "background-services-version".
Status record_background_services_version();
// Whether the autostart entry of this id exists. Never fails.
bool run_value_exists(const std::string& name);
// Whether a process of this account runs the program of that image name: for the daemon, exactly
// the staged executable. Never fails.
bool process_running(const std::string& image_name);
// Creates "config.toml" from the template when it does not exist (never replacing a file, never
// showing a half-written one) and answers its path.
Result<std::filesystem::path> stage_daemon_config();
// Stages the configuration, copies "halvora-edge-daemon" from beside this executable into "bin",
// writes its autostart entry, stops the daemon that runs and starts the new one detached.
Status stage_edge_daemon();

// Whether this installation can install an Edge daemon: a regular file "halvora-edge-daemon" lies
// beside this executable. Never fails.
bool daemon_program_bundled();

// Whether this build manages the login item and the daemon (the start-up reconciles them).
bool background_services_managed();

// Always answers a status.
EdgeDaemonStatus read_edge_daemon_status();
// Stages the daemon, then answers the new status.
Result<EdgeDaemonStatus> ensure_edge_daemon();
// Stops and removes the daemon and records that the person disabled it, then answers the status.
Result<EdgeDaemonStatus> disable_edge_daemon();
// The clean-up of an old administrator-owned Edge Server: refused on this platform, with the reason.
Result<EdgeDaemonStatus> cleanup_legacy_admin();
// Opens the desktop's startup applications settings (gnome-session-properties), else the autostart
// folder in the file manager (xdg-open). Does not wait for them.
Status open_startup_apps_settings();

// Test seam: scales the stop grace (a test of a daemon that ignores SIGTERM need not wait 5 s).
void set_time_scale_for_tests(double factor);

}  // namespace halvora::edge::daemon
