/*
 * Turns the current storage target and a session token into a verdict: nothing when the session
 * may be used, else the refusal's message. The target is read under the config lock, which is held
 * only for that read, so the edge_link rules then work on a snapshot and a later change of target
 * does not alter the verdict.
 */
#include "desktop/session_check.hpp"

namespace halvora::desktop {

namespace el = core::edge_link;

namespace {

async::Task<el::SessionDestination> destination_of(ServiceState& state) {
  auto config = co_await state.service_config->lock();
  // Without a config the rules get a default-constructed destination, not an error.
  if (!*config) co_return el::SessionDestination{};
  co_return el::session_destination_of((*config)->storage_target);
}

}  // namespace

async::Task<std::optional<std::string>> session_refused(ServiceState state, std::string token, el::SessionUse use) {
  const auto destination = co_await destination_of(state);
  auto refusal = el::check_session_destination(token, destination, use);
  if (!refusal) co_return std::nullopt;
  co_return std::move(refusal->message);
}

async::Task<std::optional<std::string>> cloud_session_refused(ServiceState state, std::string token) {
  const auto destination = co_await destination_of(state);
  // For a destination other than the cloud the token is not examined at all.
  if (destination.kind != el::SessionDestination::Kind::Cloud) co_return std::nullopt;
  auto refusal = el::check_session_destination(token, destination, el::SessionUse::DeviceChange);
  if (!refusal) co_return std::nullopt;
  co_return std::move(refusal->message);
}

async::Task<std::optional<std::string>> commission_session_refused(ServiceState state, std::string token,
                                                                   std::string daemon_base_url) {
  // Copied out so that the lock ends with the block below; it stays empty without a config.
  std::optional<core::StorageTarget> target;
  {
    auto config = co_await state.service_config->lock();
    if (*config) target = (*config)->storage_target;
  }
  auto refusal = el::check_daemon_session(token, daemon_base_url, target);
  if (!refusal) co_return std::nullopt;
  co_return std::move(refusal->message);
}

}  // namespace halvora::desktop
