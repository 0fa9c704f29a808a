// The streamed download over Beast: one connection per hop, a body parser that hands each piece to
// the caller, and a per-read expiry that cuts a stalled connection.
#include "core/net/http_download.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "core/edge_link/url.hpp"
#include "core/net/detail/stream.hpp"

namespace halvora::net {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using detail::SslStream;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kMaxHeaderBytes = 64 * 1024;
constexpr std::size_t kChunkBytes = 256 * 1024;
constexpr std::size_t kReadBufferBytes = 64 * 1024;

DownloadError error(DownloadErrorKind kind, std::string message) { return DownloadError{kind, std::move(message)}; }

std::string stall_text(std::chrono::milliseconds stall) {
  return "no data for " + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(stall).count()) + " s";
}

bool is_redirect(unsigned status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

struct Hop {
  std::optional<DownloadHead> head;  // the final answer's head (no redirect)
  std::string location;              // a redirect's target
};

class Downloader {
 public:
  Downloader(const DownloadHeadHandler& on_head, const DownloadChunkHandler& on_chunk, const DownloadOptions& options,
             std::chrono::milliseconds stall_for_text)
      : on_head_(on_head), on_chunk_(on_chunk), options_(options), stall_text_(stall_text(stall_for_text)) {}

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
      auto next = resolve_location(url, step->location);
      if (!next) co_return fail(error(DownloadErrorKind::InvalidRequest, "the server redirected to an invalid URL"));
      url = std::move(*next);
    }
  }

 private:
  asio::awaitable<Result<Hop, DownloadError>> fetch(const std::string& url) {
    auto parsed = core::edge_link::Url::parse(url);
    if (!parsed) co_return fail(error(DownloadErrorKind::InvalidRequest, "invalid URL: " + parsed.error()));
    if (parsed->scheme() != "https")
      co_return fail(error(DownloadErrorKind::InvalidRequest, "refused a URL that is not https: " + url));
    auto host_opt = parsed->host();
    if (!host_opt || host_opt->empty()) co_return fail(error(DownloadErrorKind::InvalidRequest, "URL has no host"));
    std::string host = *host_opt;
    if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
    const std::uint16_t port = *parsed->port_or_default();
    std::string target = parsed->pathname();
    if (target.empty()) target = "/";
    if (parsed->query()) target += "?" + *parsed->query();

    auto ex = co_await asio::this_coro::executor;
    const auto connect_deadline = Clock::now() + options_.connect_timeout;
    const auto connect_words = "connection timed out after " +
                               std::to_string(std::chrono::duration_cast<std::chrono::seconds>(options_.connect_timeout).count()) +
                               " s";
    auto resolved = co_await detail::resolve_until(host, std::to_string(port), connect_deadline);
    if (!resolved) co_return fail(error(DownloadErrorKind::Stall, connect_words));
    if (resolved->first)
      co_return fail(error(DownloadErrorKind::Connect, "cannot resolve " + host + ": " + resolved->first.message()));
    beast::tcp_stream tcp(ex);
    tcp.expires_at(connect_deadline);
    boost::system::error_code ec;
    co_await tcp.async_connect(resolved->second, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == beast::error::timeout) co_return fail(error(DownloadErrorKind::Stall, connect_words));
    if (ec) co_return fail(error(DownloadErrorKind::Connect, "error connecting to the server: " + ec.message()));
    SslStream stream(std::move(tcp), tls_->native());
    detail::HandshakeNotes notes;
    if (!detail::prepare_ssl(stream.native_handle(), host, false, &notes))
      co_return fail(error(DownloadErrorKind::InvalidRequest, "the host is not a valid TLS server name"));
    co_await stream.async_handshake(asio::ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == beast::error::timeout) co_return fail(error(DownloadErrorKind::Stall, connect_words));
    if (ec)
      co_return fail(error(DownloadErrorKind::Connect,
                           "TLS handshake failed: " + detail::handshake_error_text(stream.native_handle(), notes, ec)));

    http::request<http::empty_body> req{http::verb::get, target, 11};
    req.set(http::field::host, parsed->host_and_port());
    req.set(http::field::user_agent, "halvora-desktop");
    for (const auto& [name, value] : options_.headers) req.insert(name, value);
    auto& lowest = beast::get_lowest_layer(stream);
    lowest.expires_after(options_.stall_timeout);
    co_await http::async_write(stream, req, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == beast::error::timeout) co_return fail(error(DownloadErrorKind::Stall, stall_text_));
    if (ec) co_return fail(error(DownloadErrorKind::Transfer, "error sending the request: " + ec.message()));

    beast::flat_buffer buffer;
    std::optional<http::response_parser<http::buffer_body>> fresh;
    // Interim 1xx answers are skipped.
    for (;;) {
      fresh.emplace();
      fresh->header_limit(kMaxHeaderBytes);
      fresh->body_limit(boost::none);
      lowest.expires_after(options_.stall_timeout);
      co_await http::async_read_header(stream, buffer, *fresh, asio::redirect_error(asio::use_awaitable, ec));
      if (ec == beast::error::timeout) co_return fail(error(DownloadErrorKind::Stall, stall_text_));
      if (ec) co_return fail(error(DownloadErrorKind::Transfer, "error reading the response: " + ec.message()));
      const unsigned s = fresh->get().result_int();
      if (s >= 200 || s == 101) break;
    }
    auto& parser = *fresh;
    const auto& msg = parser.get();
    const unsigned status = msg.result_int();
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
    if (auto ok = on_head_(head); !ok) co_return fail(error(DownloadErrorKind::Refused, ok.error()));

    // The body is gathered into large pieces before the caller sees it (one file write and one hash
    // update per piece, not per TLS record), and the read buffer is large enough that each read takes a
    // whole record.
    std::unique_ptr<char[]> chunk(new char[kChunkBytes]);
    std::size_t filled = 0;
    buffer.reserve(kReadBufferBytes);
    auto hand_over = [&]() -> Status {
      if (filled == 0) return {};
      auto ok = on_chunk_(std::span<const char>(chunk.get(), filled));
      filled = 0;
      return ok;
    };
    while (!parser.is_done()) {
      parser.get().body().data = chunk.get() + filled;
      parser.get().body().size = kChunkBytes - filled;
      lowest.expires_after(options_.stall_timeout);
      co_await http::async_read_some(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
      if (ec == http::error::need_buffer) ec = {};
      filled = kChunkBytes - parser.get().body().size;
      if (filled == kChunkBytes || ec || parser.is_done()) {
        if (auto ok = hand_over(); !ok) co_return fail(error(DownloadErrorKind::Refused, ok.error()));
      }
      if (ec == beast::error::timeout) co_return fail(error(DownloadErrorKind::Stall, stall_text_));
      // A body without a length ends with the connection; TLS peers often skip close_notify.
      if ((ec == http::error::end_of_stream || ec == asio::ssl::error::stream_truncated) && parser.is_done()) break;
      if (ec) co_return fail(error(DownloadErrorKind::Transfer, "error reading the response body: " + ec.message()));
    }
    boost::system::error_code ignored;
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
    dir = dir.substr(0, dir.rfind('/') + 1);
    if (dir.empty()) dir = "/";
    out = b->scheme() + "://" + b->host_and_port() + dir + location;
  }
  auto parsed = core::edge_link::Url::parse(out);
  if (!parsed) return std::nullopt;
  return parsed->href();
}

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
  asio::co_spawn(asio::make_strand(io), run(&d, &url),
                 [&out](std::exception_ptr e, std::optional<Result<DownloadHead, DownloadError>> r) {
                   if (e) {
                     try {
                       std::rethrow_exception(e);
                     } catch (const std::exception& ex) {
                       out.emplace(fail(error(DownloadErrorKind::Transfer, ex.what())));
                     }
                   } else {
                     out = std::move(r);
                   }
                 });
  io.run();
  if (!out) return fail(error(DownloadErrorKind::Transfer, "the download did not finish"));
  return std::move(*out);
}

}  // namespace halvora::net
