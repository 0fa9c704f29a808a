// The program's one HTTP/1.1 client: plain or TLS (optionally with our own check of the server's
// certificate), time-outs on every phase, keep-alive pooling, and no redirects.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "core/async/asio.hpp"
#include "core/edge_link/url.hpp"
#include "core/net/session_guard.hpp"

namespace halvora::net {

namespace detail {
struct HttpClientAccess;
}

using HeaderList = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::size_t kDefaultMaxResponseBody = std::size_t{64} << 20;
inline constexpr std::chrono::milliseconds kDefaultConnectTimeout{10'000};
inline constexpr std::chrono::milliseconds kDefaultTotalTimeout{30'000};
inline constexpr std::chrono::seconds kDefaultPoolIdleTimeout{90};

struct HttpRequest {
  // Every request says whom it is made for: the page's requests follow rules of the session guard
  // of their own.
  explicit HttpRequest(Sender for_whom) : sender(for_whom) {}

  std::string method = "GET";   // sent as given: callers choose the letter case
  std::string url;              // absolute http:// or https:// URL
  // The same URL already parsed by the caller; when set, it is what the request goes to, and `url`
  // (then the caller's own text of it) is neither parsed nor used.
  std::optional<core::edge_link::Url> parsed_url;
  HeaderList headers;           // sent in order; Host and Content-Length are set by the client
  std::optional<std::string> body;  // nothing: no body and no Content-Length
  std::size_t max_response_body = kDefaultMaxResponseBody;
  // The answer's body is handed back as standard base64 with padding, encoded while it is read, so
  // that its raw bytes are never held whole; max_response_body still counts raw bytes.
  bool response_body_base64 = false;
  Sender sender;
};

struct HttpResponse {
  unsigned status = 0;
  std::string reason;  // as the server sent it
  HeaderList headers;  // in the order received, names as sent
  std::string body;    // as received, or its base64 text (see HttpRequest::response_body_base64)
};

enum class HttpErrorKind {
  InvalidRequest,  // bad URL, method, header name or value: nothing was sent
  Connect,         // name resolution or TCP connection
  Tls,             // TLS handshake, including a refused server certificate
  Timeout,         // the connect or total time-out ran out
  Transfer,        // sending the request or reading the answer's head failed
  BodyRead,        // the answer's head arrived, its body could not be read to the end
  BodyTooLarge,    // the answer's body is larger than max_response_body
  // The request carries, in its URL or a header, a token or key that belongs to another server (see
  // session_guard): nothing was sent, no connection was made.
  SessionElsewhere,
  // The page's request goes where the session guard lets the page reach nothing (plain http on this
  // computer beyond an Edge's sign-in): nothing was sent, no connection was made.
  NotAllowed,
  // The page's sign-in or check of a token answered a token that may not be bound to the server (see
  // session_guard): the answer is dropped; the message is the person's words.
  SessionRefused,
};

// Why the server's certificate was refused in the TLS handshake, for callers that tell the person in
// their own words rather than the TLS library's.
enum class CertificateRefusal {
  None,       // not refused (or the handshake failed for another reason)
  Changed,    // the client's own check refused it (see LeafCertificateCheck): not the one confirmed for this server
  Untrusted,  // the system's certificate authorities do not vouch for it, or not for this host
};

struct HttpError {
  HttpErrorKind kind;
  std::string message;  // one line, with the underlying cause (the certificate check's own text too)
  unsigned status = 0;  // BodyTooLarge, BodyRead: the answer's status code (0 when its head was not read)
  CertificateRefusal certificate = CertificateRefusal::None;  // Tls: whether the certificate was refused, and why
};

// What a command says of a request that the session's guard stopped (SessionElsewhere), so that it
// does not read as a network fault: "your session was not sent: " and the guard's reason.
inline std::string session_not_sent_text(const HttpError& error) { return "your session was not sent: " + error.message; }

// Looks at the DER bytes of the server's end-entity certificate during each TLS handshake. An error
// fails the handshake as CertificateRefusal::Changed: the check holds the one certificate it accepts
// for the server (a pin), and this is another; its text becomes part of the request's error message.
using LeafCertificateCheck = std::function<Status(std::span<const unsigned char> der)>;

// A Unix-domain socket that reaches one server's service (for an SSH tunnel, the remote host's own
// address of that service). A client with a route sends plain http requests for that server's host
// and port alone, through the socket; the session guard judges them by that server, and it gives
// the Host header. A request on such a client whose URL names another host or port, or https, is
// refused (InvalidRequest) and nothing is sent.
struct UnixSocketRoute {
  std::string path;    // the socket
  std::string server;  // an http URL of the server the socket reaches ("http://10.77.0.1:8000"); its path is not used
};

struct HttpClientOptions {
  std::chrono::milliseconds connect_timeout = kDefaultConnectTimeout;  // resolve + TCP + TLS
  std::chrono::milliseconds total_timeout = kDefaultTotalTimeout;      // the whole exchange
  // Empty: the system's certificate authorities and a host-name check. Set: this check alone
  // decides (no chain, name or validity checks), while TLS still proves the key of that certificate.
  LeafCertificateCheck leaf_check;
  std::chrono::seconds pool_idle_timeout = kDefaultPoolIdleTimeout;
  std::size_t pool_max_idle_per_host = 16;
  // Set: every connection of this client goes to a Unix-domain socket (the local end of an SSH
  // tunnel) that stands for one server: see UnixSocketRoute.
  std::optional<UnixSocketRoute> unix_socket;
};

// A client is shared between tasks; each request takes an idle pooled connection to its origin or
// opens a new one, and gives it back when the answer was read whole and the server keeps it alive.
class HttpClient {
 public:
  static Result<std::shared_ptr<HttpClient>> create(HttpClientOptions options = {});
  ~HttpClient();

  // Runs on the calling task's executor. The request is checked and taken over before this returns
  // (a refused one answers its error when the task is awaited).
  async::Task<Result<HttpResponse, HttpError>> send(HttpRequest&& request);

  // Runs on a private event loop on the calling thread; connections are not pooled.
  Result<HttpResponse, HttpError> send_blocking(HttpRequest request);

  struct Impl;

 private:
  friend struct detail::HttpClientAccess;
  explicit HttpClient(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

// One request on a new connection, from a thread that is not an async task (crash reports):
// the system's certificate authorities for https, `timeout` for the whole exchange.
Result<HttpResponse, HttpError> http_request_blocking(HttpRequest request,
                                                     std::chrono::milliseconds timeout = kDefaultTotalTimeout);

// The standard reason phrase of a status code, or "" for a code that has none.
std::string_view standard_reason_phrase(unsigned status);

}  // namespace halvora::net
