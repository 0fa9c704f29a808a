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
#include "edge/cloud_transition/revocation.hpp"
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
// The local installation in edge_stack.cpp emits its steps under the same name and with the same
// fields, so one listener serves both. Change the two together.
constexpr const char* kInstallStepEvent = "edge-install-step";

// Takes the checked target rather than the typed texts, so the question shows the user and host
// that the installation will really use.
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

// Lists one line for each key, its kind and then its fingerprint. The keys passed in are the ones
// stored after a yes, so what the person compares is what gets pinned.
std::string trust_message(const std::string& host, const std::vector<inst::HostKey>& keys) {
  std::string m = "This computer has not connected to " + host +
                  " before. The host presented these SSH host key fingerprints:\n";
  for (const auto& k : keys) m += "\n" + inst::host_key_kind(k.type) + " " + inst::host_key_fingerprint(k);
  m += "\n\nCompare them with the host's own (ssh-keygen -lf on its key files in /etc/ssh) before you trust them. "
       "Halvora will then refuse any other key for this host.";
  return m;
}

// Only a starting point for the file dialog: with HOME at /root it is /root/.ssh/id_rsa. The file
// is not looked for here. Without HOME, or with an empty one, the path is empty.
std::string default_key_path() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return {};
  return std::string(home) + "/.ssh/id_rsa";
}

// Tasks are made before they are awaited: g++ 12 destroys temporaries passed to a coroutine inside a
// co_await expression twice.

// The answer of a confirmation: true when confirmed, false when declined, else the lost-dialog text.
async::Task<Result<bool>> ask(const App& app, std::string title, std::string message, std::string label) {
  auto asked = confirm_native_dialog(app, std::move(title), std::move(message), std::move(label));
  auto ok = co_await std::move(asked);
  if (ok) co_return true;
  if (ok.error() == kConfirmCancelled) co_return false;
  co_return fail(std::string(kPromptLost));
}

// What the prompts hand to the installation: the target that passed the check, and the known-hosts
// file in which its key was found or has just been stored. The installation gets that same file.
struct PromptOutcome {
  inst::CheckedTarget target;
  std::filesystem::path known_hosts;
};

// A text the installation cannot go on without. OK with nothing typed asks again, first saying what is
// missing; Cancel answers nothing (cancelled), a lost dialog the lost-dialog text.
async::Task<Result<std::optional<std::string>>> ask_needed_text(const App& app, std::string prompt, std::string initial,
                                                                std::string needed) {
  std::string message = prompt;
  for (;;) {
    // Each round offers the original initial text again, not what was typed before.
    TextInputRequest request{kPromptTitle, message, initial, false};
    auto asked = input_text_dialog(app, request, kPromptLost);
    auto text = co_await std::move(asked);
    if (!text) co_return fail(text.error());
    if (!*text) co_return std::optional<std::string>();
    // Spaces are trimmed for the test only: "   " asks again, while " host " is returned as typed.
    // The caller trims it before the target is checked.
    if (!trim_ascii_space(**text).empty()) co_return std::optional<std::string>(std::move(**text));
    // Built from the untouched prompt each time, so repeated empty answers do not pile up the
    // hint.
    message = needed + "\n\n" + prompt;
  }
}

// The prompts, the target and OpenSSH checks, and the host-key pinning. Nothing: cancelled.
async::Task<Result<std::optional<PromptOutcome>>> prompt_remote_edge_target(const App& app) {
  const std::string lost = kPromptLost;
  auto host_task = ask_needed_text(app, "Linux SSH Host:", "",
                                   "A host is needed: enter the name or IP address of the Linux host to install the "
                                   "Edge on, or press Cancel.");
  auto host = co_await std::move(host_task);
  // Each prompt has three ways out, tested in this order: a failure is passed on, an empty
  // optional means the person cancelled, and only then may the text be read through both layers.
  if (!host) co_return fail(host.error());
  if (!*host) co_return std::nullopt;
  auto user_task = ask_needed_text(app, "SSH User:", "root",
                                   "A user is needed: enter the user that signs in to the host over SSH, or press "
                                   "Cancel.");
  auto user = co_await std::move(user_task);
  if (!user) co_return fail(user.error());
  if (!*user) co_return std::nullopt;
  FileOpenRequest key_request;
  key_request.title = "Choose SSH Private Key";
  key_request.initial_path = default_key_path();
  auto key_task = open_file_dialog(app, key_request, lost);
  auto key = co_await std::move(key_task);
  if (!key) co_return fail(key.error());
  if (!*key) co_return std::nullopt;

  // What was typed is checked before any program starts; then the host's key is read and compared.
  // Shared rather than captured by value: g++ 12 copies class-type captures of coroutine locals
  // bytewise, which breaks strings.
  auto typed = std::make_shared<inst::RemoteEdgeTarget>(
      inst::RemoteEdgeTarget{trim_ascii_space(**host), trim_ascii_space(**user), std::filesystem::path(**key)});
  // Runs on the blocking pool because it starts programs and reads files. The order goes from
  // cheap to costly: the typed target, OpenSSH, the known-hosts path, and only then the scan of
  // the host. The first failure ends the job with its own text, before any question about trust.
  auto pin_job = app.runtime->blocking([typed]() -> Result<std::pair<PromptOutcome, std::vector<inst::HostKey>>> {
    auto target = inst::check_remote_target(*typed);
    if (!target) return fail(target.error());
    if (auto ok = inst::check_openssh(); !ok) return fail(ok.error());
    auto file = inst::known_hosts_path();
    if (!file) return fail(file.error());
    auto offered = inst::scan_host_keys(target->host);
    if (!offered) return fail(offered.error());
    auto stored = inst::stored_host_keys(*file, target->host);
    if (!stored) return fail(stored.error());
    // The key list in the result tells the caller what to do. A trusted host returns an empty
    // list, so no question follows. An unknown host returns the offered keys for the person to
    // compare. A changed key is a failure and never becomes a question, so it cannot be accepted
    // from this dialog.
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
  auto pinned = co_await std::move(pin_job);
  if (!pinned) co_return fail(pinned.error());
  // These names refer into `pinned`, which therefore has to stay alive and unmoved until the
  // function returns.
  auto& [outcome, unknown_keys] = *pinned;
  if (!unknown_keys.empty()) {
    auto trust_task = ask(app, "Trust SSH host key", trust_message(outcome.target.host, unknown_keys), "Trust Host Key");
    auto trusted = co_await std::move(trust_task);
    if (!trusted) co_return fail(trusted.error());
    if (!*trusted) co_return std::nullopt;
    // Copied into a shared pair for the reason given above for `typed`. The job stores the keys
    // that were shown and does not scan again, since a second scan could return keys nobody has
    // compared.
    auto trust = std::make_shared<std::pair<PromptOutcome, std::vector<inst::HostKey>>>(*pinned);
    auto store_job = app.runtime->blocking([trust] {
      return inst::store_host_keys(trust->first.known_hosts, trust->first.target.host, trust->second);
    });
    auto stored = co_await std::move(store_job);
    // A key that cannot be stored ends the command here: the installation is given this file and
    // would not find the host in it.
    if (!stored) co_return fail(stored.error());
  }
  // Asked last, when the host key is settled. Declining here does not take back a key stored a
  // moment ago.
  auto deploy_task = ask(app, "Deploy Remote Edge Server", deploy_message(outcome.target), "OK");
  auto deploy = co_await std::move(deploy_task);
  if (!deploy) co_return fail(deploy.error());
  if (!*deploy) co_return std::nullopt;
  co_return std::optional<PromptOutcome>(outcome);
}

}  // namespace

async::Task<Reply> install_remote_edge_stack(Invocation inv) {
  App& app = *inv.app;
  // Taken before the first prompt and kept in the coroutine's frame to the end, so the questions,
  // the revocation and the installation all fall under one hold of the lock.
  auto lock = inst::acquire_edge_stack_lock();
  if (!lock) co_return fail(Json(lock.error()));
  // Work folders of runs that were killed hold the host's secrets: they go before anything else.
  auto clean_job = app.runtime->blocking([] {
    // If the parent folder cannot be determined, the clean-up is skipped and the installation goes
    // on.
    if (auto parent = inst::work_folder_parent()) inst::remove_stale_work_folders(*parent);
  });
  co_await std::move(clean_job);

  auto prompt_task = prompt_remote_edge_target(app);
  auto prompted = co_await std::move(prompt_task);
  if (!prompted) co_return fail(Json(prompted.error()));
  if (!*prompted) co_return fail(Json(kCancelled));
  const PromptOutcome target = **prompted;

  // This is the status of this computer, not of the remote host: what matters here is its own
  // Cloud enrollment. It is read after the prompts, so it is fresh when the decision is made.
  auto status_task = stack::read_edge_stack_status();
  const auto before = co_await std::move(status_task);
  // Has to come before the test for a present enrollment: with the state unknown, a false there
  // would not prove that there is nothing to revoke.
  if (before.cloud_enrollment_unknown)
    co_return fail(Json(before.detail +
                        ". Halvora cannot tell whether this computer is enrolled with the Cloud, so it will not "
                        "install over it"));
  if (before.cloud_enrollment_present) {
    auto revoke_task = ask(app, "Revoke Cloud Enrollment",
                           "Revoke this computer's Cloud installation credential? Cloud forwarding will stop, and the "
                           "credential cannot be restored. Local configuration and Edge data are preserved.",
                           "Revoke Enrollment");
    auto revoke = co_await std::move(revoke_task);
    // A lost dialog and a declined question both stop the command before anything is revoked, but
    // with different texts.
    if (!revoke) co_return fail(Json("Cloud removal confirmation was cancelled"));
    if (!*revoke) co_return fail(Json(kCancelled));
  }

  // Declared outside the try block because the later steps need it. The empty failure is a
  // placeholder: the job's result replaces it, or the catch branch leaves the command.
  Result<std::filesystem::path> config_path = fail(std::string());
  try {
    auto config_job = app.runtime->blocking([] { return edge::daemon::stage_daemon_config(); });
    config_path = co_await std::move(config_job);
  } catch (const std::exception& e) {
    co_return fail(Json(std::string("Edge daemon config task failed: ") + e.what()));
  }
  if (!config_path) co_return fail(Json(config_path.error()));
  // Follows the staging of the configuration on purpose: a revocation cannot be undone, so a
  // staging failure must come first and leave the enrollment as it was. It also needs the staged
  // path.
  auto revoke_job = edge::cloud_transition::revoke_cloud_before_install(*config_path);
  auto note = co_await std::move(revoke_job);
  if (!note) co_return fail(Json(note.error()));

  {
    App* app_ptr = inv.app;
    // The inner block limits the watch to the installation: it is destroyed before the daemon
    // restart. The callback holds a plain App pointer, so the App must outlive the block.
    inst::InstallStepWatch watch([app_ptr](const inst::InstallStep& s) {
      app_ptr->emit(kInstallStepEvent, Json{{"step", s.step}, {"total", s.total}, {"text", s.text}});
    });
    auto install_task = inst::install_remote_edge(target.target, target.known_hosts, *config_path);
    auto record = co_await std::move(install_task);
    // The revocation has already happened by now and is not rolled back. A later attempt reads the
    // enrollment anew.
    if (!record) co_return fail(Json(record.error()));
  }
  // The deployment is complete: a daemon that cannot be restarted is told in the status's detail.
  auto restart_task = restart_edge_daemon(app);
  const auto daemon = co_await std::move(restart_task);
  // `note` is a Result around an optional text. The failure was handled above, so one dereference
  // gives the optional, which may be empty.
  auto answer_task = status_after(*note, daemon);
  co_return co_await std::move(answer_task);
}

}  // namespace halvora::desktop::commands
