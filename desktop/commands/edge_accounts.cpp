// The local Edge administrator's first sign-in, and the revocation of this computer's Cloud
// enrollment.
#include <vector>

#include "desktop/commands/commands.hpp"
#include "desktop/confirm.hpp"
#include "edge/accounts/admin_credentials.hpp"
#include "edge/cloud_transition/revocation.hpp"
#include "edge/daemon/daemon.hpp"
#include "edge/installer/stack_lock.hpp"
#include "edge/stack/stack_status.hpp"

namespace halvora::desktop::commands {

namespace {

namespace daemon = edge::daemon;

// Restarts the background Edge daemon so that it reads the changed configuration.
async::Task<Status> restart_daemon(const Invocation& inv) {
  try {
    auto restarted = co_await inv.app->runtime->blocking([] { return daemon::ensure_edge_daemon(); });
    if (!restarted) co_return fail(restarted.error());
    co_return Status{};
  } catch (const std::exception& e) {
    co_return fail(std::string("Edge daemon restart task failed: ") + e.what());
  }
}

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : ". ") + p;
  return out;
}

}  // namespace

async::Task<Reply> edge_default_admin_credentials(Invocation) {
  auto answer = co_await edge::installer::edge_default_admin_credentials();
  if (!answer) co_return fail(Json(answer.error()));
  co_return Json(std::move(*answer));
}

async::Task<Reply> remove_cloud_edge_enrollment(Invocation inv) {
  // One Edge-stack operation at a time, installations included.
  auto lock = edge::installer::acquire_edge_stack_lock();
  if (!lock) co_return fail(Json(lock.error()));
  auto asked = co_await confirm_native_dialog(
      *inv.app, "Revoke Cloud Enrollment",
      "Revoke this computer's Cloud installation credential? Cloud forwarding will stop, and the credential cannot "
      "be restored. Local configuration and Edge data are preserved.",
      "Revoke Enrollment");
  if (!asked) {
    if (asked.error() == kConfirmCancelled) co_return fail(Json("Cloud enrollment removal was cancelled"));
    if (asked.error() == kConfirmFailed) co_return fail(Json("Cloud removal confirmation was cancelled"));
    co_return fail(Json("Cannot schedule Cloud removal confirmation: " + asked.error()));
  }

  // The configuration, the revocation and the daemon's status, in one go on the blocking pool. The
  // lambda captures by reference only: g++ 12 copies class-type captures of coroutine locals bytewise.
  std::optional<Result<std::optional<std::string>>> revoked;
  bool daemon_installed = false;
  try {
    co_await inv.app->runtime->blocking([&revoked, &daemon_installed] {
      auto config = daemon::stage_daemon_config();
      if (!config) {
        revoked.emplace(fail(config.error()));
        return;
      }
      revoked.emplace(edge::cloud_transition::revoke_cloud_enrollment(*config));
      if (*revoked) daemon_installed = daemon::read_edge_daemon_status().installed;
    });
  } catch (const std::exception& e) {
    co_return fail(Json(std::string("Cloud enrollment removal task failed: ") + e.what()));
  }
  if (!*revoked) co_return fail(Json(revoked->error()));
  std::string message = (**revoked) ? ***revoked : std::string(edge::cloud_transition::kRevokedMessage);
  std::vector<std::string> messages{message};
  if (daemon_installed) {
    auto restarted = co_await restart_daemon(inv);
    if (!restarted) messages.push_back("The background daemon could not be restarted: " + restarted.error());
  }

  auto stack = co_await edge::stack::read_edge_stack_status();
  stack.detail = joined(messages);
  co_return Json(edge::stack::encode_edge_stack_status(stack));
}

}  // namespace halvora::desktop::commands
