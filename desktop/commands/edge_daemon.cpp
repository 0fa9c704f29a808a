// The Edge stack status and the background Edge daemon's commands: status, install or repair,
// disable, the legacy clean-up and the startup applications settings; whether the daemon's settings
// can be read, before a command that needs the daemon is offered.
#include "desktop/commands/commands.hpp"
#include "core/edge_link/daemon_api.hpp"
#include "desktop/confirm.hpp"
#include "desktop/daemon_failure.hpp"
#include "edge/daemon/daemon.hpp"
#include "edge/stack/stack_status.hpp"

namespace halvora::desktop::commands {

namespace {

namespace daemon = edge::daemon;

Reply status_reply(const Result<daemon::EdgeDaemonStatus>& r) {
  if (!r) return fail(Json(r.error()));
  return Json(daemon::edge_daemon_status_json(*r));
}

// Runs one daemon operation on the blocking pool; an exception there is the task's failure.
template <class F>
async::Task<Reply> on_blocking_pool(const Invocation& inv, const char* area, F work) {
  try {
    co_return status_reply(co_await inv.app->runtime->blocking(std::move(work)));
  } catch (const std::exception& e) {
    co_return fail(Json(std::string(area) + " task failed: " + e.what()));
  }
}

}  // namespace

async::Task<Reply> edge_stack_status(Invocation) {
  auto status = co_await edge::stack::read_edge_stack_status();
  co_return Json(edge::stack::encode_edge_stack_status(status));
}

async::Task<Reply> edge_daemon_status(Invocation inv) {
  co_return co_await on_blocking_pool(inv, "Edge daemon status", [] {
    return Result<daemon::EdgeDaemonStatus>(daemon::read_edge_daemon_status());
  });
}

async::Task<Reply> edge_daemon_settings_status(Invocation inv) {
  // Only what this computer holds is read (the environment, the daemon's settings file): nothing is
  // sent to the daemon.
  try {
    auto answer = co_await inv.app->runtime->blocking([] {
      auto endpoint = core::edge_link::resolve_daemon_api();
      Json out = Json::object();
      out["readable"] = static_cast<bool>(endpoint);
      out["failure"] = endpoint ? Json(nullptr) : daemon_failure_json(endpoint.error());
      return out;
    });
    co_return answer;
  } catch (const std::exception& e) {
    co_return fail(Json(std::string("Edge daemon settings task failed: ") + e.what()));
  }
}

async::Task<Reply> install_edge_daemon(Invocation inv) {
  co_return co_await on_blocking_pool(inv, "Edge daemon install", [] { return daemon::ensure_edge_daemon(); });
}

async::Task<Reply> uninstall_edge_daemon(Invocation inv) {
  co_return co_await on_blocking_pool(inv, "Edge daemon uninstall", [] { return daemon::disable_edge_daemon(); });
}

async::Task<Reply> cleanup_legacy_admin_install(Invocation inv) {
  auto asked = co_await confirm_native_dialog(
      *inv.app, "Remove Legacy Edge Server",
      "Remove the old Edge Server app, bootstrap, and shared binaries? Halvora configuration, credentials, Compose "
      "data, and logs will be preserved.",
      "Remove Legacy App");
  if (!asked) {
    if (asked.error() == kConfirmCancelled) co_return fail(Json("Legacy cleanup was cancelled"));
    co_return fail(Json("Legacy cleanup confirmation was cancelled"));
  }
  co_return co_await on_blocking_pool(inv, "Legacy administrator cleanup", [] { return daemon::cleanup_legacy_admin(); });
}

async::Task<Reply> open_login_items_settings(Invocation inv) {
  try {
    auto opened = co_await inv.app->runtime->blocking([] { return daemon::open_startup_apps_settings(); });
    if (!opened) co_return fail(Json(opened.error()));
    co_return Json(nullptr);
  } catch (const std::exception&) {
    co_return fail(Json("Open Login Items task was cancelled"));
  }
}

}  // namespace halvora::desktop::commands
