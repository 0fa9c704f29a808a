// Edge connection and the proxied HTTP requests of the web interface.
#include "core/edge_link/edge_connect.hpp"
#include "core/edge_link/edge_fetch.hpp"
#include "desktop/commands/commands.hpp"

namespace halvora::desktop::commands {

namespace el = core::edge_link;

// Passes both arguments on unchecked. A request without anonKey reaches the connection step as an
// empty optional, so that step decides what a missing key means.
async::Task<Reply> connect_to_edge(Invocation inv) {
  const auto args = inv.arg();
  auto connection = co_await el::connect_to_edge(args.str("endpoint"), args.opt_str("anonKey"));
  if (!connection) co_return fail(Json(connection.error()));
  co_return Json(el::edge_connection_json(*connection));
}

async::Task<TextReply> edge_fetch(Invocation inv) {
  auto request = el::edge_fetch_request_from_json(inv.args["request"]);
  // A request that does not parse is worded as an argument error that names the command, and
  // nothing is sent.
  if (!request) co_return fail(Json(invalid_args_text("request", "edge_fetch", request.error())));
  auto response = co_await el::edge_fetch(std::move(request).value());
  if (!response) co_return fail(Json(response.error()));
  // The answer leaves as ready JSON text, so no Json value is built here.
  co_return JsonText{el::edge_fetch_response_text(std::move(response).value())};
}

}  // namespace halvora::desktop::commands
