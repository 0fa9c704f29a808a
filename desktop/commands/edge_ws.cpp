// The web interface's WebSockets to a pinned Edge: open, send, close.
#include "core/edge_link/edge_ws.hpp"
#include "desktop/commands/commands.hpp"

namespace halvora::desktop::commands {

namespace {

namespace el = core::edge_link;

// Kept out of the coroutine below: it builds the event callback (a lambda with captures).
Reply open_socket(const Invocation& inv) {
  const auto args = inv.arg();
  auto protocols = args.json("protocols").get<std::vector<std::string>>();
  // The page's channel object carries its numeric id under "__channel"; that id names where every
  // event of this socket is sent.
  const auto channel = args.json("onEvent")["__channel"].get<std::uint64_t>();
  std::shared_ptr<ChannelSink> sink = inv.app->channels;
  // The callback holds its own shared_ptr to the sink, so it can still deliver events after this
  // call has returned and its Invocation is gone. Without a sink it answers false for each event.
  el::SocketEventSink events = [sink, channel](const Json& event) { return sink && sink->send(channel, event); };
  auto id = el::edge_ws_open(*inv.app->runtime, args.str("url"), protocols, channel, std::move(events),
                             sink ? sink->socket_read_loop() : nullptr);
  if (!id) return fail(Json(id.error()));
  return Json(*id);
}

}  // namespace

async::Task<Reply> edge_ws_open(Invocation inv) { co_return open_socket(inv); }

Reply edge_ws_send(const Invocation& inv) {
  const auto args = inv.arg();
  // Both payload forms go on as optionals; choosing between them, or refusing, is left to the core
  // function.
  auto sent = el::edge_ws_send(static_cast<std::uint32_t>(args.u64("id")), args.opt_str("text"),
                               args.opt_str("binaryBase64"));
  if (!sent) return fail(Json(sent.error()));
  return Json(nullptr);
}

Reply edge_ws_close(const Invocation& inv) {
  const auto args = inv.arg();
  // A close without a code uses 1000, the WebSocket protocol's code for a normal closure.
  const auto code = static_cast<std::uint16_t>(args.opt_u64("code").value_or(1000));
  auto closed = el::edge_ws_close(static_cast<std::uint32_t>(args.u64("id")), code,
                                  args.opt_str("reason").value_or(""));
  if (!closed) return fail(Json(closed.error()));
  return Json(nullptr);
}

}  // namespace halvora::desktop::commands
