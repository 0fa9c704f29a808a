// The streamed download: one connection per hop; once the TLS handshake is done the connection reads
// the socket itself in bursts of records, a Beast parser hands each piece of the body to the caller,
// and a deadline for the next byte cuts a stalled connection.
#include "core/net/http_download.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "core/edge_link/url.hpp"
#include "core/net/session_guard.hpp"
#include "core/net/detail/socket_io.hpp"
#include "core/net/detail/stream.hpp"

namespace halvora::net {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using detail::SslStream;
using Clock = std::chrono::steady_clock;

// Counted per parser, so each interim answer and the final one get this allowance anew.
constexpr std::uint32_t kMaxHeaderBytes = 64 * 1024;
constexpr std::size_t kChunkBytes = 256 * 1024;
// Bytes asked of the socket per read: a burst of TLS records in one system call.
constexpr std::size_t kReadBufferBytes = 64 * 1024;

DownloadError error(DownloadErrorKind kind, std::string message) { return DownloadError{kind, std::move(message)}; }

// Whole seconds, cut off rather than rounded: 1500 ms reads "1 s" and 900 ms reads "0 s".
std::string stall_text(std::chrono::milliseconds stall) {
  return "no data for " + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(stall).count()) + " s";
}

// Other 3xx codes, such as 304, count as final answers and go to the caller's head handler.
bool is_redirect(unsigned status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// What one hop produced. run() tests `head` first; when it is unset, the hop was a redirect and
// `location` holds the raw header text, not yet resolved.
struct Hop {
  std::optional<DownloadHead> head;  // the final answer's head (no redirect)
  std::string location;              // a redirect's target
};

// The connection of one hop after its handshake, and the deadline for its next byte: one timer,
// re-armed lazily while reads make progress. The timer's handler holds the state weakly, so a
// handler already queued when the hop ends finds nothing to touch.
struct HopConnection : std::enable_shared_from_this<HopConnection> {
  // The stream is held by reference, so it must outlive this object. The object itself must be
  // owned by a shared_ptr: arm() uses weak_from_this(), and without an owner the stall handler
  // would find nothing to act on.
  HopConnection(SslStream& s, std::chrono::milliseconds stall_for)
      : stream(s), ssl(s.native_handle()), timer(s.get_executor()), stall(stall_for) {}

  SslStream& stream;
  SSL* ssl;
  asio::steady_timer timer;
  std::chrono::milliseconds stall;
  // Moved forward by each wait() without touching the timer, which may therefore be set for an
  // earlier moment.
  Clock::time_point deadline;
  // True while a timer wait is pending, so that wait() does not start a second one.
  bool armed = false;
  // Not reset once set: every later wait() on this connection reports a time-out too.
  bool stalled = false;
  beast::flat_buffer buffer;
  boost::system::error_code read_error;  // met by a read that had already brought bytes

  asio::ip::tcp::socket& socket() { return beast::get_lowest_layer(stream).socket(); }

  // Waits until the socket can be read or written, at most until `stall` after the last progress.
  asio::awaitable<boost::system::error_code> wait(asio::socket_base::wait_type what) {
    // With a stall of 30 s, a wait at 0 s arms the timer for 30 s, and a wait at 20 s just moves
    // the deadline to 50 s. At 30 s the timer's handler sees the later deadline and re-arms for 50
    // s. Frequent reads thus cost no timer operations.
    deadline = Clock::now() + stall;
    if (!armed) arm(deadline);
    boost::system::error_code ec;
    co_await socket().async_wait(what, asio::redirect_error(asio::use_awaitable, ec));
    // The timer's cancel ends the socket wait with an abort error; this turns it into the time-out
    // that fetch() reports as Stall.
    if (stalled) ec = beast::error::timeout;
    co_return ec;
  }

  void arm(Clock::time_point at) {
    armed = true;
    timer.expires_at(at);
    timer.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
      auto self = weak.lock();
      if (!self) return;
      // Cleared before the returns below, so that the next wait() can arm the timer again.
      self->armed = false;
      if (ec) return;
      if (Clock::now() < self->deadline) return self->arm(self->deadline);
      self->stalled = true;
      boost::system::error_code ignored;
      // Wakes the coroutine suspended in wait(). The socket stays open; it goes when the hop's
      // objects are destroyed.
      self->socket().cancel(ignored);
    });
  }

  detail::IoStep read_some(void* into, std::size_t size) { return detail::tls_read(ssl, into, size); }
  detail::IoStep write_some(const void* from, std::size_t size) { return detail::tls_write(ssl, from, size); }

  // Feeds the buffer, then the socket, to `parser` until `enough` says so, as Beast's reads do: the
  // same errors for the same events. A body without a length ends with the connection, also when the
  // server skips TLS's close_notify.
  template <class Parser, class Enough>
  asio::awaitable<boost::system::error_code> parse(Parser& parser, Enough enough) {
    // Buffered bytes go first: the read that brought the head may also have brought the start of
    // the body, and waiting on the socket for bytes already here could stall.
    for (;;) {
      boost::system::error_code ec;
      if (buffer.size() > 0) {
        // The used bytes are dropped before the error is looked at, because the parser can consume
        // input and still return an error such as need_buffer. The rest stays for the next round
        // or the next call.
        const auto used = parser.put(buffer.data(), ec);
        buffer.consume(used);
        // Not a failure: the parser holds an incomplete element, and the unused bytes remain in
        // the buffer to be joined by the next read.
        if (ec == http::error::need_more) {
          ec = {};
        } else if (ec) {
          co_return ec;
        }
        if (enough()) co_return ec;
        // A parser that made progress may stop with input left, so it is asked again. With nothing
        // used, only more bytes can help, and the socket is read.
        if (used > 0 && buffer.size() > 0) continue;
      }
      ec = co_await detail::fill(*this, buffer, kReadBufferBytes);
      // A clean end is judged by the parser. A cut without close_notify is accepted only where the
      // connection's end marks the body's end; with a Content-Length or chunked body it falls
      // through and is returned as an error.
      if (ec == asio::error::eof || (ec == asio::ssl::error::stream_truncated && parser.is_header_done() &&
                                     parser.need_eof())) {
        // The connection closed before the parser saw any byte of an answer, which is distinct
        // from an answer broken off midway.
        if (!parser.got_some()) co_return http::error::end_of_stream;
        boost::system::error_code at_end;
        parser.put_eof(at_end);
        // After a clean end the parser's own complaint is returned, such as a partial message;
        // after a cut, the cut itself. No error means the message is complete and the parser is
        // done.
        co_return at_end ? (ec == asio::error::eof ? at_end : ec) : at_end;
      }
      if (ec) co_return ec;
    }
  }
};

// Follows one download through its redirects, one hop after another. The handlers and options are
// held by reference and must outlive the run; run() sets the TLS context that fetch() relies on.
class Downloader {
 public:
  // The duration passed here only shapes the message; the deadline itself comes from
  // options.stall_timeout.
  Downloader(const DownloadHeadHandler& on_head, const DownloadChunkHandler& on_chunk, const DownloadOptions& options,
             std::chrono::milliseconds stall_for_text)
      : on_head_(on_head), on_chunk_(on_chunk), options_(options), stall_text_(stall_text(stall_for_text)) {}

  // The count allows max_redirects redirects after the first request: with 2, three requests may
  // be made, and a redirect from the third fails. With 0, the first redirect fails.
  asio::awaitable<Result<DownloadHead, DownloadError>> run(const std::string* first_url) {
    std::string url = *first_url;
    auto tls = detail::TlsContext::create({});
    if (!tls) co_return fail(error(DownloadErrorKind::Connect, tls.error()));
    tls_ = *tls;
    for (unsigned hop = 0;; ++hop) {
      auto step = co_await fetch(url);
      if (!step) co_return fail(std::move(step).error());
      if (step->head) co_return std::move(*step->head);
      if (hop >= options_.max_redirects)
        co_return fail(error(DownloadErrorKind::Transfer,
                             "more than " + std::to_string(options_.max_redirects) + " redirects"));
      // Resolved against the URL of the hop that answered, not the first one, so relative targets
      // stay correct along a chain.
      auto next = resolve_location(url, step->location);
      if (!next) co_return fail(error(DownloadErrorKind::InvalidRequest, "the server redirected to an invalid URL"));
      url = std::move(*next);
    }
  }

 private:
  asio::awaitable<Result<Hop, DownloadError>> fetch(const std::string& url) {
    auto parsed = core::edge_link::Url::parse(url);
    if (!parsed) co_return fail(error(DownloadErrorKind::InvalidRequest, "invalid URL: " + parsed.error()));
    // Checked on each hop, so a redirect from https to plain http ends the download.
    if (parsed->scheme() != "https")
      co_return fail(error(DownloadErrorKind::InvalidRequest, "refused a URL that is not https: " + address_for_words(url)));
    // Each hop is asked anew: a redirect may lead to another server than the first.
    if (auto admitted = admit(Outgoing(*parsed, "GET", options_.headers, {}, options_.sender)); !admitted)
      co_return fail(error(DownloadErrorKind::SessionElsewhere, std::move(admitted).error().message));
    auto host_opt = parsed->host();
    if (!host_opt || host_opt->empty()) co_return fail(error(DownloadErrorKind::InvalidRequest, "URL has no host"));
    std::string host = *host_opt;
    // The brackets of an IPv6 literal belong to the URL alone: "[::1]" becomes "::1" for the
    // resolver and the TLS name. The Host header below is built from the parsed URL instead.
    if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
    const std::uint16_t port = *parsed->port_or_default();
    std::string target = parsed->pathname();
    if (target.empty()) target = "/";
    if (parsed->query()) target += "?" + *parsed->query();

    auto ex = co_await asio::this_coro::executor;
    // One deadline covers resolving, connecting and the handshake: if resolving takes 4 s of 10 s,
    // 6 s are left for the other two. Each hop starts a new one.
    const auto connect_deadline = Clock::now() + options_.connect_timeout;
    const auto connect_words = "connection timed out after " +
                               std::to_string(std::chrono::duration_cast<std::chrono::seconds>(options_.connect_timeout).count()) +
                               " s";
    auto resolved = co_await detail::resolve_until(host, std::to_string(port), connect_deadline);
    // An empty result means the deadline passed; a resolver failure arrives as the error code in
    // `first`.
    if (!resolved) co_return fail(error(DownloadErrorKind::Stall, connect_words));
    if (resolved->first)
      co_return fail(error(DownloadErrorKind::Connect, resolve_error_text(host, resolved->first)));
    beast::tcp_stream tcp(ex);
    tcp.expires_at(connect_deadline);
    boost::system::error_code ec;
    co_await tcp.async_connect(resolved->second, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == beast::error::timeout) co_return fail(error(DownloadErrorKind::Stall, connect_words));
    if (ec) co_return fail(error(DownloadErrorKind::Connect, "error connecting to the server: " + ec.message()));
    SslStream stream(std::move(tcp), tls_->native());
    // Passed by pointer and read again when the error text is built, so it has to live through the
    // handshake.
    detail::HandshakeNotes notes;
    if (!detail::prepare_ssl(stream.native_handle(), host, false, &notes))
      co_return fail(error(DownloadErrorKind::InvalidRequest, "the host is not a valid TLS server name"));
    co_await stream.async_handshake(asio::ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == beast::error::timeout) co_return fail(error(DownloadErrorKind::Stall, connect_words));
    if (ec)
      co_return fail(error(DownloadErrorKind::Connect,
                           "TLS handshake failed: " + detail::handshake_error_text(stream.native_handle(), notes, ec)));

    auto& lowest = beast::get_lowest_layer(stream);
    // Ends the connect deadline, which the stream carried through the handshake. From here
    // HopConnection's own timer limits the waiting.
    lowest.expires_never();
    if (auto moved = detail::read_socket_directly(stream.native_handle(), lowest.socket().native_handle()); !moved)
      co_return fail(error(DownloadErrorKind::Connect, "TLS handshake failed: " + moved.error()));
    // Declared after `stream`, so it is destroyed before the stream it refers to.
    auto conn = std::make_shared<HopConnection>(stream, options_.stall_timeout);

    http::request<http::empty_body> req{http::verb::get, target, 11};
    req.set(http::field::host, parsed->host_and_port());
    req.set(http::field::user_agent, "halvora-desktop");
    // Unlike set, insert keeps fields of the same name side by side, so a header the caller
    // repeats is sent each time.
    for (const auto& [name, value] : options_.headers) req.insert(name, value);
    ec = co_await detail::write_all(*conn, detail::request_text(req));
    if (ec == beast::error::timeout) co_return fail(error(DownloadErrorKind::Stall, stall_text_));
    if (ec) co_return fail(error(DownloadErrorKind::Transfer, "error sending the request: " + ec.message()));

    std::optional<http::response_parser<http::buffer_body>> fresh;
    // Interim 1xx answers are skipped.
    for (;;) {
      // A parser handles a single message, so each answer needs a new one. Bytes of the next
      // answer that came with an interim one wait in the connection's buffer, not in the parser.
      fresh.emplace();
      fresh->header_limit(kMaxHeaderBytes);
      // Beast's default limit on a response body would fail large downloads.
      fresh->body_limit(boost::none);
      auto& p = *fresh;
      ec = co_await conn->parse(p, [&p] { return p.is_header_done(); });
      if (ec == beast::error::timeout) co_return fail(error(DownloadErrorKind::Stall, stall_text_));
      if (ec) co_return fail(error(DownloadErrorKind::Transfer, "error reading the response: " + ec.message()));
      const unsigned s = p.get().result_int();
      // 101 is the last HTTP answer on a connection, so waiting for another after it would end in
      // a stall.
      if (s >= 200 || s == 101) break;
    }
    auto& parser = *fresh;
    const auto& msg = parser.get();
    const unsigned status = msg.result_int();
    // A redirect's body is not read and the caller's handlers are not called; the connection is
    // dropped when this function returns.
    if (is_redirect(status)) {
      auto it = msg.find(http::field::location);
      if (it == msg.end())
        co_return fail(error(DownloadErrorKind::Transfer, "the server redirected without a Location"));
      Hop hop;
      hop.location = std::string(it->value());
      co_return hop;
    }
    DownloadHead head;
    head.status = status;
    head.reason = std::string(msg.reason());
    head.url = url;
    if (auto n = parser.content_length()) head.content_length = *n;
    // Called for any status that is not a redirect, a 404 included, so judging the status is up to
    // the handler. An error from it ends the download before any body is handed over.
    if (auto ok = on_head_(head); !ok) co_return fail(error(DownloadErrorKind::Refused, ok.error()));

    // The body is gathered into large pieces before the caller sees it (one file write and one hash
    // update per piece, not per TLS record).
    std::unique_ptr<char[]> chunk(new char[kChunkBytes]);
    std::size_t filled = 0;
    auto hand_over = [&]() -> Status {
      // An empty body leads to no call of the chunk handler at all.
      if (filled == 0) return {};
      auto ok = on_chunk_(std::span<const char>(chunk.get(), filled));
      // The same memory is filled again afterwards, so the span is valid only during the handler's
      // call.
      filled = 0;
      return ok;
    };
    // Switched on only now that a buffer is about to be set. An eager parser would have gone on
    // from the head into the body with nowhere to put it.
    parser.eager(true);
    while (!parser.is_done()) {
      auto& body = parser.get().body();
      // The parser writes into the unfilled rest and shrinks body.size as it does. With 100 of 256
      // KiB filled it is offered 156; if 56 remain afterwards, `filled` becomes 200.
      body.data = chunk.get() + filled;
      body.size = kChunkBytes - filled;
      ec = co_await conn->parse(parser, [&parser, &body] { return parser.is_done() || body.size == 0; });
      // The window is full, which is the normal end of a piece and not a failure.
      if (ec == http::error::need_buffer) ec = {};
      filled = kChunkBytes - body.size;
      // Bytes that arrived before an error are handed over before the error is reported, so the
      // caller has received everything read. If the handler refuses that piece, its refusal is
      // returned instead of the read error.
      if (filled == kChunkBytes || ec || parser.is_done()) {
        if (auto ok = hand_over(); !ok) co_return fail(error(DownloadErrorKind::Refused, ok.error()));
      }
      if (ec == beast::error::timeout) co_return fail(error(DownloadErrorKind::Stall, stall_text_));
      if (ec) co_return fail(error(DownloadErrorKind::Transfer, "error reading the response body: " + ec.message()));
    }
    boost::system::error_code ignored;
    // The message is complete by now, so a failure to shut down changes nothing in the result.
    lowest.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    Hop hop;
    hop.head = std::move(head);
    co_return hop;
  }

  const DownloadHeadHandler& on_head_;
  const DownloadChunkHandler& on_chunk_;
  const DownloadOptions& options_;
  std::string stall_text_;
  std::shared_ptr<detail::TlsContext> tls_;
};

}  // namespace

// Turns a Location value into a full URL, or nothing when it is empty or either URL does not
// parse. The scheme is not judged here; fetch() refuses anything but https.
std::optional<std::string> resolve_location(const std::string& base, const std::string& location) {
  if (location.empty()) return std::nullopt;
  auto b = core::edge_link::Url::parse(base);
  if (!b) return std::nullopt;
  std::string out;
  if (location.find("://") != std::string::npos) {
    out = location;
  } else if (location.rfind("//", 0) == 0) {
    out = b->scheme() + ":" + location;
  } else if (location.front() == '/') {
    out = b->scheme() + "://" + b->host_and_port() + location;
  } else {
    std::string dir = b->pathname();
    // Keeps the path up to its last slash: "/a/b.bin" gives "/a/", so "c.bin" becomes "/a/c.bin".
    // Without a slash, rfind's npos plus 1 wraps to 0 and leaves an empty text, replaced by "/".
    dir = dir.substr(0, dir.rfind('/') + 1);
    if (dir.empty()) dir = "/";
    out = b->scheme() + "://" + b->host_and_port() + dir + location;
  }
  auto parsed = core::edge_link::Url::parse(out);
  if (!parsed) return std::nullopt;
  return parsed->href();
}

// Runs the whole download on the calling thread with an event loop of its own, so both handlers
// are called on that thread before this returns.
Result<DownloadHead, DownloadError> download_blocking(const std::string& url, const DownloadHeadHandler& on_head,
                                                      const DownloadChunkHandler& on_chunk,
                                                      const DownloadOptions& options) {
  asio::io_context io;
  std::optional<Result<DownloadHead, DownloadError>> out;
  Downloader d(on_head, on_chunk, options,
               options.stall_timeout_named.count() > 0 ? options.stall_timeout_named : options.stall_timeout);
  // Pointers only: g++ 12 copies class-type parameters of coroutine lambdas bytewise.
  auto run = [](Downloader* self, const std::string* u)
      -> asio::awaitable<std::optional<Result<DownloadHead, DownloadError>>> { co_return co_await self->run(u); };
  // The coroutine gets pointers to locals, which holds because io.run() below finishes before they
  // go. The optional lets co_spawn pass an empty value along with an exception.
  asio::co_spawn(asio::make_strand(io), run(&d, &url),
                 [&out](std::exception_ptr e, std::optional<Result<DownloadHead, DownloadError>> r) {
                   if (e) {
                     try {
                       // A std::exception thrown in the coroutine, also by a handler, becomes a
                       // Transfer error; any other type leaves through io.run().
                       std::rethrow_exception(e);
                     } catch (const std::exception& ex) {
                       out.emplace(fail(error(DownloadErrorKind::Transfer, ex.what())));
                     }
                   } else {
                     out = std::move(r);
                   }
                 });
  // Returns once no work is left. The hop's timer does not delay that, since destroying its
  // connection cancels the pending wait.
  io.run();
  if (!out) return fail(error(DownloadErrorKind::Transfer, "the download did not finish"));
  return std::move(*out);
}

}  // namespace halvora::net
