// The remote Edge installation command: the prompts (host, user, key), the host-key check with its
// trust question on first contact, the deployment confirmation, the Cloud enrollment's revocation,
// the installation over SSH and the daemon restart. Answers the Edge stack status.
#include <cstdlib>
#include <sstream>

#include "base/text.hpp"
#include "desktop/commands/commands.hpp"
#include "desktop/commands/edge_stack_steps.hpp"
#include "desktop/confirm.hpp"
#include "edge/daemon/daemon.hpp"
#include "edge/installer/account_steps.hpp"
#include "edge/installer/install_step.hpp"
#include "edge/installer/stack_lock.hpp"
#include "edge/remote/remote_install.hpp"
#include "edge/stack/stack_status.hpp"

namespace halvora::desktop::commands {

namespace {

namespace inst = edge::installer;
namespace stack = edge::stack;

constexpr const char* kPromptTitle = "Install Remote Edge Server";
constexpr const char* kCancelled = "Remote Edge installation was cancelled";
constexpr const char* kPromptLost = "Remote Edge setup was cancelled";
constexpr const char* kInstallStepEvent = "edge-install-step";

std::string deploy_message(const inst::CheckedTarget& t) {
  return "Target: " + t.user + "@" + t.host +
         "\n\nEdge Server will connect over SSH, detect the Linux CPU architecture, checksum-verify the matching "
         "versioned release bundle, and deploy the complete database, API, Modbus, and LoRa stack. Docker Engine "
         "with its Compose plugin is required on the host; Halvora does not install it."
         "\n\nExisting remote database volumes, accounts, security keys, enabled Compose profiles, and BACnet vendor "
         "ID are preserved. Version-managed service templates are refreshed. Configuration is stored under "
         "~/.local/share/halvora-edge on the remote host."
         "\n\nThis computer must be able to reach remote TCP ports 8000, 3001, and 8080 on a trusted network."
         "\n\nContinue?";
}

std::string trust_message(const std::string& host, const std::vector<inst::HostKey>& keys) {
  std::string m = "This computer has not connected to " + host +
                  " before. The host presented these SSH host key fingerprints:\n";
  for (const auto& k : keys) m += "\n" + inst::host_key_kind(k.type) + " " + inst::host_key_fingerprint(k);
  m += "\n\nCompare them with the host's own (ssh-keygen -lf on its key files in /etc/ssh) before you trust them. "
       "Halvora will then refuse any other key for this host.";
  return m;
}

std::string default_key_path() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return {};
  return std::string(home) + "/.ssh/id_rsa";
}

// The answer of a confirmation: true when confirmed, false when declined, else the lost-dialog text.
async::Task<Result<bool>> ask(const App& app, std::string title, std::string message, std::string label) {
  auto ok = co_await confirm_native_dialog(app, std::move(title), std::move(message), std::move(label));
  if (ok) co_return true;
  if (ok.error() == kConfirmCancelled) co_return false;
  co_return fail(std::string(kPromptLost));
}

struct PromptOutcome {
  inst::CheckedTarget target;
  std::filesystem::path known_hosts;
};

// The prompts, the target and OpenSSH checks, and the host-key pinning. Nothing: cancelled.
async::Task<Result<std::optional<PromptOutcome>>> prompt_remote_edge_target(const App& app) {
  TextInputRequest host_request{kPromptTitle, "Linux SSH Host:", "", false};
  auto host = co_await input_text_dialog(app, host_request, kPromptLost);
  if (!host) co_return fail(host.error());
  if (!*host || trim_ascii_space(**host).empty()) co_return std::nullopt;
  TextInputRequest user_request{kPromptTitle, "SSH User:", "root", false};
  auto user = co_await input_text_dialog(app, user_request, kPromptLost);
  if (!user) co_return fail(user.error());
  if (!*user || trim_ascii_space(**user).empty()) co_return std::nullopt;
  FileOpenRequest key_request;
  key_request.title = "Choose SSH Private Key";
  key_request.initial_path = default_key_path();
  auto key = co_await open_file_dialog(app, key_request, kPromptLost);
  if (!key) co_return fail(key.error());
  if (!*key) co_return std::nullopt;

  // What was typed is checked before any program starts; then the host's key is read and compared.
  inst::RemoteEdgeTarget typed{trim_ascii_space(**host), trim_ascii_space(**user), std::filesystem::path(**key)};
  auto pinned = co_await app.runtime->blocking([typed]() -> Result<std::pair<PromptOutcome, std::vector<inst::HostKey>>> {
    auto target = inst::check_remote_target(typed);
    if (!target) return fail(target.error());
    if (auto ok = inst::check_openssh(); !ok) return fail(ok.error());
    auto file = inst::known_hosts_path();
    if (!file) return fail(file.error());
    auto offered = inst::scan_host_keys(target->host);
    if (!offered) return fail(offered.error());
    auto stored = inst::stored_host_keys(*file, target->host);
    if (!stored) return fail(stored.error());
    switch (inst::match_host_keys(*stored, *offered)) {
      case inst::HostKeyMatch::Changed:
        return fail(inst::host_key_changed_text(target->host, *file));
      case inst::HostKeyMatch::Trusted:
        return std::pair{PromptOutcome{*target, *file}, std::vector<inst::HostKey>{}};
      case inst::HostKeyMatch::Unknown:
        break;
    }
    return std::pair{PromptOutcome{*target, *file}, *offered};
  });
  if (!pinned) co_return fail(pinned.error());
  auto& [outcome, unknown_keys] = *pinned;
  if (!unknown_keys.empty()) {
    auto trusted = co_await ask(app, "Trust SSH host key", trust_message(outcome.target.host, unknown_keys),
                                "Trust Host Key");
    if (!trusted) co_return fail(trusted.error());
    if (!*trusted) co_return std::nullopt;
    auto stored = co_await app.runtime->blocking([file = outcome.known_hosts, host = outcome.target.host, unknown_keys] {
      return inst::store_host_keys(file, host, unknown_keys);
    });
    if (!stored) co_return fail(stored.error());
  }
  auto deploy = co_await ask(app, "Deploy Remote Edge Server", deploy_message(outcome.target), "OK");
  if (!deploy) co_return fail(deploy.error());
  if (!*deploy) co_return std::nullopt;
  co_return std::optional<PromptOutcome>(outcome);
}

}  // namespace

async::Task<Reply> install_remote_edge_stack(Invocation inv) {
  App& app = *inv.app;
  auto lock = inst::acquire_edge_stack_lock();
  if (!lock) co_return fail(Json(lock.error()));
  // Work folders of runs that were killed hold the host's secrets: they go before anything else.
  co_await app.runtime->blocking([] {
    if (auto parent = inst::work_folder_parent()) inst::remove_stale_work_folders(*parent);
  });

  auto prompted = co_await prompt_remote_edge_target(app);
  if (!prompted) co_return fail(Json(prompted.error()));
  if (!*prompted) co_return fail(Json(kCancelled));
  const PromptOutcome target = **prompted;

  const auto before = co_await stack::read_edge_stack_status();
  if (before.cloud_enrollment_unknown)
    co_return fail(Json(before.detail +
                        ". Halvora cannot tell whether this computer is enrolled with the Cloud, so it will not "
                        "install over it"));
  if (before.cloud_enrollment_present) {
    auto revoke = co_await ask(app, "Revoke Cloud Enrollment",
                               "Revoke this computer's Cloud installation credential? Cloud forwarding will stop, and "
                               "the credential cannot be restored. Local configuration and Edge data are preserved.",
                               "Revoke Enrollment");
    if (!revoke) co_return fail(Json("Cloud removal confirmation was cancelled"));
    if (!*revoke) co_return fail(Json(kCancelled));
  }

  Result<std::filesystem::path> config_path = fail(std::string());
  try {
    config_path = co_await app.runtime->blocking([] { return edge::daemon::stage_daemon_config(); });
  } catch (const std::exception& e) {
    co_return fail(Json(std::string("Edge daemon config task failed: ") + e.what()));
  }
  if (!config_path) co_return fail(Json(config_path.error()));
  auto note = co_await inst::revoke_cloud_before_install(*config_path);
  if (!note) co_return fail(Json(note.error()));

  {
    App* app_ptr = inv.app;
    inst::InstallStepWatch watch([app_ptr](const inst::InstallStep& s) {
      app_ptr->emit(kInstallStepEvent, Json{{"step", s.step}, {"total", s.total}, {"text", s.text}});
    });
    auto record = co_await inst::install_remote_edge(target.target, target.known_hosts, *config_path);
    if (!record) co_return fail(Json(record.error()));
  }
  // The deployment is complete: a daemon that cannot be restarted is told in the status's detail.
  const auto daemon = co_await restart_edge_daemon(app);
  co_return co_await status_after(*note, daemon);
}

}  // namespace halvora::desktop::commands
