// A WebSocket client (RFC 6455) over TLS, opened from a socket the session guard admitted: the
// connection to exactly the admitted server, the opening handshake with the request the caller
// built, framing with incoming limits per frame and per message, ping answers, and a close that does
// not wait for the peer's answering close.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "core/async/asio.hpp"
#include "core/net/http_client.hpp"
#include "core/net/tls_connect.hpp"

namespace halvora::net {

inline constexpr std::size_t kWsDefaultMaxMessage = std::size_t{64} << 20;
inline constexpr std::size_t kWsDefaultMaxFrame = std::size_t{16} << 20;
inline constexpr std::size_t kWsMaxCloseReason = 123;

struct WsOpeningRequest {
  // Every socket says whom it is opened for (see session_guard).
  explicit WsOpeningRequest(Sender for_whom) : sender(for_whom) {}

  std::string target;                  // path and query of the request line
  HeaderList headers;                  // sent in this order (Host, Connection, Upgrade, ...)
  std::string key;                     // the Sec-WebSocket-Key sent, for the accept check
  std::vector<std::string> protocols;  // offered subprotocols; the answer must pick one of them
  Sender sender;
};

// An opening request that the session guard admitted for one server, before anything connected to
// it; only admit_socket makes one, and WebSocket::open connects to that server alone to send it.
class AdmittedSocket {
 public:
  const WsOpeningRequest& request() const { return request_; }
  const std::string& host() const { return host_; }  // IPv6 without brackets
  std::uint16_t port() const { return port_; }

 private:
  friend Result<AdmittedSocket, GuardStop> admit_socket(const core::edge_link::Url& url, WsOpeningRequest request);
  explicit AdmittedSocket(WsOpeningRequest request) : request_(std::move(request)) {}
  WsOpeningRequest request_;
  std::string host_;
  std::uint16_t port_ = 0;
};

// The session guard's word on a socket to `url` (wss or ws) with `request` (the target, headers and
// subprotocols), before connecting: a refused one connects nowhere.
Result<AdmittedSocket, GuardStop> admit_socket(const core::edge_link::Url& url, WsOpeningRequest request);

struct WsLimits {
  std::size_t max_message = kWsDefaultMaxMessage;
  std::size_t max_frame = kWsDefaultMaxFrame;
};

// Why a socket did not open: the connection failed (nothing was sent), or the opening handshake did.
struct WsOpenError {
  std::optional<TlsConnectError> connect;  // set: no connection was made
  std::string handshake;                   // else: what went wrong in the opening handshake
};

struct WsMessage {
  enum class Kind { Text, Binary, Close };
  Kind kind = Kind::Text;
  std::string data;            // payload of Text and Binary
  std::uint16_t close_code = 0;  // Close: 1005 when the frame carried no status
  std::string close_reason;
};

// Whether a status code may appear in a Close frame on the wire (RFC 6455 section 7.4).
bool ws_close_code_allowed_on_wire(std::uint16_t code);

// A random Sec-WebSocket-Key: 16 random bytes in base64.
std::string ws_make_key();

// The Sec-WebSocket-Accept value the server must answer for `key`.
std::string ws_accept_for(std::string_view key);

// After the opening handshake the connection's TLS runs on memory buffers under one lock: the
// socket's reads run on the connection's executor (or on the thread that calls read_now), while a message may be sent from any thread and
// goes onto the wire from that thread when the socket takes it at once (the usual case), so a
// message costs no hand-off to another thread. What the socket cannot take yet is written from the
// executor, in order.
class WebSocket {
 public:
  struct State;

  // Connects to the host and port `admitted` was admitted for (nothing else) under `connect`'s
  // time-outs and certificate check, sends the opening request and checks the answer (status 101,
  // Upgrade, Connection, Accept, no extensions, the subprotocol rule), the answer within `limit`.
  static async::Task<Result<WebSocket, WsOpenError>> open(AdmittedSocket admitted, TlsConnectOptions connect,
                                                          std::chrono::milliseconds limit, WsLimits limits = {});

  // Copies share one connection (a reader task beside the writing owner holds one).
  explicit WebSocket(std::shared_ptr<State> state);

  // The subprotocol the server chose ("" when none was offered).
  const std::string& protocol() const;

  // The connection's executor (a strand): read, close_send_side and drop run there.
  async::Executor executor() const;

  // The next Text, Binary or Close message. An error ends reading for good: a protocol violation
  // (the close status for it is then sent by close_send_side), or a broken connection. One read at
  // a time; pings are answered from here.
  async::Task<Result<WsMessage>> read();

  // The same as read, on the calling thread and without waiting: the next message if the bytes
  // buffered and those the socket holds now complete one, else nothing (call again once
  // `descriptor()` is readable). Takes at most about `budget` bytes from the socket and counts them
  // off it, so that a fast Edge cannot hold the calling thread; a read that empties the socket sets
  // it to 0, as asking again in the same turn would find nothing. A socket is read either with read
  // or with read_now, never both; read_now calls do not overlap.
  Result<std::optional<WsMessage>> read_now(std::size_t& budget);

  // The socket's descriptor, to watch for readability. Not valid once dropped.
  int descriptor() const;

  // From now on the socket is read only with read_now: its descriptor then stays out of the
  // executor's poller while no write from the executor needs it, so that the executor's thread
  // does not wake for every message another thread reads. On the executor.
  void read_now_only();

  // Send one message; callable from any thread, never waits on the network. Messages go out in
  // the order of the calls. Fails once a Close was sent (see close_sent) or the connection broke.
  Status send_text(std::string_view text);
  Status send_binary(std::string_view bytes);
  // Code and reason go out as given (see ws_close_code_allowed_on_wire and kWsMaxCloseReason).
  Status send_close(std::uint16_t code, std::string_view reason);
  bool close_sent() const;
  // Whether the sending side failed (the reader then ends with that failure too).
  bool send_failed() const;

  // Ends the sending side: a Close frame (without status, or with the status of a protocol
  // violation seen by read) unless one was sent already, then waits until everything sent is on
  // the wire or writing failed. Does not wait for the peer's Close.
  async::Task<void> close_send_side();

  // Drops the TCP connection at once; an outstanding read then ends with an error.
  void drop();

 private:
  std::shared_ptr<State> state_;
};

}  // namespace halvora::net
