// The WebSocket client. The framing is our own because Beast has no per-frame size limit and always
// waits for the peer's Close after sending its own; Beast parses the opening answer's head.
//
// Once the TLS handshake is done, the connection's OpenSSL object is moved from Asio's stream onto
// two memory buffers guarded by one lock: Asio's stream lets one thread at a time use the TLS
// state, which would make every message from another thread wait for the connection's thread.
// Here the reader takes ciphertext from the socket on the connection's executor (or, with read_now,
// on the thread of an event loop that watches the descriptor) and decrypts it under the lock; a
// sender encrypts under the same lock and hands the bytes to the socket at once (non-blocking).
// Bytes the socket cannot take yet wait in order for a write that runs on the executor; later
// senders queue behind them.
#include "core/net/websocket.hpp"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "base/files.hpp"
#include "base/text.hpp"
#include "core/async/wait_list.hpp"
#include "core/net/detail/stream.hpp"

namespace halvora::net {

namespace {

namespace http = boost::beast::http;
using boost::system::error_code;
namespace asio = boost::asio;
namespace beast = boost::beast;

constexpr std::string_view kAcceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
constexpr std::size_t kHandshakeHeaderLimit = 16 * 1024;
// Interim answers (100 Continue, 103 Early Hints) an Edge may send before its opening answer.
constexpr unsigned kMaxInterimAnswers = 16;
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
  detail::TlsConnection connection;  // owns the socket and the OpenSSL object
  detail::SslStream& stream;
  asio::ip::tcp::socket& socket;
  const int fd;  // the socket's descriptor; not to be used once `closed`
  asio::ip::tcp ip_version = asio::ip::tcp::v4();  // to put the descriptor back into `socket`
  async::Executor executor;
  WsLimits limits;
  std::string protocol;

  // Under `m`: every OpenSSL call on `ssl` and the sending side's state.
  mutable std::mutex m;
  SSL* ssl = nullptr;
  BIO* from_peer = nullptr;  // ciphertext read from the socket (owned by ssl)
  BIO* to_peer = nullptr;    // ciphertext OpenSSL wrote for the peer (owned by ssl)
  std::string out;           // ciphertext for the socket, from `out_sent` on
  std::size_t out_sent = 0;
  bool flushing = false;     // a write from the executor owns the socket's sending side
  bool close_sent = false;
  bool closed = false;       // dropped: the descriptor must not be used any more
  // Set on the executor, read under `m`: the socket is read only with read_now, and its descriptor
  // is out of the executor's poller (`socket` does not hold it) while no write from there needs it.
  bool read_now_only = false;
  bool out_of_poller = false;
  error_code send_error;     // the first failure of the sending side
  async::WaitList flushed;   // notified whenever `flushing` ends

  // Only on the reading side (the executor, or the thread that calls read_now).
  beast::flat_buffer buffer;  // decrypted bytes not yet taken, the handshake's leftovers first
  std::vector<char> cipher = std::vector<char>(kReadChunk);
  bool read_ended = false;
  std::optional<std::uint16_t> failure_status;  // what close_send_side sends after a violation
  WsMessage partial;          // the message whose frames are being read
  bool in_message = false;
  std::size_t message_size = 0;

  // Only on the executor.
  std::string inflight;  // the bytes an executor write is putting on the wire

  explicit State(detail::TlsConnection c)
      : connection(std::move(c)),
        stream(*connection.state().stream),
        socket(beast::get_lowest_layer(stream).socket()),
        fd(socket.native_handle()),
        executor(stream.get_executor()) {}
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() {
    if (out_of_poller && !closed) ::close(fd);
  }

  // Closes the socket; senders on other threads see `closed` before they touch the descriptor.
  void drop_connection() {
    std::lock_guard lk(m);
    if (!closed && out_of_poller) ::close(fd);
    closed = true;
    out_of_poller = false;
    connection.close();
  }

  // Under `m`, on the executor: a write from the executor is about to use the socket.
  void enter_poller_locked() {
    if (!out_of_poller || closed) return;
    error_code ec;
    socket.assign(ip_version, fd, ec);
    // Should that fail, the write fails with it and ends the sending side.
    if (!ec) out_of_poller = false;
  }

  // Under `m`, on the executor: once nothing from the executor uses the socket, its descriptor
  // leaves the poller, whose thread would otherwise wake for every message read_now takes.
  void leave_poller_locked() {
    if (!read_now_only || out_of_poller || flushing || closed) return;
    error_code ec;
    const auto local = socket.local_endpoint(ec);
    if (ec) return;  // stays in the poller
    ip_version = local.protocol();
    socket.release(ec);
    if (!ec) out_of_poller = true;
  }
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
      return fail("the Edge chose the subprotocol " + quote_value(res[http::field::sec_websocket_protocol]) +
                  " although none was offered");
    chosen.clear();
    return {};
  }
  if (answered == 0) return fail("the Edge chose none of the offered subprotocols");
  std::string value(trim(res[http::field::sec_websocket_protocol]));
  if (std::find(req.protocols.begin(), req.protocols.end(), value) == req.protocols.end())
    return fail("the Edge chose the subprotocol " + quote_value(value) + " that was not offered");
  chosen = std::move(value);
  return {};
}

// Four bytes of the CSPRNG for a frame's masking key. Taken from a block drawn per thread, since
// every draw from the generator also asks the system for the process id (to notice a fork).
void mask_key(unsigned char (&mask)[4]) {
  thread_local std::array<unsigned char, 1024> pool;
  thread_local std::size_t used = pool.size();
  if (used == pool.size()) {
    if (RAND_bytes(pool.data(), static_cast<int>(pool.size())) != 1) throw std::runtime_error("no random bytes");
    used = 0;
  }
  std::memcpy(mask, pool.data() + used, 4);
  OPENSSL_cleanse(pool.data() + used, 4);
  used += 4;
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
  mask_key(mask);
  out.append(reinterpret_cast<const char*>(mask), 4);
  const std::size_t start = out.size();
  out.append(payload);
  for (std::size_t i = 0; i < payload.size(); ++i) out[start + i] = static_cast<char>(out[start + i] ^ mask[i & 3]);
  return out;
}

std::string close_payload(std::uint16_t code, std::string_view reason) {
  std::string p;
  p.push_back(static_cast<char>(code >> 8));
  p.push_back(static_cast<char>(code & 0xFF));
  p.append(reason);
  return p;
}

error_code ssl_error() {
  const unsigned long code = ERR_get_error();
  if (code == 0) return asio::error::connection_aborted;
  return error_code(static_cast<int>(code), asio::error::get_ssl_category());
}

// Why the sending side failed, if it did.
std::optional<error_code> sending_failure(const WebSocket::State& st) {
  std::lock_guard lk(st.m);
  if (st.send_error) return st.send_error;
  return std::nullopt;
}

// Under st.m. Stops sending for good and ends the connection's reading too, so that the reader
// learns of the failure instead of waiting for an Edge that will not answer.
void fail_sending_locked(WebSocket::State& st, error_code ec) {
  if (!st.send_error) st.send_error = ec;
  st.out.clear();
  st.out_sent = 0;
  if (!st.closed) ::shutdown(st.fd, SHUT_RDWR);
}

void flush_from_executor(const StatePtr& st);

// Under st->m. Takes what OpenSSL wrote for the peer and puts as much of it on the wire as the
// socket takes now; the rest is written from the executor.
void push_output_locked(const StatePtr& st) {
  for (;;) {
    const auto pending = BIO_ctrl_pending(st->to_peer);
    if (pending == 0) break;
    const std::size_t at = st->out.size();
    st->out.resize(at + pending);
    const int n = BIO_read(st->to_peer, st->out.data() + at, static_cast<int>(std::min<std::size_t>(pending, INT_MAX)));
    st->out.resize(at + static_cast<std::size_t>(std::max(n, 0)));
    if (n <= 0) break;
  }
  if (st->flushing || st->closed || st->send_error || st->out_sent == st->out.size()) return;
  const int fd = st->fd;
  while (st->out_sent < st->out.size()) {
    const ssize_t n = ::send(fd, st->out.data() + st->out_sent, st->out.size() - st->out_sent, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      st->out_sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    fail_sending_locked(*st, error_code(n < 0 ? errno : EPIPE, boost::system::system_category()));
    return;
  }
  if (st->out_sent == st->out.size()) {
    st->out.clear();
    st->out_sent = 0;
    return;
  }
  st->flushing = true;
  asio::post(st->executor, [st] { flush_from_executor(st); });
}

// On the executor: writes what waits in `out`, batch after batch, until nothing is left.
void flush_from_executor(const StatePtr& st) {
  std::unique_lock lk(st->m);
  if (st->closed || st->send_error || st->out_sent == st->out.size()) {
    st->out.clear();
    st->out_sent = 0;
    st->flushing = false;
    st->leave_poller_locked();
    lk.unlock();
    st->flushed.notify_all();
    return;
  }
  st->enter_poller_locked();
  if (st->out_sent == 0) {
    st->inflight.swap(st->out);
  } else {
    st->inflight.assign(st->out, st->out_sent);
  }
  st->out.clear();
  st->out_sent = 0;
  lk.unlock();
  asio::async_write(st->socket, asio::buffer(st->inflight),
                    asio::bind_executor(st->executor, [st](error_code ec, std::size_t) {
                      if (ec) {
                        std::lock_guard lk(st->m);
                        fail_sending_locked(*st, ec);
                      }
                      flush_from_executor(st);
                    }));
}

// Encrypts `bytes` and sends them (see push_output_locked); any thread.
Status send_bytes(const StatePtr& st, std::string_view bytes, bool is_close) {
  std::lock_guard lk(st->m);
  if (st->closed) return fail(connection_error_text(asio::error::operation_aborted));
  if (st->send_error) return fail(connection_error_text(st->send_error));
  if (st->close_sent) return fail("the WebSocket is closing");
  if (is_close) st->close_sent = true;
  std::size_t done = 0;
  while (done < bytes.size()) {
    ERR_clear_error();
    const int n = SSL_write(st->ssl, bytes.data() + done, static_cast<int>(std::min<std::size_t>(bytes.size() - done, INT_MAX)));
    if (n <= 0) {
      fail_sending_locked(*st, ssl_error());
      return fail(connection_error_text(st->send_error));
    }
    done += static_cast<std::size_t>(n);
  }
  push_output_locked(st);
  if (st->send_error) return fail(connection_error_text(st->send_error));
  return {};
}

Status send_frame(const StatePtr& st, unsigned opcode, std::string_view payload) {
  std::string bytes = frame(opcode, payload);  // masked outside the lock
  return send_bytes(st, bytes, opcode == kClose);
}

// Decrypts what is buffered into st.buffer: the number of bytes gained (0: more ciphertext is
// needed), or the error that ends reading.
Result<std::size_t, error_code> decrypt_some(const StatePtr& st, std::size_t want) {
  std::lock_guard lk(st->m);
  if (st->closed) return fail(error_code(asio::error::operation_aborted));
  auto space = st->buffer.prepare(want);
  ERR_clear_error();
  const int n = SSL_read(st->ssl, space.data(), static_cast<int>(std::min<std::size_t>(space.size(), INT_MAX)));
  const int err = n > 0 ? SSL_ERROR_NONE : SSL_get_error(st->ssl, n);
  error_code failure = err == SSL_ERROR_SSL || err == SSL_ERROR_SYSCALL ? ssl_error() : error_code{};
  push_output_locked(st);  // reading may have produced an answer (a key update, an alert)
  if (n > 0) {
    st->buffer.commit(static_cast<std::size_t>(n));
    return static_cast<std::size_t>(n);
  }
  if (err == SSL_ERROR_WANT_READ) return std::size_t{0};
  if (err == SSL_ERROR_ZERO_RETURN) return fail(error_code(asio::error::eof));
  return fail(failure);
}

// Reads until at least `n` decrypted bytes are buffered.
asio::awaitable<error_code> fill(StatePtr st, std::size_t n) {
  while (st->buffer.size() < n) {
    auto got = decrypt_some(st, std::max(n - st->buffer.size(), kReadChunk));
    if (!got) co_return got.error();
    if (*got > 0) continue;
    error_code ec;
    const std::size_t read = co_await st->socket.async_read_some(asio::buffer(st->cipher),
                                                                 asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return ec;
    std::lock_guard lk(st->m);
    if (BIO_write(st->from_peer, st->cipher.data(), static_cast<int>(read)) != static_cast<int>(read))
      co_return error_code(asio::error::no_memory);
  }
  co_return error_code{};
}

// What take_frames made of the decrypted bytes so far.
struct Parsed {
  std::optional<Result<WsMessage>> message;  // a message, or the error that ends reading
  std::size_t need = 0;                      // else: decrypted bytes needed before it can go on
};

// Takes whole frames from st.buffer, answering pings, until a message is complete, reading ends or
// the next frame is not all there yet.
Parsed take_frames(const StatePtr& st) {
  auto violation = [&st](std::uint16_t status, std::string text) -> Parsed {
    st->read_ended = true;
    st->failure_status = status;
    return {Result<WsMessage>(fail(std::move(text)))};
  };
  auto done = [&st](WsMessage m) -> Parsed {
    if (m.kind == WsMessage::Kind::Close) st->read_ended = true;
    return {Result<WsMessage>(std::move(m))};
  };
  for (;;) {
    if (st->buffer.size() < 2) return {std::nullopt, 2};
    const auto* head = static_cast<const unsigned char*>(st->buffer.data().data());
    const bool fin = (head[0] & 0x80) != 0;
    const unsigned rsv = head[0] & 0x70;
    const unsigned opcode = head[0] & 0x0F;
    const bool masked = (head[1] & 0x80) != 0;
    const unsigned len7 = head[1] & 0x7F;
    std::size_t header = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + (masked ? 4 : 0);
    if (st->buffer.size() < header) return {std::nullopt, header};
    std::uint64_t length = len7;
    if (len7 == 126) {
      length = (std::uint64_t{head[2]} << 8) | head[3];
    } else if (len7 == 127) {
      length = 0;
      for (int i = 0; i < 8; ++i) length = (length << 8) | head[2 + i];
      if (length >> 63) return violation(kProtocolError, "a frame length has its top bit set");
    }
    if (rsv != 0) return violation(kProtocolError, "a frame uses reserved bits without an extension");
    if (masked) return violation(kProtocolError, "the Edge sent a masked frame");
    const bool control = (opcode & 0x8) != 0;
    if (control) {
      if (opcode != kClose && opcode != kPing && opcode != kPong)
        return violation(kProtocolError, "a frame has the unknown opcode " + std::to_string(opcode));
      if (!fin) return violation(kProtocolError, "a control frame is fragmented");
      if (length > 125) return violation(kProtocolError, "a control frame is longer than 125 bytes");
    } else {
      if (opcode != kContinuation && opcode != kText && opcode != kBinary)
        return violation(kProtocolError, "a frame has the unknown opcode " + std::to_string(opcode));
      if (length > st->limits.max_frame)
        return violation(kTooBig, "a frame of " + std::to_string(length) + " bytes is over the limit of " +
                                      std::to_string(st->limits.max_frame) + " bytes");
      if (opcode == kContinuation && !st->in_message)
        return violation(kProtocolError, "a continuation frame arrived without a message to continue");
      if (opcode != kContinuation && st->in_message)
        return violation(kProtocolError, "a new message began before the previous one ended");
      if (st->message_size + length > st->limits.max_message)
        return violation(kTooBig, "a message is over the limit of " + std::to_string(st->limits.max_message) +
                                      " bytes");
    }
    if (st->buffer.size() < header + length) return {std::nullopt, header + static_cast<std::size_t>(length)};
    st->buffer.consume(header);
    const std::string_view payload(static_cast<const char*>(st->buffer.data().data()), length);

    switch (opcode) {
      case kPing: {
        // A failed pong shows up as a failed read soon after.
        const std::string copy(payload);
        st->buffer.consume(length);
        (void)send_frame(st, kPong, copy);
        continue;
      }
      case kPong: st->buffer.consume(length); continue;
      case kClose: {
        WsMessage close;
        close.kind = WsMessage::Kind::Close;
        if (payload.empty()) {
          close.close_code = 1005;
          return done(std::move(close));
        }
        if (payload.size() == 1) return violation(kProtocolError, "a close frame has a one-byte status");
        const auto code = static_cast<std::uint16_t>((static_cast<unsigned char>(payload[0]) << 8) |
                                                     static_cast<unsigned char>(payload[1]));
        close.close_reason.assign(payload.substr(2));
        st->buffer.consume(length);
        st->read_ended = true;
        if (!ws_close_code_allowed_on_wire(code))
          return violation(kProtocolError, "a close frame carries the invalid status " + std::to_string(code));
        close.close_code = code;
        if (!is_valid_utf8(close.close_reason)) return violation(kInvalidData, "a close reason is not valid UTF-8");
        return done(std::move(close));
      }
      default: break;
    }
    if (opcode != kContinuation) {
      st->partial.kind = opcode == kText ? WsMessage::Kind::Text : WsMessage::Kind::Binary;
      st->in_message = true;
    }
    st->partial.data.append(payload);
    st->buffer.consume(length);
    st->message_size += length;
    if (!fin) continue;
    WsMessage message = std::exchange(st->partial, WsMessage{});
    st->in_message = false;
    st->message_size = 0;
    if (message.kind == WsMessage::Kind::Text && !is_valid_utf8(message.data))
      return violation(kInvalidData, "a text message is not valid UTF-8");
    return done(std::move(message));
  }
}

// Reading ended with `ec`; a failure of the sending side is the reason given when there was one.
Result<WsMessage> reading_broken(WebSocket::State& st, const error_code& ec) {
  st.read_ended = true;
  return fail(connection_error_text(sending_failure(st).value_or(ec)));
}

// Takes what the socket holds now into OpenSSL's input: the number of bytes (0: nothing there).
// Under the lock, so that a drop on another thread cannot close the descriptor in between.
Result<std::size_t, error_code> receive_now(const StatePtr& st) {
  std::lock_guard lk(st->m);
  if (st->closed) return fail(error_code(asio::error::operation_aborted));
  for (;;) {
    const ssize_t n = ::recv(st->fd, st->cipher.data(), st->cipher.size(), MSG_DONTWAIT);
    if (n > 0) {
      if (BIO_write(st->from_peer, st->cipher.data(), static_cast<int>(n)) != static_cast<int>(n))
        return fail(error_code(asio::error::no_memory));
      return static_cast<std::size_t>(n);
    }
    if (n == 0) return fail(error_code(asio::error::eof));
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::size_t{0};
    return fail(error_code(errno, boost::system::system_category()));
  }
}

// Moves the OpenSSL object of the finished TLS handshake from Asio's stream onto memory buffers.
// Ciphertext Asio had read but OpenSSL not yet taken moves along; Asio never holds more, as it
// hands OpenSSL everything it reads while the handshake needs input.
Status take_over_tls(WebSocket::State& st) {
  SSL* ssl = st.stream.native_handle();
  BIO* old = SSL_get_rbio(ssl);
  if (old == nullptr || BIO_ctrl_wpending(old) != 0) return fail("the TLS connection is not in a state to be taken over");
  std::string carried;
  char chunk[4096];
  for (int n; (n = BIO_read(old, chunk, sizeof chunk)) > 0;) carried.append(chunk, static_cast<std::size_t>(n));
  BIO* from_peer = BIO_new(BIO_s_mem());
  BIO* to_peer = BIO_new(BIO_s_mem());
  if (from_peer == nullptr || to_peer == nullptr) {
    BIO_free(from_peer);
    BIO_free(to_peer);
    return fail("out of memory");
  }
  BIO_set_mem_eof_return(from_peer, -1);  // empty means "more to come", not the end
  if (!carried.empty()) BIO_write(from_peer, carried.data(), static_cast<int>(carried.size()));
  SSL_set_bio(ssl, from_peer, to_peer);
  std::lock_guard lk(st.m);
  st.ssl = ssl;
  st.from_peer = from_peer;
  st.to_peer = to_peer;
  return {};
}

asio::awaitable<std::optional<Result<WebSocket>>> run_handshake(StatePtr st, WsOpeningRequest request,
                                                               std::chrono::milliseconds limit) {
  const std::string within = "no answer to the opening handshake within " +
                             std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) + " s";
  // The deadline cancels the socket's read; the flag tells a completion that raced with it.
  auto timed_out = std::make_shared<bool>(false);
  asio::steady_timer deadline(st->executor, limit);
  auto on_deadline = [st, timed_out](error_code ec) {
    if (ec) return;
    *timed_out = true;
    std::lock_guard lk(st->m);
    error_code ignored;
    if (!st->closed) st->socket.cancel(ignored);
  };
  deadline.async_wait(on_deadline);

  std::string text = "GET " + request.target + " HTTP/1.1\r\n";
  for (const auto& [name, value] : request.headers) text += name + ": " + value + "\r\n";
  text += "\r\n";
  if (auto sent = send_bytes(st, text, false); !sent)
    co_return Result<WebSocket>(fail("cannot send the opening request: " + sent.error()));

  // Interim answers (100 Continue, 103 Early Hints) may come before the 101; they are read and dropped.
  std::optional<http::response_parser<http::empty_body>> parser;
  for (unsigned interim = 0;; ++interim) {
    if (interim > kMaxInterimAnswers)
      co_return Result<WebSocket>(fail("the Edge sent more than " + std::to_string(kMaxInterimAnswers) +
                                       " interim answers before its opening answer"));
    std::size_t head_end = 0;
    for (;;) {
      std::string_view seen(static_cast<const char*>(st->buffer.data().data()), st->buffer.size());
      if (auto at = seen.find("\r\n\r\n"); at != std::string_view::npos) {
        head_end = at + 4;
        break;
      }
      if (seen.size() > kHandshakeHeaderLimit)
        co_return Result<WebSocket>(fail("cannot read the opening answer: " +
                                         beast::error_code(http::error::header_limit).message()));
      auto ec = co_await fill(st, st->buffer.size() + 1);
      if (*timed_out) co_return Result<WebSocket>(fail(within));
      if (ec) co_return Result<WebSocket>(fail("cannot read the opening answer: " + connection_error_text(ec)));
    }
    parser.emplace();
    parser->header_limit(kHandshakeHeaderLimit);
    beast::error_code ec;
    parser->put(asio::buffer(st->buffer.data().data(), head_end), ec);
    if (!ec && !parser->is_header_done()) ec = http::error::partial_message;
    if (ec) co_return Result<WebSocket>(fail("cannot read the opening answer: " + ec.message()));
    st->buffer.consume(head_end);
    const unsigned status = parser->get().result_int();
    if (status < 100 || status > 199 || status == 101) break;
  }
  deadline.cancel();

  std::string chosen;
  if (auto ok = check_answer(parser->get(), request, chosen); !ok) co_return Result<WebSocket>(fail(ok.error()));
  st->protocol = std::move(chosen);
  co_return Result<WebSocket>(WebSocket(st));
}

}  // namespace

WebSocket::WebSocket(std::shared_ptr<State> state) : state_(std::move(state)) {}

Result<AdmittedSocket, GuardStop> admit_socket(const core::edge_link::Url& url, WsOpeningRequest request) {
  auto admitted = admit(Outgoing(url, "GET", request.headers, request.protocols, request.sender));
  if (!admitted) return fail(std::move(admitted).error());
  AdmittedSocket socket(std::move(request));
  std::string host = url.host().value_or("");
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  socket.host_ = std::move(host);
  socket.port_ = url.port_or_default().value_or(0);
  return socket;
}

namespace detail {

async::Task<Result<WebSocket>> websocket_handshake(TlsConnection connection, AdmittedSocket admitted,
                                                   std::chrono::milliseconds limit, WsLimits limits) {
  // Where the request was admitted for and where the connection goes meet here, and nowhere later.
  if (connection.state().host != admitted.host() || connection.state().port != admitted.port()) {
    connection.close();
    co_return fail("the socket was admitted for another server than the connection reached");
  }
  WsOpeningRequest request = admitted.request();
  auto st = std::make_shared<WebSocket::State>(std::move(connection));
  st->limits = limits;
  // Each frame goes out in one write; Nagle's algorithm would hold a small one back until the
  // peer acknowledges the previous one.
  error_code ignored;
  st->socket.set_option(asio::ip::tcp::no_delay(true), ignored);
  if (auto taken = take_over_tls(*st); !taken) {
    st->connection.close();
    co_return fail(taken.error());
  }
  auto out = co_await asio::co_spawn(st->executor, run_handshake(st, std::move(request), limit), asio::use_awaitable);
  if (!out->ok()) st->drop_connection();
  co_return std::move(*out);
}

}  // namespace detail

async::Task<Result<WebSocket, WsOpenError>> WebSocket::open(AdmittedSocket admitted, TlsConnectOptions connect,
                                                            std::chrono::milliseconds limit, WsLimits limits) {
  if (admitted.host().empty() || admitted.port() == 0)
    co_return fail(WsOpenError{TlsConnectError{TlsConnectErrorKind::InvalidHost, "the URL names no host and port"}, {}});
  // Named first: g++ 12 destroys temporaries passed to a coroutine inside a co_await expression twice.
  std::string host = admitted.host();
  const std::uint16_t port = admitted.port();
  auto connection = co_await detail::connect_tls(std::move(host), port, std::move(connect));
  if (!connection) co_return fail(WsOpenError{std::move(connection).error(), {}});
  auto ws = co_await detail::websocket_handshake(std::move(connection).value(), std::move(admitted), limit, limits);
  if (!ws) co_return fail(WsOpenError{std::nullopt, std::move(ws).error()});
  co_return std::move(ws).value();
}

const std::string& WebSocket::protocol() const { return state_->protocol; }

async::Executor WebSocket::executor() const { return state_->executor; }

async::Task<Result<WsMessage>> WebSocket::read() {
  StatePtr st = state_;
  if (st->read_ended) co_return fail("reading has ended");
  for (;;) {
    auto parsed = take_frames(st);
    if (parsed.message) co_return std::move(*parsed.message);
    if (auto ec = co_await fill(st, parsed.need)) co_return reading_broken(*st, ec);
  }
}

Result<std::optional<WsMessage>> WebSocket::read_now(std::size_t& budget) {
  const StatePtr& st = state_;
  if (st->read_ended) return fail("reading has ended");
  for (;;) {
    auto parsed = take_frames(st);
    if (parsed.message) {
      if (!*parsed.message) return fail(parsed.message->error());
      return std::optional<WsMessage>(std::move(*parsed.message).value());
    }
    auto got = decrypt_some(st, std::max(parsed.need - st->buffer.size(), kReadChunk));
    if (!got) return fail(reading_broken(*st, got.error()).error());
    if (*got > 0) continue;
    if (budget == 0) return std::optional<WsMessage>();
    auto received = receive_now(st);
    if (!received) return fail(reading_broken(*st, received.error()).error());
    if (*received == 0) return std::optional<WsMessage>();
    // Less than asked for: the socket is empty now, and asking again would only say so.
    budget = *received < st->cipher.size() ? 0 : budget - std::min(budget, *received);
  }
}

int WebSocket::descriptor() const { return state_->fd; }

void WebSocket::read_now_only() {
  std::lock_guard lk(state_->m);
  state_->read_now_only = true;
  state_->leave_poller_locked();
}

Status WebSocket::send_text(std::string_view text) { return send_frame(state_, kText, text); }

Status WebSocket::send_binary(std::string_view bytes) { return send_frame(state_, kBinary, bytes); }

Status WebSocket::send_close(std::uint16_t code, std::string_view reason) {
  return send_frame(state_, kClose, close_payload(code, reason));
}

bool WebSocket::close_sent() const {
  std::lock_guard lk(state_->m);
  return state_->close_sent;
}

bool WebSocket::send_failed() const { return sending_failure(*state_).has_value(); }

async::Task<void> WebSocket::close_send_side() {
  StatePtr st = state_;
  if (!close_sent()) {
    const std::string payload = st->failure_status ? close_payload(*st->failure_status, "") : std::string();
    (void)send_frame(st, kClose, payload);
  }
  for (;;) {
    const auto seen = st->flushed.generation();
    bool done;
    {
      std::lock_guard lk(st->m);
      done = !st->flushing;
    }
    if (done) co_return;
    co_await st->flushed.async_wait(seen, asio::use_awaitable);
  }
}

void WebSocket::drop() { state_->drop_connection(); }

}  // namespace halvora::net
