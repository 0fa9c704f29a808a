#include "edge/daemon/daemon.hpp"

#include "platform/paths/data_dir.hpp"

namespace halvora::edge::daemon {

namespace {

constexpr const char* kNotAvailable = " is not available in this build yet";

std::string not_available(const std::string& what) { return what + kNotAvailable; }

Result<std::filesystem::path> in_data_dir(const std::filesystem::path& relative) {
  auto dir = platform::desktop_data_dir();
  if (!dir) return fail(dir.error());
  return *dir / relative;
}

}  // namespace

nlohmann::ordered_json edge_daemon_status_json(const EdgeDaemonStatus& s) {
  nlohmann::ordered_json j;
  j["installed"] = s.installed;
  j["running"] = s.running;
  j["platform"] = s.platform;
  j["supported"] = s.supported;
  j["approvalRequired"] = s.approval_required;
  j["loginItemInstalled"] = s.login_item_installed;
  j["loginItemApprovalRequired"] = s.login_item_approval_required;
  j["adminCleanupRequired"] = s.admin_cleanup_required;
  j["detail"] = s.detail;
  return j;
}

Result<std::filesystem::path> daemon_disabled_marker_path() { return in_data_dir("edge-daemon-disabled"); }

Result<std::filesystem::path> edge_daemon_exe_path() {
  return in_data_dir(std::filesystem::path("bin") / kDaemonExecutableStem);
}

Result<std::filesystem::path> background_services_version_path() {
  return in_data_dir("background-services-version");
}

void cleanup_legacy_daemon() {}

Status register_login_item() { return fail(not_available("Starting Halvora at login")); }

Status record_background_services_version() {
  return fail(not_available("Recording the background service version"));
}

bool run_value_exists(const std::string&) { return false; }

bool process_running(const std::string&) { return false; }

Status stage_edge_daemon() { return fail(not_available("The Edge daemon")); }

EdgeDaemonStatus read_edge_daemon_status() {
  EdgeDaemonStatus s;
  s.platform = "linux";
  s.detail = "Not installed";
  return s;
}

Result<EdgeDaemonStatus> ensure_edge_daemon() { return fail(not_available("The Edge daemon")); }

Result<EdgeDaemonStatus> disable_edge_daemon() { return fail(not_available("The Edge daemon")); }

Result<EdgeDaemonStatus> cleanup_legacy_admin() {
  return fail(not_available("Legacy administrator cleanup"));
}

Status open_startup_apps_settings() { return fail(not_available("Opening the startup settings")); }

}  // namespace halvora::edge::daemon
