// The HTTP/1.1 client over Beast: request checks, connection pool, time-outs and size caps.
#include "core/net/http_client.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <atomic>
#include <map>
#include <mutex>
#include <string_view>
#include <tuple>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "base/large_buffer.hpp"
#include "base/text.hpp"
#include "core/edge_link/base64.hpp"
#include "core/edge_link/endpoint.hpp"
#include "core/edge_link/fingerprint.hpp"
#include "core/edge_link/url.hpp"
#include "core/net/detail/socket_io.hpp"
#include "core/net/detail/stream.hpp"
#include "core/net/harness_seams.hpp"

namespace halvora::net {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using detail::SslStream;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kMaxResponseHeaderBytes = 64 * 1024;
// Interim answers (100 Continue, 103 Early Hints) a server may send before the final one.
constexpr unsigned kMaxInterimAnswers = 16;
// A request body up to this size goes out in the same write as the head.
constexpr std::size_t kJoinedBodyBytes = 64 * 1024;

bool is_tchar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+': case '-': case '.':
    case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (!is_tchar(c)) return false;
  return true;
}

bool is_field_value(std::string_view s) {
  for (unsigned char c : s)
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  return true;
}

// A connection serves one request at a time, and that request's task drives its reads and writes
// directly (no hop to another executor per request). The deadline timer's handler runs on the
// connection's own strand; the watch state it shares with the request is guarded by `watch_mutex`.
struct Connection : std::enable_shared_from_this<Connection> {
  asio::any_io_executor strand;
  std::unique_ptr<beast::tcp_stream> plain;
  std::unique_ptr<SslStream> tls;
  std::unique_ptr<detail::HandshakeNotes> notes;
  beast::flat_buffer buffer;
  Clock::time_point idle_since;

  // The request deadline is watched by one lazily re-armed timer wait: starting and ending a request
  // costs no timer operation unless the wait has run out, so kept-alive requests stay cheap.
  std::mutex watch_mutex;
  std::unique_ptr<asio::steady_timer> timer;
  Clock::time_point deadline = Clock::time_point::max();
  bool waiting = false;
  bool timed_out = false;

  // Set once the TLS handshake is done: from then on it reads and writes the socket itself, and
  // `tls` only owns it and the socket.
  SSL* ssl = nullptr;
  // A failure met by a read that had already brought bytes: handed to the next read.
  boost::system::error_code read_error;

  beast::tcp_stream& tcp() { return tls ? beast::get_lowest_layer(*tls) : *plain; }

  detail::IoStep read_some(void* into, std::size_t size) {
    if (ssl) return detail::tls_read(ssl, into, size);
    return detail::plain_read(tcp().socket().native_handle(), into, size);
  }
  detail::IoStep write_some(const void* from, std::size_t size) {
    if (ssl) return detail::tls_write(ssl, from, size);
    return detail::plain_write(tcp().socket().native_handle(), from, size);
  }
  asio::awaitable<boost::system::error_code> wait(asio::socket_base::wait_type what) {
    boost::system::error_code ec;
    co_await tcp().socket().async_wait(what, asio::redirect_error(asio::use_awaitable, ec));
    co_return ec;
  }

  void watch(Clock::time_point until) {
    std::lock_guard lock(watch_mutex);
    deadline = until;
    timed_out = false;
    if (!timer) timer = std::make_unique<asio::steady_timer>(strand);
    if (!waiting) arm_locked(until);
  }
  void unwatch() {
    std::lock_guard lock(watch_mutex);
    deadline = Clock::time_point::max();
  }
  bool ran_out() {
    std::lock_guard lock(watch_mutex);
    return timed_out;
  }

  void arm_locked(Clock::time_point at) {
    waiting = true;
    timer->expires_at(at);
    timer->async_wait([weak = weak_from_this()](boost::system::error_code ec) {
      if (ec == asio::error::operation_aborted) return;  // the connection is being destroyed
      auto self = weak.lock();
      if (!self) return;
      std::lock_guard lock(self->watch_mutex);
      self->waiting = false;
      if (self->deadline == Clock::time_point::max()) return;  // idle: stop watching
      if (Clock::now() < self->deadline) {
        self->arm_locked(self->deadline);
        return;
      }
      self->timed_out = true;
      // Safe beside the request's own operations on another thread: cancelling hands the socket's
      // pending operations back with operation_aborted, and the shutdown fails one that the request
      // starts after this point. The connection is not used again.
      boost::system::error_code ignored;
      self->tcp().socket().cancel(ignored);
      self->tcp().socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    });
  }

  // A pooled connection the server has closed (or sent stray bytes on) must not carry a request.
  // Looking at the socket costs a system call; it is asked for only where a request that meets a
  // closed connection may not be repeated (see send_impl), the others are retried on a new one.
  bool still_usable(bool probe) {
    if (buffer.size() != 0 || read_error) return false;
    auto& socket = tcp().socket();
    if (!socket.is_open()) return false;
    if (!probe) return true;
    char byte;
    const auto n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
};

struct Target {
  bool tls = false;
  std::string host;       // for resolving and TLS: no brackets
  std::uint16_t port = 0;
  std::string host_header;
  std::string path_and_query;
};

// The fingerprint of the certificate the server presented on `ssl`, which a session its answer names
// is tied to; empty over plain http.
std::string presented_certificate(SSL* ssl) {
  X509* leaf = ssl ? SSL_get0_peer_certificate(ssl) : nullptr;
  if (!leaf) return {};
  const int len = i2d_X509(leaf, nullptr);
  if (len <= 0) return {};
  std::vector<unsigned char> der(static_cast<std::size_t>(len));
  unsigned char* out = der.data();
  if (i2d_X509(leaf, &out) != len) return {};
  return core::edge_link::fingerprint_of_der(der);
}

// The session guard's word on a request, before anything connects.
Result<Admission, HttpError> admit_request(const HttpRequest& request, const core::edge_link::Url& url) {
  auto admitted = admit(Outgoing(url, request.method, request.headers, {}, request.sender));
  if (admitted) return std::move(admitted).value();
  auto& stop = admitted.error();
  const auto kind = stop.kind == GuardStop::Kind::NotAllowed ? HttpErrorKind::NotAllowed : HttpErrorKind::SessionElsewhere;
  return fail(HttpError{kind, std::move(stop.message)});
}

// The server a client's Unix-domain socket stands for (see UnixSocketRoute).
struct SocketRoute {
  std::string path;
  std::string host;  // as the URL parser writes it (IPv6 in brackets)
  std::uint16_t port = 0;
  std::string origin;
};

Result<SocketRoute> make_socket_route(const UnixSocketRoute& route) {
  auto server = core::edge_link::Url::parse(route.server);
  if (!server || server->scheme() != "http" || !server->host() || server->host()->empty())
    return fail("the server of the local socket is not an http URL: " + route.server);
  if (route.path.empty()) return fail("the local socket has no path");
  return SocketRoute{route.path, *server->host(), *server->port_or_default(), server->origin()};
}

// Fills `t` (the request's own target, so that its strings are written in place). With `route`, only
// plain http to the route's server passes, before the guard sees the request.
Result<void, HttpError> make_target(const HttpRequest& request, Target& t, Admission& admission,
                                    const SocketRoute* route) {
  std::optional<core::edge_link::Url> parsed;  // when the caller did not parse the URL itself
  if (!request.parsed_url) {
    if (auto ok = core::edge_link::Url::parse_into(request.url, parsed); !ok)
      return fail(HttpError{HttpErrorKind::InvalidRequest, "invalid URL: " + ok.error()});
  }
  const core::edge_link::Url* url = request.parsed_url ? &*request.parsed_url : &*parsed;
  const std::string_view scheme = url->scheme();
  if (scheme != "http" && scheme != "https")
    return fail(HttpError{HttpErrorKind::InvalidRequest, "URL scheme is not http or https"});
  if (route && (scheme != "http" || url->host() != route->host || url->port_or_default() != route->port))
    return fail(HttpError{HttpErrorKind::InvalidRequest,
                          "this client's local socket reaches only " + route->origin + ": nothing was sent"});
  auto admitted = admit_request(request, *url);
  if (!admitted) return fail(std::move(admitted).error());
  admission = std::move(admitted).value();
  auto host = url->host();
  if (!host || host->empty()) return fail(HttpError{HttpErrorKind::InvalidRequest, "URL has no host"});
  t.tls = scheme == "https";
  t.port = *url->port_or_default();
  t.host_header = url->host_and_port();
  t.host = std::move(*host);
  if (t.host.size() >= 2 && t.host.front() == '[') t.host = t.host.substr(1, t.host.size() - 2);
  t.path_and_query = url->pathname();
  if (t.path_and_query.empty()) t.path_and_query = "/";
  if (const auto& query = url->query()) t.path_and_query.append("?").append(*query);
  return {};
}

// The request line and header fields; the body, if any, goes into the message in `prepare`.
Result<http::request_header<>, HttpError> make_beast_header(const HttpRequest& request, const Target& target) {
  if (!is_token(request.method)) return fail(HttpError{HttpErrorKind::InvalidRequest, "invalid HTTP method"});
  http::request_header<> req;
  req.version(11);
  req.method_string(request.method);
  req.target(target.path_and_query);
  req.set(http::field::host, target.host_header);
  for (const auto& [name, value] : request.headers) {
    if (!is_token(name)) return fail(HttpError{HttpErrorKind::InvalidRequest, "invalid HTTP header name"});
    if (!is_field_value(value)) return fail(HttpError{HttpErrorKind::InvalidRequest, "invalid HTTP header value"});
    // The client owns message framing and the host: callers cannot smuggle their own.
    const auto lowered = ascii_lower(name);
    if (lowered == "host" || lowered == "content-length" || lowered == "transfer-encoding") continue;
    req.insert(name, value);
  }
  return req;
}

// The answer's body as it is read: kept as it comes, or turned into base64 on the way in. A length
// announced by the server sizes the buffer once.
struct ResponseBody {
  struct value_type {
    std::string text;
    bool base64 = false;
  };

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& body) : body_(body), encoder_(body.text) {}

    void init(const boost::optional<std::uint64_t>& length, beast::error_code& ec) {
      ec = {};
      if (!length) return;
      if (*length > body_.text.max_size() / 2) {
        ec = http::error::buffer_overflow;
        return;
      }
      const auto n = static_cast<std::size_t>(*length);
      reserve_large(body_.text, body_.base64 ? core::edge_link::base64_encoded_size(n) : n);
    }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
      ec = {};
      std::size_t n = 0;
      for (auto b : beast::buffers_range_ref(buffers)) {
        const std::string_view piece(static_cast<const char*>(b.data()), b.size());
        if (body_.base64) {
          encoder_.put(piece);
        } else {
          body_.text.append(piece);
        }
        n += piece.size();
      }
      return n;
    }

    void finish(beast::error_code& ec) {
      ec = {};
      if (body_.base64) encoder_.finish();
    }

   private:
    value_type& body_;
    core::edge_link::Base64Encoder encoder_;
  };
};

using ResponseParser = http::response_parser<ResponseBody>;

bool is_closed_connection_error(const boost::system::error_code& ec) {
  // A TLS peer that drops a kept-alive connection often skips close_notify: "stream truncated".
  return ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == asio::error::broken_pipe || ec == http::error::partial_message || ec == asio::ssl::error::stream_truncated;
}

// Connections are pooled per client and origin: a lookup compares the parts where they are, without
// building a key.
struct PoolKey {
  std::uint64_t client = 0;
  bool tls = false;
  std::string host;
  std::uint16_t port = 0;
};
struct PoolKeyView {
  std::uint64_t client = 0;
  bool tls = false;
  std::string_view host;
  std::uint16_t port = 0;
};
struct PoolKeyLess {
  using is_transparent = void;
  template <class A, class B>
  bool operator()(const A& a, const B& b) const {
    return std::tuple(a.client, a.tls, a.port, std::string_view(a.host)) <
           std::tuple(b.client, b.tls, b.port, std::string_view(b.host));
  }
};

// Idle connections live in a service of the io_context their sockets belong to, so that they are
// closed when that context shuts down and never outlive it (a process-wide client may outlive a
// runtime, as at exit).

class IdlePool : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;
  explicit IdlePool(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

  std::shared_ptr<Connection> take(const PoolKeyView& key, Clock::duration idle_timeout, bool probe) {
    const auto now = Clock::now();
    std::lock_guard lock(mutex_);
    prune_now_and_then(now, idle_timeout);
    auto it = pools_.find(key);
    if (it == pools_.end()) return nullptr;
    auto& list = it->second;
    while (!list.empty()) {
      auto conn = std::move(list.back());
      list.pop_back();
      if (now - conn->idle_since < idle_timeout && conn->still_usable(probe)) return conn;
    }
    return nullptr;
  }

  void give(const PoolKeyView& key, std::shared_ptr<Connection> conn, std::size_t max_idle,
            Clock::duration idle_timeout) {
    const auto now = Clock::now();
    conn->idle_since = now;
    std::lock_guard lock(mutex_);
    prune_now_and_then(now, idle_timeout);
    auto it = pools_.find(key);
    if (it == pools_.end())
      it = pools_.emplace(PoolKey{key.client, key.tls, std::string(key.host), key.port},
                          std::vector<std::shared_ptr<Connection>>{}).first;
    auto& list = it->second;
    if (list.size() >= max_idle) list.erase(list.begin());
    list.push_back(std::move(conn));
  }

 private:
  void shutdown() override {
    std::lock_guard lock(mutex_);
    pools_.clear();
  }
  // Drops connections idle for longer than the time-out (also those of clients that are gone), and
  // the entries left empty. Not on every request: a request takes its origin's connection and gives
  // it back a moment later, and pruning in between would drop and rebuild that origin's entry each
  // time. `take` checks the time-out of the connection it hands out itself.
  void prune_now_and_then(Clock::time_point now, Clock::duration idle_timeout) {
    if (now - last_prune_ < std::min<Clock::duration>(idle_timeout, std::chrono::seconds(1))) return;
    last_prune_ = now;
    for (auto it = pools_.begin(); it != pools_.end();) {
      auto& list = it->second;
      std::erase_if(list, [&](const std::shared_ptr<Connection>& c) { return now - c->idle_since >= idle_timeout; });
      it = list.empty() ? pools_.erase(it) : std::next(it);
    }
  }

  std::mutex mutex_;
  Clock::time_point last_prune_{};
  std::map<PoolKey, std::vector<std::shared_ptr<Connection>>, PoolKeyLess> pools_;
};
asio::execution_context::id IdlePool::id;

// The strand a new connection's sockets and timer live on. On an io_context it is a strand of the
// context itself, whatever strand the request's task runs on: such a strand fits inside an
// any_io_executor, so the work guards that every socket operation takes of it cost no allocation,
// where a strand over another (type-erased) executor is copied to the heap for each of them.
asio::io_context* io_context_of(const asio::any_io_executor& ex) {
  if (auto* io = ex.target<asio::io_context::executor_type>()) return &io->context();
  if (auto* strand = ex.target<asio::strand<asio::io_context::executor_type>>())
    return &strand->get_inner_executor().context();
  if (auto* strand = ex.target<asio::strand<asio::any_io_executor>>()) return io_context_of(strand->get_inner_executor());
  return nullptr;
}

asio::any_io_executor connection_strand(const asio::any_io_executor& ex) {
  if (auto* io = io_context_of(ex)) return asio::make_strand(*io);
  return asio::make_strand(ex);
}

std::atomic<std::uint64_t> g_next_client_id{1};

std::mutex g_connect_to_mutex;
std::vector<ConnectTo> g_connect_to;

// Where a connection to host:port really goes (the command harness can redirect it).
std::pair<std::string, std::uint16_t> connect_address(const std::string& host, std::uint16_t port) {
  std::lock_guard lk(g_connect_to_mutex);
  for (const auto& rule : g_connect_to)
    if ((rule.host.empty() || rule.host == host) && (rule.port == 0 || rule.port == port))
      return {rule.address.empty() ? host : rule.address, rule.to_port == 0 ? port : rule.to_port};
  return {host, port};
}

}  // namespace

struct HttpClient::Impl {
  HttpClientOptions options;
  // Made on the first https connection: loading the system's authorities costs more than a whole
  // plain request, and many clients only ever speak plain HTTP to this computer.
  std::mutex tls_mutex;
  std::shared_ptr<detail::TlsContext> tls;
  std::optional<SocketRoute> route;  // from options.unix_socket
  const std::uint64_t id = g_next_client_id++;
  std::atomic<std::size_t> handshakes{0};

  Result<std::shared_ptr<detail::TlsContext>> tls_context() {
    std::lock_guard lock(tls_mutex);
    if (!tls) {
      auto made = detail::TlsContext::create(options.leaf_check);
      if (!made) return fail(std::move(made).error());
      tls = std::move(made).value();
    }
    return tls;
  }

  static IdlePool& pool_of(const asio::any_io_executor& ex) {
    return asio::use_service<IdlePool>(asio::query(ex, asio::execution::context));
  }

  asio::awaitable<Result<std::shared_ptr<Connection>, HttpError>> open(const Target& target,
                                                                       Clock::time_point total_deadline) {
    auto ex = co_await asio::this_coro::executor;
    const auto deadline = std::min(total_deadline, Clock::now() + options.connect_timeout);
    if (route) co_return open_unix(ex, target);
    const auto [address, port] = connect_address(target.host, target.port);
    auto resolved = co_await detail::resolve_until(address, std::to_string(port), deadline);
    if (!resolved) co_return fail(HttpError{HttpErrorKind::Timeout, "connection timed out"});
    if (resolved->first)
      co_return fail(HttpError{HttpErrorKind::Connect, resolve_error_text(target.host, resolved->first)});
    auto conn = std::make_shared<Connection>();
    conn->strand = ex;
    conn->plain = std::make_unique<beast::tcp_stream>(ex);
    conn->plain->expires_at(deadline);
    boost::system::error_code ec;
    co_await conn->plain->async_connect(resolved->second, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == beast::error::timeout) co_return fail(HttpError{HttpErrorKind::Timeout, "connection timed out"});
    if (ec) co_return fail(HttpError{HttpErrorKind::Connect, "error connecting to the server: " + ec.message()});
    boost::system::error_code ignored;
    conn->plain->socket().set_option(asio::ip::tcp::no_delay(true), ignored);  // requests are written whole
    if (!target.tls) {
      conn->plain->expires_never();  // from here on the request deadline watch takes over
      co_return conn;
    }

    auto context = tls_context();
    if (!context) co_return fail(HttpError{HttpErrorKind::Tls, std::move(context).error()});
    const auto& tls = *context;
    conn->notes = std::make_unique<detail::HandshakeNotes>();
    conn->tls = std::make_unique<SslStream>(std::move(*conn->plain), tls->native());
    conn->plain.reset();
    if (!detail::prepare_ssl(conn->tls->native_handle(), target.host, tls->custom_check(), conn->notes.get()))
      co_return fail(HttpError{HttpErrorKind::InvalidRequest, "the host is not a valid TLS server name"});
    ++handshakes;
    co_await conn->tls->async_handshake(asio::ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == beast::error::timeout) co_return fail(HttpError{HttpErrorKind::Timeout, "connection timed out"});
    if (ec) {
      HttpError failed{HttpErrorKind::Tls, "TLS handshake failed: " + detail::handshake_error_text(
                                                 conn->tls->native_handle(), *conn->notes, ec)};
      failed.certificate = detail::handshake_refusal(conn->tls->native_handle(), *conn->notes);
      co_return fail(std::move(failed));
    }
    conn->tcp().expires_never();
    if (auto moved = detail::read_socket_directly(conn->tls->native_handle(), conn->tcp().socket().native_handle());
        !moved)
      co_return fail(HttpError{HttpErrorKind::Tls, "TLS handshake failed: " + moved.error()});
    conn->ssl = conn->tls->native_handle();
    co_return conn;
  }

  // A connection to the client's Unix-domain socket. Its descriptor is carried in the TCP stream
  // type: reads, writes, shutdown and cancel are the same calls on it, and the one TCP option set on
  // new connections (no delay) is then refused and ignored. The connect does not wait: a listener
  // whose queue is full refuses it at once.
  Result<std::shared_ptr<Connection>, HttpError> open_unix(const asio::any_io_executor& ex, const Target& target) {
    if (target.tls)
      return fail(HttpError{HttpErrorKind::InvalidRequest, "https is not spoken over a local socket"});
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (route->path.size() >= sizeof addr.sun_path)
      return fail(HttpError{HttpErrorKind::Connect, "the local socket path is too long"});
    std::memcpy(addr.sun_path, route->path.data(), route->path.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
      return fail(HttpError{HttpErrorKind::Connect, "error connecting to the server: " + std::system_category().message(errno)});
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      const int e = errno;
      ::close(fd);
      return fail(HttpError{HttpErrorKind::Connect, "error connecting to the server: " + std::system_category().message(e)});
    }
    auto conn = std::make_shared<Connection>();
    conn->strand = ex;
    conn->plain = std::make_unique<beast::tcp_stream>(ex);
    boost::system::error_code ec;
    conn->plain->socket().assign(asio::ip::tcp::v4(), fd, ec);
    if (ec) {
      ::close(fd);
      return fail(HttpError{HttpErrorKind::Connect, "error connecting to the server: " + ec.message()});
    }
    return conn;
  }

  // The answer to one request: interim 1xx heads (RFC 9110, 15.2) are read and dropped, so the
  // parser ends up holding the final answer that follows them. A 101 is final: nothing here asks for
  // an upgrade, and the caller refuses it.
  struct AnswerReader {
    std::uint64_t body_limit = 0;
    bool head_request = false;
    bool base64 = false;  // see HttpRequest::response_body_base64
    std::optional<ResponseParser> parser;
    unsigned interim = 0;
    bool too_many_interim = false;

    ResponseParser& fresh() {
      parser.emplace();
      parser->get().body().base64 = base64;
      parser->header_limit(kMaxResponseHeaderBytes);
      parser->body_limit(body_limit);
      if (head_request) parser->skip(true);
      return *parser;
    }
    bool got_some() const { return interim > 0 || parser->got_some(); }
  };

  // One request's state across its waits. It lives on the heap so that the request's coroutine frame
  // stays under a kilobyte: small enough for the executor's frame recycling and the allocator's
  // per-thread cache, where a frame holding all of this took the allocator's slow path each time.
  struct Exchange {
    Target target;
    std::string request;  // the head as it goes on the wire, and the body when it is small
    std::string body;     // a larger body, sent after the head
    bool keep_alive = false;
    bool idempotent = false;
    AnswerReader reader;  // its body limit is the request's max_response_body
    Admission admission;  // what the answer binds, for the page's sign-in and check of a token
  };

  // One message into `parser`, as Beast's http::async_read reads it (the same errors for the same
  // events), from the connection's buffer and then the socket.
  static asio::awaitable<boost::system::error_code> read_message(Connection& conn, ResponseParser& parser) {
    constexpr std::size_t kReadSize = 64 * 1024;
    parser.eager(true);
    auto& b = conn.buffer;
    for (;;) {
      boost::system::error_code ec;
      if (b.size() > 0) {
        const auto used = parser.put(b.data(), ec);
        b.consume(used);
        if (ec == http::error::need_more) {
          ec = {};
        } else if (ec) {
          co_return ec;
        } else if (parser.is_done()) {
          co_return ec;
        } else if (used > 0) {
          continue;
        }
      }
      // Once the answer's head is read, reads of this size carry the body from the kernel to the body
      // reader with one system call for several TLS records.
      ec = co_await detail::fill(conn, b, kReadSize);
      if (ec == asio::error::eof) {
        if (!parser.got_some()) co_return http::error::end_of_stream;
        ec = {};
        parser.put_eof(ec);
        co_return ec;
      }
      if (ec) co_return ec;
    }
  }

  static asio::awaitable<boost::system::error_code> exchange(Connection& conn, Clock::time_point deadline,
                                                             Exchange& x, bool& wrote) {
    auto& reader = x.reader;
    conn.watch(deadline);
    reader.fresh();
    boost::system::error_code ec = co_await detail::write_all(conn, x.request);
    if (!ec && !x.body.empty()) ec = co_await detail::write_all(conn, x.body);
    if (!ec) wrote = true;
    while (!ec) {
      ec = co_await read_message(conn, *reader.parser);
      if (ec) break;
      const unsigned status = reader.parser->get().result_int();
      if (status < 100 || status > 199 || status == 101) break;
      if (++reader.interim > kMaxInterimAnswers) {
        reader.too_many_interim = true;
        ec = http::error::bad_status;
        break;
      }
      reader.fresh();
    }
    conn.unwatch();
    if (ec && conn.ran_out()) ec = beast::error::timeout;
    co_return ec;
  }

  // Checks the request and builds what goes on the wire; nothing is sent yet.
  static Result<std::unique_ptr<Exchange>, HttpError> prepare(const Impl& self, HttpRequest& request) {
    auto x = std::make_unique<Exchange>();
    if (auto target = make_target(request, x->target, x->admission, self.route ? &*self.route : nullptr); !target)
      return fail(std::move(target).error());
    auto head = make_beast_header(request, x->target);
    if (!head) return fail(std::move(head).error());
    if (request.body) head->set(http::field::content_length, std::to_string(request.body->size()));
    const http::request<http::empty_body> message(std::move(head).value());
    x->keep_alive = message.keep_alive();
    x->request = detail::request_text(message);
    if (request.body) {
      // The request's body is taken over: it is sent from here, also when the request is retried.
      // A small one goes out with the head, in one write.
      if (request.body->size() <= kJoinedBodyBytes)
        x->request += *request.body;
      else
        x->body = std::move(*request.body);
      request.body.reset();
    }
    const std::string_view method = request.method;
    const bool is_head = method == "HEAD";
    x->idempotent = method == "GET" || is_head || method == "OPTIONS" || method == "TRACE" || method == "PUT" ||
                    method == "DELETE";
    x->reader.body_limit = static_cast<std::uint64_t>(request.max_response_body);
    x->reader.head_request = is_head;
    x->reader.base64 = request.response_body_base64;
    return x;
  }

  static asio::awaitable<Result<HttpResponse, HttpError>> failed(HttpError error) { co_return fail(std::move(error)); }

  // The request's task: a refused request answers its error when awaited, as a sent one its answer.
  static asio::awaitable<Result<HttpResponse, HttpError>> start(std::shared_ptr<Impl> self, HttpRequest& request,
                                                                bool pooled) {
    auto x = prepare(*self, request);
    if (!x) return failed(std::move(x).error());
    return send_impl(std::move(self), std::move(x).value(), pooled);
  }

  // A new connection, opened on a strand of its own (see connection_strand).
  static asio::awaitable<Result<std::shared_ptr<Connection>, HttpError>> open_connection(
      std::shared_ptr<Impl> self, const Target& target, Clock::time_point deadline) {
    auto run_open = [](std::shared_ptr<Impl> impl, Target t, Clock::time_point until)
        -> asio::awaitable<std::optional<Result<std::shared_ptr<Connection>, HttpError>>> {
      co_return co_await impl->open(t, until);
    };
    auto strand = connection_strand(co_await asio::this_coro::executor);
    co_return std::move(*co_await asio::co_spawn(strand, run_open(std::move(self), target, deadline),
                                                 asio::use_awaitable));
  }

  // What an exchange came to: an answer or an error, or nothing when it is to be tried again on a
  // new connection; `reusable` when the connection may carry another request.
  struct Outcome {
    std::optional<Result<HttpResponse, HttpError>> result;
    bool reusable = false;
  };

  static Outcome conclude(Exchange& x, const boost::system::error_code& ec, bool reused, bool wrote) {
    auto& reader = x.reader;
    auto& parser = *reader.parser;
    if (reader.too_many_interim)
      return {fail(HttpError{HttpErrorKind::Transfer, "the server sent more than " + std::to_string(kMaxInterimAnswers) +
                                                          " interim answers before its response"})};
    if (ec) {
      // A kept-alive connection the server closed meanwhile: try once more on a new one; once the
      // request went out, only when repeating it cannot do harm (RFC 9110, 9.2.2).
      if (reused && !reader.got_some() && (!wrote || (x.idempotent && is_closed_connection_error(ec)))) return {};
      if (ec == beast::error::timeout && !parser.is_header_done())
        return {fail(HttpError{HttpErrorKind::Timeout, "request timed out"})};
      if (ec == http::error::body_limit)
        return {fail(HttpError{HttpErrorKind::BodyTooLarge,
                               "response body is larger than " + std::to_string(reader.body_limit) + " bytes",
                               parser.is_header_done() ? parser.get().result_int() : 0u})};
      if (parser.is_header_done())
        return {fail(HttpError{HttpErrorKind::BodyRead,
                               "error reading the response body: " +
                                   (ec == beast::error::timeout ? std::string("request timed out") : ec.message()),
                               parser.get().result_int()})};
      return {fail(HttpError{HttpErrorKind::Transfer,
                             std::string(wrote ? "error reading the response: " : "error sending the request: ") +
                                 ec.message()})};
    }
    if (parser.get().result_int() == 101)
      return {fail(HttpError{HttpErrorKind::Transfer,
                             "the server switched protocols (101) although the request asked for no upgrade"})};
    auto message = parser.release();
    HttpResponse response;
    response.status = message.result_int();
    response.reason = std::string(message.reason());
    response.headers.reserve(static_cast<std::size_t>(std::distance(message.begin(), message.end())));
    for (const auto& field : message) response.headers.emplace_back(field.name_string(), field.value());
    response.body = std::move(message.body().text);
    return {std::move(response), message.keep_alive() && x.keep_alive};
  }

  // Holds its client for as long as the request runs.
  static asio::awaitable<Result<HttpResponse, HttpError>> send_impl(std::shared_ptr<Impl> self,
                                                                     std::unique_ptr<Exchange> x, bool pooled) {
    const auto total_deadline = Clock::now() + self->options.total_timeout;
    const PoolKeyView pool_key{self->id, x->target.tls, x->target.host, x->target.port};
    IdlePool* pool = nullptr;  // of the context this task runs on, looked up once
    if (pooled) {
      const auto ex = co_await asio::this_coro::executor;
      pool = &pool_of(ex);
    }
    for (int attempt = 0; attempt < 2; ++attempt) {
      std::shared_ptr<Connection> conn;
      if (pool) conn = pool->take(pool_key, self->options.pool_idle_timeout, !x->idempotent || attempt > 0);
      const bool reused = conn != nullptr;
      if (!conn) {
        auto opened = co_await open_connection(self, x->target, total_deadline);
        if (!opened) co_return fail(std::move(opened).error());
        conn = std::move(opened).value();
      }
      x->reader.parser.reset();
      x->reader.interim = 0;
      x->reader.too_many_interim = false;
      bool wrote = false;
      const auto ec = co_await exchange(*conn, total_deadline, *x, wrote);
      auto outcome = conclude(*x, ec, reused, wrote);
      if (!outcome.result) continue;
      const std::string certificate = x->admission.watches_answer() ? presented_certificate(conn->ssl) : std::string();
      if (pool && outcome.reusable)
        pool->give(pool_key, std::move(conn), self->options.pool_max_idle_per_host, self->options.pool_idle_timeout);
      auto& result = *outcome.result;
      if (result && x->admission.watches_answer()) {
        if (auto refused = x->admission.on_answer(result->status, result->body, x->reader.base64, certificate))
          co_return fail(HttpError{HttpErrorKind::SessionRefused, std::move(*refused)});
      }
      co_return std::move(result);
    }
    co_return fail(HttpError{HttpErrorKind::Transfer, "the server closed the connection"});
  }
};

HttpClient::HttpClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpClient::~HttpClient() = default;

Result<std::shared_ptr<HttpClient>> HttpClient::create(HttpClientOptions options) {
  auto impl = std::make_shared<Impl>();
  if (options.unix_socket) {
    auto route = make_socket_route(*options.unix_socket);
    if (!route) return fail(std::move(route).error());
    impl->route = std::move(route).value();
  }
  impl->options = std::move(options);
  return std::shared_ptr<HttpClient>(new HttpClient(std::move(impl)));
}

async::Task<Result<HttpResponse, HttpError>> HttpClient::send(HttpRequest&& request) {
  return Impl::start(impl_, request, true);
}

Result<HttpResponse, HttpError> HttpClient::send_blocking(HttpRequest request) {
  asio::io_context io;
  std::optional<Result<HttpResponse, HttpError>> out;
  auto run = [](std::shared_ptr<Impl> impl, HttpRequest r) -> asio::awaitable<std::optional<Result<HttpResponse, HttpError>>> {
    auto task = Impl::start(std::move(impl), r, false);
    co_return co_await std::move(task);
  };
  asio::co_spawn(io, run(impl_, std::move(request)),
                 [&out](std::exception_ptr e, std::optional<Result<HttpResponse, HttpError>> r) {
                   if (e) {
                     try {
                       std::rethrow_exception(e);
                     } catch (const std::exception& ex) {
                       out.emplace(fail(HttpError{HttpErrorKind::Transfer, ex.what()}));
                     }
                   } else {
                     out = std::move(r);
                   }
                 });
  io.run();
  if (!out) return fail(HttpError{HttpErrorKind::Transfer, "the request did not finish"});
  return std::move(*out);
}

namespace detail {

struct HttpClientAccess {
  static std::size_t tls_handshakes(const HttpClient& client) { return client.impl_->handshakes.load(); }
};

}  // namespace detail

std::size_t tls_handshakes(const HttpClient& client) { return detail::HttpClientAccess::tls_handshakes(client); }

Result<HttpResponse, HttpError> http_request_blocking(HttpRequest request, std::chrono::milliseconds timeout) {
  HttpClientOptions options;
  options.total_timeout = timeout;
  options.connect_timeout = std::min(timeout, kDefaultConnectTimeout);
  auto client = HttpClient::create(std::move(options));
  if (!client) return fail(HttpError{HttpErrorKind::Tls, client.error()});
  return (*client)->send_blocking(std::move(request));
}

std::string_view standard_reason_phrase(unsigned status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

void set_connect_to(std::vector<ConnectTo> rules) {
  std::lock_guard lk(g_connect_to_mutex);
  g_connect_to = std::move(rules);
}

namespace detail {

// The request as it goes on the wire: what Beast's serializer writes for the same header.
std::string request_text(const http::request_header<>& header) {
  std::size_t size = 16 + header.method_string().size() + header.target().size();
  for (const auto& field : header) size += field.name_string().size() + field.value().size() + 4;
  std::string out;
  out.reserve(size);
  out += header.method_string();
  out += ' ';
  out += header.target();
  out += " HTTP/1.1\r\n";
  for (const auto& field : header) {
    out += field.name_string();
    out += ": ";
    out += field.value();
    out += "\r\n";
  }
  out += "\r\n";
  return out;
}

}  // namespace detail

}  // namespace halvora::net
