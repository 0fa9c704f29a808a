// The local Edge's status and sign-in, and the Edge update commands.
#include "core/edge_link/edge_update.hpp"
#include "core/edge_link/local_edge.hpp"
#include "desktop/commands/commands.hpp"

namespace halvora::desktop::commands {

namespace el = core::edge_link;

async::Task<Reply> local_edge_status(Invocation) {
  // Without a configured port the default one is tried, and the same port goes into the origin.
  const std::uint16_t port = el::local_edge_https_port().value_or(el::kDefaultLocalEdgeHttpsPort);
  auto identity = co_await el::fetch_local_edge_identity(port);
  Json out;
  // An Edge that does not answer is a normal result, not a failure: available is false and the
  // origin is still given.
  out["available"] = identity.ok();
  out["origin"] = "https://localhost:" + std::to_string(port);
  // Fixed to false, in step with edge_local_sign_in below, which refuses each call.
  out["autoSignIn"] = false;
  co_return out;
}

async::Task<Reply> edge_local_sign_in(Invocation) {
  co_return fail(Json("This computer has no Edge Server sign-in key"));
}

async::Task<Reply> edge_update_check(Invocation) {
  auto check = co_await el::check_latest_edge_version();
  // There is no failure branch here: the whole outcome of the check goes into the JSON.
  co_return el::edge_update_check_json(check);
}

async::Task<Reply> edge_update_run(Invocation) { co_return fail(Json(el::edge_update_run_refusal())); }

async::Task<Reply> edge_reset_admin_password(Invocation) {
  co_return fail(Json("Only an Edge Server computer can reset its password here"));
}

}  // namespace halvora::desktop::commands
