// WebSockets of the web interface to a pinned Edge: each socket is a task that connects through the
// Edge's pin, performs the opening handshake and then pumps messages to the page's channel and
// queued commands to the Edge. A process-wide table maps socket ids to the sockets' queues.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "core/async/runtime.hpp"

namespace halvora::core::edge_link {

// The opening handshake may take this long after the TLS connection stands; an Edge that accepts
// the connection and never answers the upgrade would otherwise hold the socket forever.
inline constexpr std::chrono::seconds kWsHandshakeTimeout{10};

inline constexpr std::string_view kWsClosedText = "WebSocket is closed";

struct WsText {
  std::string text;
};
struct WsBinary {
  std::string bytes;
};
struct WsClose {
  std::uint16_t code = 1000;
  std::string reason;
};
using EdgeSocketCommand = std::variant<WsText, WsBinary, WsClose>;

// Hands one event (a compact JSON object) to the page's channel, in order; false when the page that
// owns the channel is gone.
using SocketEventSink = std::function<bool(const nlohmann::ordered_json& event)>;

// The event loop of the thread that takes a socket's events (the shell's main loop), offered to
// read the socket there: each message then reaches that thread as it is read, without a hand-off
// from the socket's own thread.
class SocketReadLoop {
 public:
  virtual ~SocketReadLoop() = default;
  // Calls `readable` on the loop's thread: once after every event handed to the sink before this
  // call, then whenever `fd` is readable (or failed), until `readable` returns false or the
  // returned function is called. That function may be called on any thread but the loop's; once it
  // has returned no call of `readable` runs or begins.
  virtual std::function<void()> watch(int fd, std::function<bool()> readable) = 0;
};

// Checks the URL against the pins, builds the opening request, registers the socket and starts its
// task on `runtime`. `channel` identifies the page's channel for close_sockets_of_gone_channels.
// With a `read_loop`, messages are read on its thread; events the socket's task sends (open, error,
// close) must reach the page through `events` in order after those already read there.
Result<std::uint32_t> edge_ws_open(async::Runtime& runtime, std::string_view url,
                                   const std::vector<std::string>& protocols, std::uint64_t channel,
                                   SocketEventSink events, std::shared_ptr<SocketReadLoop> read_loop = nullptr);

// Queues a text or a binary message (exactly one of the two); never waits on the network.
Status edge_ws_send(std::uint32_t id, const std::optional<std::string>& text,
                    const std::optional<std::string>& binary_base64);

// Queues a close. Refuses a code that may not appear on the wire and a reason over 123 bytes;
// an unknown or finished socket is not an error.
Status edge_ws_close(std::uint32_t id, std::uint16_t code, std::string reason);

// Closes, with 1001 "going away", every socket whose channel `is_gone` reports gone (the page
// that opened it was reloaded or left). Returns how many were asked to close.
std::size_t close_sockets_of_gone_channels(const std::function<bool(std::uint64_t channel)>& is_gone);

// The number of sockets in the table (registered and not yet ended).
std::size_t open_socket_count();

}  // namespace halvora::core::edge_link
