/*
 * Brings the application up in a fixed order: window visibility, background services, then the
 * tray and the tasks that use it. setup_app does this in one call on the caller's thread, while
 * start_setup can move the slow middle step to a pool and come back to the main thread for the
 * rest. A failed reconciliation or tray is logged and the later steps still run. The status item
 * comes from the tray, so the tray is built before the scan listener, the poller and the BLE
 * start-up that receive it.
 */
#include "desktop/setup.hpp"

#include <cstdlib>
#include <system_error>

#include <boost/asio/post.hpp>

#include "base/files.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "desktop/app_events.hpp"
#include "desktop/ble_service.hpp"
#include "desktop/context/navigation.hpp"
#include "platform/paths/resource_dir.hpp"

namespace halvora::desktop {

namespace {

constexpr const char* kLogTarget = "halvora_desktop_lib";
// The marker holds one version text.
constexpr std::size_t kVersionMarkerMaxBytes = 4096;

// A path that cannot be examined, for example for want of permission on a parent folder, counts as
// absent. So does a dangling link, since status follows links.
bool path_exists(const std::filesystem::path& p) {
  std::error_code ec;
  (void)std::filesystem::status(p, ec);
  return !ec && std::filesystem::exists(p, ec);
}

// A failed path lookup gives the same answer as a missing file, so the reconciliation stages the
// daemon rather than stopping.
bool regular_file(const Result<std::filesystem::path>& p) {
  std::error_code ec;
  return p.ok() && std::filesystem::is_regular_file(*p, ec);
}

}  // namespace

void set_edge_resources_env() {
  auto dir = platform::resource_dir();
  if (!dir) return;
  ::setenv(kEdgeResourcesEnv, dir->c_str(), 1);
}

bool is_hidden_launch(std::span<const std::string> args) {
  return context::is_hidden_launch(args, std::getenv(kLaunchHiddenEnv), std::getenv(kXpcServiceNameEnv));
}

std::optional<std::string> read_background_services_version(const BackgroundServiceOps& ops) {
  auto path = ops.background_services_version_path();
  if (!path) return std::nullopt;
  auto text = read_utf8_file(*path, kVersionMarkerMaxBytes, Links::Refuse);
  if (!text) return std::nullopt;
  return trim_ascii_space(*text);
}

Status reconcile_background_services(const BackgroundServiceOps& ops) {
  ops.cleanup_legacy_daemon();
  // A login item that cannot be registered ends the reconciliation here, before the daemon or its
  // version marker is touched.
  if (auto ok = ops.register_login_item(); !ok) return ok;
  auto marker = ops.daemon_disabled_marker_path();
  if (!marker) return fail(marker.error());
  if (path_exists(*marker)) {
    // The person turned the daemon off: only the version marker is kept current.
    if (read_background_services_version(ops) == edge::daemon::kAppVersion) return {};
    return ops.record_background_services_version();
  }
  const bool exe_present = regular_file(ops.edge_daemon_exe_path());
  // A missing or unreadable marker gives nullopt, which equals no version and so counts as out of
  // date.
  const bool version_current = read_background_services_version(ops) == edge::daemon::kAppVersion;
  const bool run_value = ops.run_value_exists(edge::daemon::kDaemonRunValue);
  const bool running = ops.process_running(edge::daemon::kDaemonExecutableStem);
  // One false condition is enough to stage again: with "1.2.0" recorded and "1.3.0" as
  // kAppVersion, the daemon is staged even though its file, run value and process are all there.
  if (exe_present && version_current && run_value && running) return {};
  return ops.stage_edge_daemon();
}

SetupOptions application_setup_options() {
  SetupOptions options;
  options.reconcile = edge::daemon::background_services_managed();
  return options;
}

void SetupResult::shutdown() {
  // The listener goes first, so that it takes no new scan request while the tray is being closed.
  // The tray is then shut down explicitly, because runtime tasks hold copies of the status item
  // and resetting this one alone would not end it. A second call finds no status item.
  scan_listener.reset();
  if (status_item && status_item->tray()) status_item->tray()->shutdown();
  status_item.reset();
}

void apply_launch_visibility(ShellControl& shell, std::span<const std::string> args, bool window_exists) {
  // HALVORA_EDGE_RESOURCES was set at the start of the process, before any thread existed.
  if (is_hidden_launch(args)) {
    // A hidden launch without a window has nothing to hide, whereas a normal launch asks the shell
    // to show one whether or not it exists yet.
    if (window_exists) shell.hide_main_window();
  } else {
    shell.show_main_window();
  }
}

void reconcile_at_setup(const SetupOptions& options) {
  if (!options.reconcile) return;
  if (auto ok = reconcile_background_services(options.background); !ok)
    log::target(kLogTarget)->warn("background service reconciliation failed: {}", ok.error());
}

SetupResult setup_after_reconcile(App& app, std::shared_ptr<ShellControl> shell, SetupOptions options) {
  auto log = log::target(kLogTarget);
  SetupResult result;

  if (options.with_tray) {
    auto tray = build_tray(app, shell, std::move(options.daemon));
    if (!tray) {
      log->warn("failed to setup tray: {}", tray.error());
    } else {
      result.status_item = std::move(tray).value();
    }
  }

  if (auto hub = app_event_hub(app)) {
    // The hub holds its listeners, and the tray's handlers hold the App (and so the hub): the
    // listener holds the hub and the tray weakly, taking them back for each request, so that
    // nothing here keeps itself alive.
    App detached = app;
    detached.events = nullptr;
    std::weak_ptr<AppEventHub> weak_hub = hub;
    std::optional<std::pair<std::weak_ptr<platform::tray::TrayIcon>, std::string>> weak_item;
    if (result.status_item) weak_item.emplace(result.status_item->tray(), result.status_item->id());
    result.scan_listener = hub->subscribe(
        kScanRequestedEvent, [detached = std::move(detached), weak_hub, weak_item](const Json&) {
          // The hub is held strongly only while a request is being served. Once it is gone, the
          // request is dropped.
          auto hub = weak_hub.lock();
          if (!hub) return;
          App app = detached;
          app.events = std::move(hub);
          std::optional<TrayStatusItem> item;
          if (weak_item) {
            // If the tray has gone in the meantime, the scan still runs, with an empty item.
            if (auto tray = weak_item->first.lock()) item.emplace(std::move(tray), weak_item->second);
          }
          on_ble_scan_requested(app, item);
        });
  } else {
    log->warn("ble-scan-requested: no application event hub; the tray's scan requests go unheard");
  }

  if (result.status_item && app.runtime != nullptr) {
    app.runtime->spawn([item = *result.status_item, state = app.state] { return poll_tray_status(item, state); },
                       "poll_tray_status");
  }
  // Unlike the poller, the BLE start-up needs no tray: it runs with an empty item when none was
  // built.
  if (app.runtime != nullptr) {
    app.runtime->spawn([app, item = result.status_item] { return init_foreground_ble(app, item); },
                       "init_foreground_ble");
  }
  return result;
}

SetupResult setup_app(App& app, std::shared_ptr<ShellControl> shell, std::span<const std::string> args,
                      bool window_exists, SetupOptions options) {
  apply_launch_visibility(*shell, args, window_exists);
  reconcile_at_setup(options);
  return setup_after_reconcile(app, std::move(shell), std::move(options));
}

void start_setup(App app, std::shared_ptr<ShellControl> shell, std::span<const std::string> args, bool window_exists,
                 SetupOptions options, std::function<void(SetupResult)> done) {
  // The arguments are read here and not captured below: the span does not own them, and the
  // caller's storage may be gone by the time the pool runs the rest.
  apply_launch_visibility(*shell, args, window_exists);
  // Mutable because the captures are moved onward, which also means it can run only once.
  auto rest = [app = std::move(app), shell, options = std::move(options), done = std::move(done)]() mutable {
    // This has to come before the options are moved into the next step, as it reads both the
    // switch and the operations from them.
    reconcile_at_setup(options);
    // The tray and what follows it, on the main thread as before, once the reconciliation is done.
    auto on_main = [app = std::move(app), shell, options = std::move(options), done = std::move(done)]() mutable {
      App local = app;
      done(setup_after_reconcile(local, shell, std::move(options)));
    };
    // The shell was copied into the closure, not moved, because it is still needed here to
    // dispatch it.
    shell->dispatch_to_main(std::move(on_main));
  };
  if (app.runtime == nullptr) return rest();
  boost::asio::post(app.runtime->blocking_pool(), std::move(rest));
}

}  // namespace halvora::desktop
