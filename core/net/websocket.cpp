// The WebSocket client. Beast writes the opening request and parses the answer's head; the framing
// is our own because Beast has no per-frame size limit and always waits for the peer's Close
// after sending its own.
#include "core/net/websocket.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <cstring>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "base/files.hpp"
#include "core/async/async_mutex.hpp"
#include "core/net/detail/stream.hpp"

namespace halvora::net {

namespace {

namespace http = boost::beast::http;
using boost::system::error_code;
namespace asio = boost::asio;
namespace beast = boost::beast;

constexpr std::string_view kAcceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
constexpr std::size_t kHandshakeHeaderLimit = 16 * 1024;
constexpr std::size_t kReadChunk = 64 * 1024;

// Close statuses this client sends when it fails a connection (RFC 6455 section 7.4.1).
constexpr std::uint16_t kProtocolError = 1002;
constexpr std::uint16_t kInvalidData = 1007;
constexpr std::uint16_t kTooBig = 1009;

enum Opcode : unsigned { kContinuation = 0, kText = 1, kBinary = 2, kClose = 8, kPing = 9, kPong = 10 };

std::string base64(const unsigned char* data, std::size_t size) {
  std::string out(4 * ((size + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool has_token(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    auto comma = list.find(',');
    auto item = trim(list.substr(0, comma));
    if (iequals(item, token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

std::string connection_error_text(const error_code& ec) {
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated)
    return "the Edge ended the connection without a closing handshake";
  if (ec == asio::error::connection_reset) return "the Edge reset the connection without a closing handshake";
  if (ec == asio::error::operation_aborted) return "the connection was closed";
  return "the connection failed: " + ec.message();
}

}  // namespace

struct WebSocket::State {
  TlsConnection connection;
  detail::SslStream& stream;
  beast::flat_buffer buffer;  // bytes read but not yet taken, the handshake's leftovers first
  WsLimits limits;
  std::string protocol;
  async::AsyncMutex write_mutex;  // one frame on the wire at a time (pongs come from the reader)
  bool close_sent = false;
  bool read_ended = false;
  std::optional<std::uint16_t> failure_status;  // what close_send_side sends after a violation

  explicit State(TlsConnection c) : connection(std::move(c)), stream(*connection.state().stream) {}
};

bool ws_close_code_allowed_on_wire(std::uint16_t code) {
  // 1004 is reserved, 1005, 1006 and 1015 must never be sent, 1016 to 2999 are unassigned, and
  // codes below 1000 are not used.
  if (code >= 1000 && code <= 1003) return true;
  if (code >= 1007 && code <= 1014) return true;
  return code >= 3000 && code <= 4999;
}

std::string ws_make_key() {
  std::array<unsigned char, 16> raw{};
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) throw std::runtime_error("no random bytes");
  return base64(raw.data(), raw.size());
}

std::string ws_accept_for(std::string_view key) {
  std::string text(key);
  text.append(kAcceptGuid);
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return base64(digest, sizeof digest);
}

namespace {

using StatePtr = std::shared_ptr<WebSocket::State>;

Status check_answer(const http::response_parser<http::empty_body>::value_type& res, const WsOpeningRequest& req,
                    std::string& chosen) {
  if (res.result_int() != 101)
    return fail("the Edge answered HTTP status " + std::to_string(res.result_int()) + " instead of switching protocols");
  if (!iequals(trim(res[http::field::upgrade]), "websocket")) return fail("the Edge did not upgrade to websocket");
  if (!has_token(res[http::field::connection], "upgrade")) return fail("the Edge's Connection answer lacks upgrade");
  if (trim(res[http::field::sec_websocket_accept]) != ws_accept_for(req.key))
    return fail("the Edge's Sec-WebSocket-Accept does not match the key");
  if (res.count(http::field::sec_websocket_extensions) != 0)
    return fail("the Edge answered with extensions that were not offered");
  const auto answered = res.count(http::field::sec_websocket_protocol);
  if (answered > 1) return fail("the Edge answered more than one subprotocol");
  if (req.protocols.empty()) {
    if (answered != 0)
      return fail("the Edge chose the subprotocol \"" + std::string(res[http::field::sec_websocket_protocol]) +
                  "\" although none was offered");
    chosen.clear();
    return {};
  }
  if (answered == 0) return fail("the Edge chose none of the offered subprotocols");
  std::string value(trim(res[http::field::sec_websocket_protocol]));
  if (std::find(req.protocols.begin(), req.protocols.end(), value) == req.protocols.end())
    return fail("the Edge chose the subprotocol \"" + value + "\" that was not offered");
  chosen = std::move(value);
  return {};
}

asio::awaitable<std::optional<Result<WebSocket>>> run_handshake(StatePtr st, WsOpeningRequest request,
                                                               std::chrono::milliseconds limit) {
  auto& lowest = beast::get_lowest_layer(st->stream);
  const std::string within = "no answer to the opening handshake within " +
                             std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) + " s";
  http::request<http::empty_body> req{http::verb::get, request.target, 11};
  for (const auto& [name, value] : request.headers) req.insert(name, value);
  lowest.expires_after(limit);
  error_code ec;
  co_await http::async_write(st->stream, req, asio::redirect_error(asio::use_awaitable, ec));
  if (ec == beast::error::timeout) co_return Result<WebSocket>(fail(within));
  if (ec) co_return Result<WebSocket>(fail("cannot send the opening request: " + connection_error_text(ec)));

  http::response_parser<http::empty_body> parser;
  parser.header_limit(kHandshakeHeaderLimit);
  co_await http::async_read_header(st->stream, st->buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
  lowest.expires_never();
  if (ec == beast::error::timeout) co_return Result<WebSocket>(fail(within));
  if (ec) co_return Result<WebSocket>(fail("cannot read the opening answer: " + ec.message()));
  std::string chosen;
  if (auto ok = check_answer(parser.get(), request, chosen); !ok) co_return Result<WebSocket>(fail(ok.error()));
  st->protocol = std::move(chosen);
  co_return Result<WebSocket>(WebSocket(st));
}

// Reads until at least `n` bytes are buffered.
asio::awaitable<error_code> fill(WebSocket::State& st, std::size_t n) {
  while (st.buffer.size() < n) {
    const std::size_t want = std::max(n - st.buffer.size(), kReadChunk);
    error_code ec;
    const std::size_t got = co_await st.stream.async_read_some(st.buffer.prepare(want),
                                                               asio::redirect_error(asio::use_awaitable, ec));
    st.buffer.commit(got);
    if (ec) co_return ec;
  }
  co_return error_code{};
}

std::string frame(unsigned opcode, std::string_view payload) {
  std::string out;
  out.reserve(payload.size() + 14);
  out.push_back(static_cast<char>(0x80 | opcode));
  const std::uint64_t len = payload.size();
  if (len <= 125) {
    out.push_back(static_cast<char>(0x80 | len));
  } else if (len <= 0xFFFF) {
    out.push_back(static_cast<char>(0x80 | 126));
    out.push_back(static_cast<char>(len >> 8));
    out.push_back(static_cast<char>(len & 0xFF));
  } else {
    out.push_back(static_cast<char>(0x80 | 127));
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((len >> shift) & 0xFF));
  }
  // Client frames are masked with a fresh unpredictable key (RFC 6455 section 5.3).
  unsigned char mask[4];
  if (RAND_bytes(mask, 4) != 1) throw std::runtime_error("no random bytes");
  out.append(reinterpret_cast<const char*>(mask), 4);
  const std::size_t start = out.size();
  out.append(payload);
  for (std::size_t i = 0; i < payload.size(); ++i) out[start + i] = static_cast<char>(out[start + i] ^ mask[i & 3]);
  return out;
}

asio::awaitable<Status> write_frame(StatePtr st, unsigned opcode, std::string payload) {
  std::string bytes = frame(opcode, payload);
  auto permit = co_await st->write_mutex.lock();
  error_code ec;
  co_await asio::async_write(st->stream, asio::buffer(bytes), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return fail(connection_error_text(ec));
  co_return Status{};
}

std::string close_payload(std::uint16_t code, std::string_view reason) {
  std::string p;
  p.push_back(static_cast<char>(code >> 8));
  p.push_back(static_cast<char>(code & 0xFF));
  p.append(reason);
  return p;
}

}  // namespace

WebSocket::WebSocket(std::shared_ptr<State> state) : state_(std::move(state)) {}

async::Task<Result<WebSocket>> WebSocket::handshake(TlsConnection connection, WsOpeningRequest request,
                                                    std::chrono::milliseconds limit, WsLimits limits) {
  auto st = std::make_shared<State>(std::move(connection));
  st->limits = limits;
  // Each frame goes out in one write; Nagle's algorithm would hold a small one back until the
  // peer acknowledges the previous one.
  error_code ignored;
  beast::get_lowest_layer(st->stream).socket().set_option(asio::ip::tcp::no_delay(true), ignored);
  async::Executor ex = st->stream.get_executor();
  auto out = co_await asio::co_spawn(ex, run_handshake(st, std::move(request), limit), asio::use_awaitable);
  if (!out->ok()) st->connection.close();
  co_return std::move(*out);
}

const std::string& WebSocket::protocol() const { return state_->protocol; }

async::Executor WebSocket::executor() const { return state_->stream.get_executor(); }

async::Task<Result<WsMessage>> WebSocket::read() {
  StatePtr st = state_;
  if (st->read_ended) co_return fail("reading has ended");
  auto violation = [&st](std::uint16_t status, std::string text) -> Result<WsMessage> {
    st->read_ended = true;
    st->failure_status = status;
    return fail(std::move(text));
  };
  auto broken = [&st](const error_code& ec) -> Result<WsMessage> {
    st->read_ended = true;
    return fail(connection_error_text(ec));
  };

  WsMessage message;
  bool in_message = false;
  std::size_t message_size = 0;
  for (;;) {
    if (auto ec = co_await fill(*st, 2)) co_return broken(ec);
    const auto* head = static_cast<const unsigned char*>(st->buffer.data().data());
    const bool fin = (head[0] & 0x80) != 0;
    const unsigned rsv = head[0] & 0x70;
    const unsigned opcode = head[0] & 0x0F;
    const bool masked = (head[1] & 0x80) != 0;
    const unsigned len7 = head[1] & 0x7F;
    std::size_t header = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + (masked ? 4 : 0);
    if (auto ec = co_await fill(*st, header)) co_return broken(ec);
    head = static_cast<const unsigned char*>(st->buffer.data().data());
    std::uint64_t length = len7;
    if (len7 == 126) {
      length = (std::uint64_t{head[2]} << 8) | head[3];
    } else if (len7 == 127) {
      length = 0;
      for (int i = 0; i < 8; ++i) length = (length << 8) | head[2 + i];
      if (length >> 63) co_return violation(kProtocolError, "a frame length has its top bit set");
    }
    if (rsv != 0) co_return violation(kProtocolError, "a frame uses reserved bits without an extension");
    if (masked) co_return violation(kProtocolError, "the Edge sent a masked frame");
    const bool control = (opcode & 0x8) != 0;
    if (control) {
      if (opcode != kClose && opcode != kPing && opcode != kPong)
        co_return violation(kProtocolError, "a frame has the unknown opcode " + std::to_string(opcode));
      if (!fin) co_return violation(kProtocolError, "a control frame is fragmented");
      if (length > 125) co_return violation(kProtocolError, "a control frame is longer than 125 bytes");
    } else {
      if (opcode != kContinuation && opcode != kText && opcode != kBinary)
        co_return violation(kProtocolError, "a frame has the unknown opcode " + std::to_string(opcode));
      if (length > st->limits.max_frame)
        co_return violation(kTooBig, "a frame of " + std::to_string(length) + " bytes is over the limit of " +
                                         std::to_string(st->limits.max_frame) + " bytes");
      if (opcode == kContinuation && !in_message)
        co_return violation(kProtocolError, "a continuation frame arrived without a message to continue");
      if (opcode != kContinuation && in_message)
        co_return violation(kProtocolError, "a new message began before the previous one ended");
      if (message_size + length > st->limits.max_message)
        co_return violation(kTooBig, "a message is over the limit of " + std::to_string(st->limits.max_message) +
                                         " bytes");
    }
    if (auto ec = co_await fill(*st, header + length)) co_return broken(ec);
    st->buffer.consume(header);
    std::string payload(static_cast<const char*>(st->buffer.data().data()), length);
    st->buffer.consume(length);

    switch (opcode) {
      case kPing: {
        // A failed pong shows up as a failed read soon after.
        auto sent = co_await write_frame(st, kPong, std::move(payload));
        (void)sent;
        continue;
      }
      case kPong: continue;
      case kClose: {
        st->read_ended = true;
        WsMessage close;
        close.kind = WsMessage::Kind::Close;
        if (payload.empty()) {
          close.close_code = 1005;
          co_return close;
        }
        if (payload.size() == 1) co_return violation(kProtocolError, "a close frame has a one-byte status");
        const auto code = static_cast<std::uint16_t>((static_cast<unsigned char>(payload[0]) << 8) |
                                                     static_cast<unsigned char>(payload[1]));
        if (!ws_close_code_allowed_on_wire(code))
          co_return violation(kProtocolError, "a close frame carries the invalid status " + std::to_string(code));
        close.close_code = code;
        close.close_reason = payload.substr(2);
        if (!is_valid_utf8(close.close_reason))
          co_return violation(kInvalidData, "a close reason is not valid UTF-8");
        co_return close;
      }
      default: break;
    }
    if (opcode != kContinuation) {
      message.kind = opcode == kText ? WsMessage::Kind::Text : WsMessage::Kind::Binary;
      in_message = true;
    }
    message.data.append(payload);
    message_size += length;
    if (!fin) continue;
    if (message.kind == WsMessage::Kind::Text && !is_valid_utf8(message.data))
      co_return violation(kInvalidData, "a text message is not valid UTF-8");
    co_return message;
  }
}

async::Task<Status> WebSocket::write_text(std::string text) {
  if (state_->close_sent) co_return fail("the WebSocket is closing");
  co_return co_await write_frame(state_, kText, std::move(text));
}

async::Task<Status> WebSocket::write_binary(std::string bytes) {
  if (state_->close_sent) co_return fail("the WebSocket is closing");
  co_return co_await write_frame(state_, kBinary, std::move(bytes));
}

async::Task<Status> WebSocket::write_close(std::uint16_t code, std::string reason) {
  if (state_->close_sent) co_return fail("the WebSocket is closing");
  state_->close_sent = true;
  std::string payload = close_payload(code, reason);  // named: see write_frame's callers above
  co_return co_await write_frame(state_, kClose, std::move(payload));
}

async::Task<void> WebSocket::close_send_side() {
  if (state_->close_sent) co_return;
  state_->close_sent = true;
  std::string payload = state_->failure_status ? close_payload(*state_->failure_status, "") : std::string();
  auto written = co_await write_frame(state_, kClose, std::move(payload));
  (void)written;
}

void WebSocket::drop() { state_->connection.close(); }

}  // namespace halvora::net
