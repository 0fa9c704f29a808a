// The local Edge administrator's first sign-in.
#include "desktop/commands/commands.hpp"
#include "edge/accounts/admin_credentials.hpp"

namespace halvora::desktop::commands {

async::Task<Reply> edge_default_admin_credentials(Invocation) {
  auto answer = co_await edge::installer::edge_default_admin_credentials();
  if (!answer) co_return fail(Json(answer.error()));
  co_return Json(std::move(*answer));
}

}  // namespace halvora::desktop::commands
