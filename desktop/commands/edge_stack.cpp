// The local Edge stack's commands: install or upgrade (with its confirmation and progress events),
// start and stop. One Edge-stack operation runs at a time; each answers the stack status, read again
// after the work, with a failed daemon restart told in its detail.
#include "desktop/commands/commands.hpp"
#include "desktop/commands/edge_stack_steps.hpp"
#include "desktop/confirm.hpp"
#include "edge/daemon/daemon.hpp"
#include "edge/cloud_transition/revocation.hpp"
#include "edge/installer/install_step.hpp"
#include "edge/installer/local_install.hpp"
#include "edge/installer/stack_lock.hpp"
#include "edge/stack/stack_status.hpp"

namespace halvora::desktop::commands {

namespace {

namespace inst = edge::installer;
namespace stack = edge::stack;

// Also the name under which the remote installation in edge_remote.cpp emits its steps. Keep both
// the same.
constexpr const char* kInstallStepEvent = "edge-install-step";

}  // namespace

// Both a returned failure and a standard exception from the job come back as a failed Status, so
// callers can finish their work and report it. The daemon status itself is dropped. `app` is held
// by reference, so the caller must keep it alive until the task ends.
async::Task<Status> restart_edge_daemon(const App& app) {
  try {
    auto task1 = app.runtime->blocking([] { return edge::daemon::ensure_edge_daemon(); });
    auto status = co_await std::move(task1);
    if (!status) co_return fail(status.error());
    co_return Status{};
  } catch (const std::exception& e) {
    co_return fail(std::string("Edge daemon restart task failed: ") + e.what());
  }
}

async::Task<Json> status_after(std::optional<std::string> note, Status daemon) {
  auto status = co_await stack::read_edge_stack_status();
  // The additions follow the detail as sentences, the note first: "Running" with the note
  // "Revoked" and a daemon error "timeout" becomes "Running. Revoked. The background daemon could
  // not be restarted: timeout".
  if (note) status.detail += ". " + *note;
  if (!daemon) status.detail += ". The background daemon could not be restarted: " + daemon.error();
  co_return Json(stack::encode_edge_stack_status(status));
}

namespace {

// The sentence about the credential appears only when there is an enrollment to revoke, so this
// one dialog also serves as the consent to the revocation. The remote command asks for that
// separately.
std::string install_message(bool cloud_enrollment_present) {
  return std::string("Halvora will start Docker if needed, load the service images of this release, and preserve "
                     "existing databases, accounts, and security keys.") +
         (cloud_enrollment_present
              ? " The active Cloud installation credential will be revoked first and cannot be restored."
              : "") +
         " Continue?";
}

}  // namespace

async::Task<Reply> install_edge_stack(Invocation inv) {
  // Held in the coroutine's frame until the command has answered, so the status checked below and
  // the work based on it belong to one locked operation.
  auto lock = inst::acquire_edge_stack_lock();
  if (!lock) co_return fail(Json(lock.error()));
  const auto before = co_await stack::read_edge_stack_status();
  // All refusals come before the dialog, so nobody confirms an installation that would then be
  // turned down.
  if (!before.supported) co_return fail(Json(before.detail));
  if (before.bundle_installed) co_return fail(Json("This computer already runs Edge Server. Use Update instead."));
  if (before.cloud_enrollment_unknown)
    co_return fail(Json(before.detail +
                        ". Halvora cannot tell whether this computer is enrolled with the Cloud, so it will not "
                        "install over it"));
  // An installation that exists without the bundle is upgraded: the title then reads "Upgrade
  // Local Edge Server" and the button "Upgrade Edge Server". With the bundle present the command
  // has already refused.
  const std::string word = before.installed ? "Upgrade" : "Install";
  auto task2 = confirm_native_dialog(*inv.app, word + " Local Edge Server",
                                                  install_message(before.cloud_enrollment_present),
                                                  word + " Edge Server");
  auto confirmed = co_await std::move(task2);
  if (!confirmed) {
    if (confirmed.error() == kConfirmCancelled) co_return fail(Json("Local Edge installation was cancelled"));
    co_return fail(Json("Edge installation confirmation was cancelled"));
  }

  // Starts as an empty failure only because the try block assigns it. No path reads the
  // placeholder.
  Result<std::filesystem::path> config_path = fail(std::string());
  try {
    auto task3 = inv.app->runtime->blocking([] { return edge::daemon::stage_daemon_config(); });
    config_path = co_await std::move(task3);
  } catch (const std::exception& e) {
    co_return fail(Json(std::string("Edge daemon config task failed: ") + e.what()));
  }
  if (!config_path) co_return fail(Json(config_path.error()));
  // Comes after staging, so that a configuration problem is met while the credential still exists.
  auto task4 = edge::cloud_transition::revoke_cloud_before_install(*config_path);
  auto note = co_await std::move(task4);
  if (!note) co_return fail(Json(note.error()));

  {
    App* app = inv.app;
    // Lives for this block only, so steps are reported during the installation and no longer
    // during the restart.
    inst::InstallStepWatch watch([app](const inst::InstallStep& s) {
      app->emit(kInstallStepEvent, Json{{"step", s.step}, {"total", s.total}, {"text", s.text}});
    });
    auto task5 = inst::install_local_edge(*config_path);
    auto record = co_await std::move(task5);
    // An installation that failed does not reach the daemon restart or the status answer.
    if (!record) co_return fail(Json(record.error()));
  }
  auto task6 = restart_edge_daemon(*inv.app);
  const auto daemon = co_await std::move(task6);
  auto task7 = status_after(*note, daemon);
  co_return co_await std::move(task7);
}

async::Task<Reply> stop_edge_stack(Invocation) {
  auto lock = inst::acquire_edge_stack_lock();
  if (!lock) co_return fail(Json(lock.error()));
  if (auto ok = co_await inst::stop_local_edge_stack(); !ok) co_return fail(Json(ok.error()));
  // Stopping leaves the daemon alone. The default Status counts as success, so nothing is added to
  // the detail.
  auto task8 = status_after(std::nullopt, Status{});
  co_return co_await std::move(task8);
}

async::Task<Reply> start_edge_stack(Invocation inv) {
  auto lock = inst::acquire_edge_stack_lock();
  if (!lock) co_return fail(Json(lock.error()));
  if (auto ok = co_await inst::start_local_edge_stack(); !ok) co_return fail(Json(ok.error()));
  // Runs only after the stack has started. A failure here does not fail the command: it is passed
  // on and told in the status detail.
  auto task9 = restart_edge_daemon(*inv.app);
  const auto daemon = co_await std::move(task9);
  auto task10 = status_after(std::nullopt, daemon);
  co_return co_await std::move(task10);
}

}  // namespace halvora::desktop::commands
