// The background Edge daemon and the login item: where their files live, whether they are
// installed and running, and the actions that install, repair, remove or approve them. The set-up
// hook and the tray reach the daemon only through these functions.
//
// This build does not manage the daemon yet: the status answers "not installed" (and not
// supported, so the tray offers no action), the probes answer false and every action answers a
// message saying it is not available. The path helpers are already the real ones.
#pragma once

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace halvora::edge::daemon {

inline constexpr const char* kAppVersion = "5.5.2";
inline constexpr const char* kDaemonExecutableStem = "halvora-edge-daemon";
inline constexpr const char* kLoginItemLabel = "app.halvora.desktop.login";
inline constexpr const char* kDaemonRunValue = "app.halvora.desktop.edge-daemon";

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
Result<std::filesystem::path> daemon_disabled_marker_path();        // "edge-daemon-disabled"
Result<std::filesystem::path> edge_daemon_exe_path();               // "bin/halvora-edge-daemon"
Result<std::filesystem::path> background_services_version_path();   // "background-services-version"

// Removes what older releases left for autostart. Failures are dropped.
void cleanup_legacy_daemon();
// Makes the application start hidden at login.
Status register_login_item();
// Writes the application version into "background-services-version".
Status record_background_services_version();
// Whether the autostart entry of this name exists. Never fails.
bool run_value_exists(const std::string& name);
// Whether a process of this image name runs. Never fails.
bool process_running(const std::string& image_name);
// Writes the daemon configuration when missing and installs the daemon executable.
Status stage_edge_daemon();

// Always answers a status.
EdgeDaemonStatus read_edge_daemon_status();
// Stages the daemon, then answers the new status.
Result<EdgeDaemonStatus> ensure_edge_daemon();
// Stops and removes the daemon and records that the person disabled it, then answers the status.
Result<EdgeDaemonStatus> disable_edge_daemon();
// Removes an installation of the old administrator-owned Edge Server.
Result<EdgeDaemonStatus> cleanup_legacy_admin();
// Opens the system's settings for applications started at login.
Status open_startup_apps_settings();

}  // namespace halvora::edge::daemon
