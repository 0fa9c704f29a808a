// The tray: an icon whose left click brings the window back, and a short menu whose first line
// shows the state of Bluetooth work (kept current every 2 s), with Scan, the Edge daemon, the Edge
// server settings, Show and Quit.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/result.hpp"
#include "core/async/asio.hpp"
#include "core/types/ble_status.hpp"
#include "desktop/app.hpp"
#include "desktop/service_state.hpp"
#include "desktop/shell_control.hpp"
#include "edge/daemon/daemon.hpp"
#include "platform/tray/tray_icon.hpp"

namespace halvora::desktop {

inline constexpr std::chrono::seconds kTrayPollInterval{2};
inline constexpr const char* kTrayTooltip = "Halvora";
inline constexpr const char* kScanRequestedEvent = "ble-scan-requested";
inline constexpr const char* kEdgeServerSettingsRequestedEvent = "edge-server-settings-requested";
inline constexpr const char* kBleStatusChangedEvent = "ble-status-changed";

// The disabled first line of the menu. Copies share the item.
using TrayStatusItem = platform::tray::TrayMenuItem;

// The Edge daemon operations behind the "edge-daemon" item; the real ones unless replaced.
struct EdgeDaemonOps {
  std::function<edge::daemon::EdgeDaemonStatus()> read_status = edge::daemon::read_edge_daemon_status;
  std::function<Result<edge::daemon::EdgeDaemonStatus>()> ensure = edge::daemon::ensure_edge_daemon;
  std::function<Result<edge::daemon::EdgeDaemonStatus>()> disable = edge::daemon::disable_edge_daemon;
  std::function<Result<edge::daemon::EdgeDaemonStatus>()> cleanup_legacy_admin = edge::daemon::cleanup_legacy_admin;
  std::function<Status()> open_startup_apps_settings = edge::daemon::open_startup_apps_settings;
};

// What the tray's handlers reach.
struct TrayContext {
  App app;
  std::shared_ptr<ShellControl> shell;
  EdgeDaemonOps daemon;
  // Set while an Edge daemon action runs; a second click meanwhile is ignored.
  std::shared_ptr<std::atomic<bool>> daemon_action_running = std::make_shared<std::atomic<bool>>(false);
};

// Builds the menu and puts the icon in the tray; answers the status line's item, or the first
// error. A machine without a tray host is no error: the icon is just not shown.
Result<TrayStatusItem> build_tray(const App& app, std::shared_ptr<ShellControl> shell, EdgeDaemonOps daemon = {});

// The status line item with this label: id "status", enabled until build_tray turns it off.
platform::tray::MenuEntry build_status_menu_item(std::string label);

// The label of the "edge-daemon" item for a daemon status.
std::string edge_daemon_menu_label(const edge::daemon::EdgeDaemonStatus& status);

// "Status: Idle" and the rest of the table; any other word is shown as "Status: <word>".
std::string tray_status_text(const std::string& word);

// Sets the status line from a status word. Returns at once from any thread; never fails.
void set_tray_status(const TrayStatusItem& item, const std::string& word);

// Emits `name` with a null payload to the web interface and the application-wide listeners.
Status emit_app_event(const App& app, const std::string& name);

// Emits "ble-status-changed" with {"status", "syncing_serial"}. Any thread.
Status emit_ble_status(const App& app, const core::BleStatus& status);

// The menu handler, called on the tray's thread; it never blocks: the Edge daemon action, with
// its child processes and dialogs, runs on a blocking thread of the runtime.
void on_tray_menu_event(const TrayContext& ctx, const std::string& id,
                        const platform::tray::TrayMenuItem& edge_daemon_item);

// The icon handler: the primary click shows the main window; other icon events do nothing.
void on_tray_icon_event(const TrayContext& ctx, platform::tray::IconEvent event);

// The Edge daemon action of the menu, start to end: status read, the chosen operation, the label
// change and the dialogs. Blocks; never run it on the main thread.
void run_edge_daemon_action(const TrayContext& ctx, const platform::tray::TrayMenuItem& edge_daemon_item);

// The poller's memory: a word is applied only when it differs from the last one applied.
class TrayStatusPoller {
 public:
  // True when the word was applied to the item.
  bool apply(const TrayStatusItem& item, const std::string& word);

 private:
  std::string last_;
};

// Reads the status word at once and then every 2 s, and applies it when it changed. Never ends.
async::Task<void> poll_tray_status(TrayStatusItem item, ServiceState state);

}  // namespace halvora::desktop
