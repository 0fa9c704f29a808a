// The set-up of a running application, once, on the main thread before the event loop serves
// events: window visibility, background services, tray, the "ble-scan-requested" listener, the tray
// status poller and the BLE start-up task. The GTK shell and the command harness both run it.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/result.hpp"
#include "desktop/app.hpp"
#include "desktop/app_events.hpp"
#include "desktop/shell_control.hpp"
#include "desktop/tray.hpp"
#include "edge/daemon/daemon.hpp"

namespace halvora::desktop {

inline constexpr const char* kEdgeResourcesEnv = "HALVORA_EDGE_RESOURCES";
inline constexpr const char* kLaunchHiddenEnv = "HALVORA_LAUNCH_HIDDEN";
inline constexpr const char* kXpcServiceNameEnv = "XPC_SERVICE_NAME";

// Tells the Edge installer where the application's resources are. Call it first thing in the
// process, before any thread exists: setting the environment while other threads may read it is
// not safe. When the folder cannot be found the variable is left alone.
void set_edge_resources_env();

// "--background" among the arguments, HALVORA_LAUNCH_HIDDEN equal to "1", or XPC_SERVICE_NAME equal
// to the login-item label; exact comparisons.
bool is_hidden_launch(std::span<const std::string> args);

// The login item, the version marker and the Edge daemon, as the start-up reconciles them.
struct BackgroundServiceOps {
  std::function<void()> cleanup_legacy_daemon = edge::daemon::cleanup_legacy_daemon;
  std::function<Status()> register_login_item = edge::daemon::register_login_item;
  std::function<Result<std::filesystem::path>()> daemon_disabled_marker_path = edge::daemon::daemon_disabled_marker_path;
  std::function<Result<std::filesystem::path>()> edge_daemon_exe_path = edge::daemon::edge_daemon_exe_path;
  std::function<Result<std::filesystem::path>()> background_services_version_path =
      edge::daemon::background_services_version_path;
  std::function<Status()> record_background_services_version = edge::daemon::record_background_services_version;
  std::function<bool(const std::string&)> run_value_exists = edge::daemon::run_value_exists;
  std::function<bool(const std::string&)> process_running = edge::daemon::process_running;
  std::function<Status()> stage_edge_daemon = edge::daemon::stage_edge_daemon;
};

// The recorded version, trimmed; nothing when the file is missing, unreadable or not UTF-8.
std::optional<std::string> read_background_services_version(const BackgroundServiceOps& ops = {});

// Brings the login item and the daemon in line with this version; the message of the step that
// failed.
Status reconcile_background_services(const BackgroundServiceOps& ops = {});

struct SetupOptions {
  bool with_tray = true;  // the harness has none
  // Off unless asked for: the application's own shells ask (application_setup_options), so tests and
  // the harness never write the login item or start a daemon in the account they run in.
  bool reconcile = false;
  BackgroundServiceOps background;
  EdgeDaemonOps daemon;
};

// The options of the application itself: background services reconciled when the build manages them.
SetupOptions application_setup_options();

// What the set-up leaves running that the application owns: keep it for as long as the application
// runs. Dropping it (or shutdown()) ends the "ble-scan-requested" listener and takes the tray off
// the bus, waiting for the tray's thread; tasks of the runtime that still hold the status item then
// change nothing.
struct SetupResult {
  std::optional<TrayStatusItem> status_item;  // when the tray was built
  Subscription scan_listener;                 // the "ble-scan-requested" listener

  SetupResult() = default;
  SetupResult(SetupResult&&) noexcept = default;
  SetupResult& operator=(SetupResult&& o) noexcept {
    if (this != &o) {
      shutdown();
      status_item = std::move(o.status_item);
      scan_listener = std::move(o.scan_listener);
    }
    return *this;
  }
  ~SetupResult() { shutdown(); }
  void shutdown();
};

// Runs the set-up; never fails (each step logs its own failure). The App's event sink must be an
// AppEventHub for the scan listener to hear the tray; without one the listener is skipped with a
// warning. The listener holds the hub weakly: the App it captures does not keep its own hub alive.
SetupResult setup_app(App& app, std::shared_ptr<ShellControl> shell, std::span<const std::string> args,
                      bool window_exists, SetupOptions options = {});

// The same set-up for a shell whose main loop should not wait for it: the window is shown or hidden
// at once, the reconciliation runs on the runtime's blocking pool (it reads and writes files and
// looks through the processes, and may copy and start the daemon), and the tray and what follows it
// are then set up on the main thread through `shell`, which hands the result to `done` there. The
// order of the steps is that of setup_app. Without a runtime the reconciliation runs before it
// returns.
void start_setup(App app, std::shared_ptr<ShellControl> shell, std::span<const std::string> args, bool window_exists,
                 SetupOptions options, std::function<void(SetupResult)> done);

// The steps of the set-up, as the two above run them: the window's visibility, the reconciliation
// (its failure logged), then the tray, the scan listener, the status poller and the BLE start-up.
void apply_launch_visibility(ShellControl& shell, std::span<const std::string> args, bool window_exists);
void reconcile_at_setup(const SetupOptions& options);
SetupResult setup_after_reconcile(App& app, std::shared_ptr<ShellControl> shell, SetupOptions options);

}  // namespace halvora::desktop
