/*
 * Builds the tray menu and turns its clicks into work elsewhere. Window and exit requests are
 * queued for the main thread, scan requests become an app event, and the daemon action runs on a
 * blocking thread because it waits for processes and dialogs. build_tray wires the handlers into
 * the icon and returns the status item, which poll_tray_status then keeps up to date. The daemon's
 * label and the action behind it are both chosen from EdgeDaemonStatus, so the two chains of
 * conditions have to stay in step.
 */
#include "desktop/tray.hpp"

#include <mutex>
#include <thread>

#include <boost/asio/post.hpp>

#include "base/log.hpp"
#include "core/async/runtime.hpp"
#include "core/async/timeout.hpp"
#include "desktop/ble_status.hpp"
#include "platform/paths/data_dir.hpp"

namespace halvora::desktop {

namespace {

using edge::daemon::EdgeDaemonStatus;
using platform::tray::MenuEntry;
using platform::tray::TrayIcon;
using platform::tray::TrayMenuItem;

constexpr const char* kLogTarget = "halvora_desktop_lib::tray";
constexpr const char* kDaemonDialogTitle = "Edge Server daemon";

std::shared_ptr<spdlog::logger> logger() { return log::target(kLogTarget); }

bool approval_needed(const EdgeDaemonStatus& s) { return s.approval_required || s.login_item_approval_required; }

// The tray as the menu handler sees it: filled in once the icon exists. The handler can run
// before that (a host clicking at once); it then finds no tray and changes no label.
class TrayRef {
 public:
  void set(const std::shared_ptr<TrayIcon>& tray) {
    std::lock_guard lk(m_);
    tray_ = tray;
  }
  TrayMenuItem item(const std::string& id) const {
    std::lock_guard lk(m_);
    return TrayMenuItem(tray_.lock(), id);
  }

 private:
  mutable std::mutex m_;
  // Weak, because the menu handler given to the icon owns this TrayRef: a shared pointer could
  // make the icon keep itself alive.
  std::weak_ptr<TrayIcon> tray_;
};

// Without a runtime the work gets a detached thread of its own, so it must own all that it uses;
// nobody joins it.
void run_blocking(const App& app, std::function<void()> work) {
  if (app.runtime != nullptr) {
    boost::asio::post(app.runtime->blocking_pool(), std::move(work));
  } else {
    std::thread(std::move(work)).detach();
  }
}

// Step 3 and 4 of the daemon action: what follows the chosen operation.
void finish_daemon_action(const TrayContext& ctx, const TrayMenuItem& item, const std::string& action,
                          const Result<EdgeDaemonStatus>& result) {
  // On failure the menu label stays as it was, since there is no new status to derive it from.
  if (!result) {
    logger()->warn("tray: edge daemon {} failed: {}", action, result.error());
    ctx.shell->message_dialog(kDaemonDialogTitle, "Could not " + action + " the edge daemon:\n" + result.error());
    return;
  }
  const EdgeDaemonStatus& s = *result;
  // The label comes from the status the operation returned, without a second read, and changes
  // before the dialog holds this thread until the person closes it.
  item.set_label(edge_daemon_menu_label(s));
  logger()->info("tray: edge daemon toggled -> {}", s.detail);
  if (approval_needed(s)) (void)ctx.daemon.open_startup_apps_settings();
  ctx.shell->message_dialog(kDaemonDialogTitle, s.detail);
}

}  // namespace

MenuEntry build_status_menu_item(std::string label) { return MenuEntry::item("status", std::move(label)); }

// The order of the tests is the rule, and run_edge_daemon_action tests in the same order. A daemon
// that is installed and running but awaits approval gets "Open Autostart Settings...", not
// "Uninstall Edge Daemon"; one that is installed but not running gets "Repair Edge Daemon".
std::string edge_daemon_menu_label(const EdgeDaemonStatus& s) {
  if (s.admin_cleanup_required) return "Remove Legacy Edge Server...";
  if (approval_needed(s)) return "Open Autostart Settings...";
  if (s.installed && s.running) return "Uninstall Edge Daemon";
  if (s.installed) return "Repair Edge Daemon";
  return "Install Edge Daemon";
}

std::string tray_status_text(const std::string& word) {
  if (word == "idle") return "Status: Idle";
  if (word == "busy") return "Status: Busy";
  if (word == "syncing") return "Status: Syncing...";
  if (word == "stopped") return "Status: Stopped";
  if (word == "starting") return "Status: Starting...";
  if (word == "scanning") return "Status: Scanning...";
  if (word == "disabled") return "Status: Disabled";
  if (word == "no-adapter") return "Status: No Bluetooth adapter";
  // A word without a text of its own is shown as it came: "paused" gives "Status: paused".
  return "Status: " + word;
}

void set_tray_status(const TrayStatusItem& item, const std::string& word) { item.set_label(tray_status_text(word)); }

// Turns an exception from the event sink into a failed Status, so a caller on the tray's thread
// can drop the result without a try block.
Status emit_app_event(const App& app, const std::string& name) {
  try {
    app.emit(name, Json(nullptr));
  } catch (const std::exception& e) {
    return fail(std::string(e.what()));
  }
  return {};
}

Status emit_ble_status(const App& app, const core::BleStatus& status) {
  Json payload = core::ble_status_json(status);
  try {
    (void)payload.dump();  // a word that is not valid UTF-8 cannot be sent
    app.emit(kBleStatusChangedEvent, payload);
  } catch (const std::exception& e) {
    return fail(std::string(e.what()));
  }
  return {};
}

// Blocks on the daemon calls and on the dialogs, so it belongs off the main thread. The status is
// read afresh because the label clicked may be older than the daemon's present state, and the
// action follows the status, not the label.
void run_edge_daemon_action(const TrayContext& ctx, const TrayMenuItem& item) {
  const EdgeDaemonStatus current = ctx.daemon.read_status();
  if (current.admin_cleanup_required) {
    ConfirmRequest ask{"Remove Legacy Edge Server",
                       "Remove the old Edge Server app, bootstrap, and shared binaries? Halvora configuration, "
                       "credentials, Compose data, and logs will be preserved.",
                       "Remove Legacy App"};
    // Declining leaves the legacy app and the label untouched and shows no further dialog.
    if (!ctx.shell->confirm_dialog(ask)) return;
    finish_daemon_action(ctx, item, "remove the legacy Edge Server app", ctx.daemon.cleanup_legacy_admin());
    return;
  }
  if (approval_needed(current)) {
    if (auto opened = ctx.daemon.open_startup_apps_settings(); !opened) {
      ctx.shell->message_dialog("Halvora at login", "Could not open the desktop's autostart settings:\n" + opened.error());
    }
    return;
  }
  if (current.installed && current.running) {
    finish_daemon_action(ctx, item, "uninstall", ctx.daemon.disable());
    return;
  }
  // What is left is either not installed or installed but not running; ensure serves both, which
  // is why the wording names install and repair.
  finish_daemon_action(ctx, item, "install or repair", ctx.daemon.ensure());
}

// Ids without a branch are ignored. The tasks capture the shell by value, so it stays alive until
// they have run, even if the tray's context goes first.
void on_tray_menu_event(const TrayContext& ctx, const std::string& id, const TrayMenuItem& edge_daemon_item) {
  auto shell = ctx.shell;
  if (id == "quit") {
    logger()->info("tray: quit requested");
    shell->dispatch_to_main([shell] { shell->exit(0); });
  } else if (id == "show") {
    shell->dispatch_to_main([shell] { shell->show_main_window(); });
  } else if (id == "scan") {
    logger()->info("tray: manual scan requested");
    (void)emit_app_event(ctx.app, kScanRequestedEvent);
  } else if (id == "edge-server") {
    // One main-thread task, so the page hears the request after the window is back.
    shell->dispatch_to_main([shell, app = ctx.app] {
      shell->show_main_window();
      (void)emit_app_event(app, kEdgeServerSettingsRequestedEvent);
    });
  } else if (id == "edge-daemon") {
    // The action waits for child processes and for the person; that runs neither on the tray's
    // thread nor on the main thread. One action at a time, as when the menu waited for it.
    if (ctx.daemon_action_running->exchange(true)) {
      logger()->info("tray: edge daemon action already running");
      return;
    }
    run_blocking(ctx.app, [ctx, edge_daemon_item] {
      try {
        run_edge_daemon_action(ctx, edge_daemon_item);
      } catch (const std::exception& e) {
        logger()->error("tray: edge daemon action failed: {}", e.what());
      }
      // Reached after a caught exception too; otherwise one failed action would leave the flag set
      // and every later click would be turned away.
      ctx.daemon_action_running->store(false);
    });
  }
}

void on_tray_icon_event(const TrayContext& ctx, platform::tray::IconEvent event) {
  if (event != platform::tray::IconEvent::Activate) return;
  auto shell = ctx.shell;
  shell->dispatch_to_main([shell] { shell->show_main_window(); });
}

Result<TrayStatusItem> build_tray(const App& app, std::shared_ptr<ShellControl> shell, EdgeDaemonOps daemon) {
  // Read on the calling thread before the icon exists, so the caller waits for it; the first
  // daemon label and whether that entry is enabled depend on it.
  const EdgeDaemonStatus status = daemon.read_status();

  auto status_item = build_status_menu_item(tray_status_text("starting"));
  // The entry just displays text, so it cannot be clicked.
  status_item.enabled = false;

  platform::tray::TrayIconConfig config;
  config.id = platform::kBundleIdentifier;
  config.title = kTrayTooltip;
  config.tooltip = kTrayTooltip;
  // The ids are the link to the handlers: on_tray_menu_event compares them, and the items for
  // "status" and "edge-daemon" find their entries by them. A renamed id has to change in both
  // places.
  config.menu = {
      status_item,
      MenuEntry::separator_line(),
      MenuEntry::item("scan", "Scan Now"),
      MenuEntry::item("edge-daemon", edge_daemon_menu_label(status), status.supported),
      MenuEntry::item("edge-server", "Manage Edge Server..."),
      MenuEntry::item("show", "Show Window"),
      MenuEntry::separator_line(),
      MenuEntry::item("quit", "Quit Halvora"),
  };

  // The installed icon theme has the icon in every size and for dark and light panels; the window
  // icon is the picture for a host that does not find it (a build that was not installed).
  config.icon_name = platform::kBundleIdentifier;
  config.icon = shell->default_window_icon();
  if (!config.icon)
    logger()->warn("tray: default window icon is missing; a panel without the installed icon theme shows no icon");

  TrayContext ctx{app, shell, std::move(daemon)};
  // Made before the icon, because the handler that needs the tray is part of the configuration the
  // tray is created from.
  auto tray_ref = std::make_shared<TrayRef>();
  config.on_menu_event = [ctx, tray_ref](const std::string& id) {
    on_tray_menu_event(ctx, id, tray_ref->item("edge-daemon"));
  };
  config.on_icon_event = [ctx](platform::tray::IconEvent ev) { on_tray_icon_event(ctx, ev); };

  auto tray = platform::tray::create_tray_icon(std::move(config));
  if (!tray) return fail(tray.error());
  tray_ref->set(*tray);
  return TrayStatusItem(*tray, "status");
}

bool TrayStatusPoller::apply(const TrayStatusItem& item, const std::string& word) {
  if (word == last_) return false;
  set_tray_status(item, word);
  // Remembered after the label is set, so an exception from set_tray_status leaves the word to be
  // tried again. For idle, idle, busy the second idle changes nothing and returns false.
  last_ = word;
  return true;
}

// Takes its arguments by value, since they must live in the coroutine's frame across the waits.
// The first status is read at once, and the loop has no end of its own.
async::Task<void> poll_tray_status(TrayStatusItem item, ServiceState state) {
  TrayStatusPoller poller;
  for (;;) {
    const core::BleStatus status = co_await scanner_status(state);
    poller.apply(item, status.status);
    co_await async::sleep_for(kTrayPollInterval);
  }
}

}  // namespace halvora::desktop
