// Beast types behind the net layer. Only the few .cpp files that speak a protocol over our
// connections include this header (it pulls in Beast and Asio SSL, which compile slowly).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "core/net/detail/tls_connection.hpp"
#include "core/net/http_client.hpp"
#include "core/net/tls_connect.hpp"

namespace halvora::net::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using SslStream = beast::ssl_stream<beast::tcp_stream>;

// An SSL context set up for client connections: TLS 1.2 and 1.3, no ALPN, and either the system
// CAs or `leaf_check` as the certificate decision. Owns a copy of the check.
class TlsContext {
 public:
  static Result<std::shared_ptr<TlsContext>> create(LeafCertificateCheck leaf_check);
  asio::ssl::context& native() { return ctx_; }
  bool custom_check() const { return static_cast<bool>(leaf_check_); }

 private:
  TlsContext();
  static int verify_callback(X509_STORE_CTX* store, void* arg);
  asio::ssl::context ctx_;
  LeafCertificateCheck leaf_check_;
};

// Per-connection TLS state the verify callback writes into (found through SSL ex-data).
struct HandshakeNotes {
  std::string check_error;     // the leaf check's refusal, or why the certificate could not be given to it
  bool check_refused = false;  // the leaf check itself refused the certificate
};

// Prepares `ssl` for a handshake with `host`: SNI for names, host-name or IP check when the system
// CAs decide, and the notes slot for the leaf check. False when the host is not a valid name.
bool prepare_ssl(SSL* ssl, const std::string& host, bool custom_check, HandshakeNotes* notes);

// The text of a failed handshake: the leaf check's refusal or the chain error, then the TLS error.
std::string handshake_error_text(SSL* ssl, const HandshakeNotes& notes, const boost::system::error_code& ec);

// Whether a failed handshake refused the server's certificate: the leaf check's refusal, or the
// system's authorities' verdict.
CertificateRefusal handshake_refusal(SSL* ssl, const HandshakeNotes& notes);

// Resolves within `deadline`; an empty optional means the time ran out. Must run on a strand.
asio::awaitable<std::optional<std::pair<boost::system::error_code, tcp::resolver::results_type>>>
resolve_until(std::string host, std::string port, std::chrono::steady_clock::time_point deadline);

// The request line and header fields as they go on the wire: what Beast's serializer writes for the
// same header.
std::string request_text(const beast::http::request_header<>& header);

struct TlsConnectionState {
  // Where the connection goes, as it was asked for: the host (IPv6 without brackets) and the port.
  std::string host;
  std::uint16_t port = 0;
  std::shared_ptr<TlsContext> context;
  std::unique_ptr<HandshakeNotes> notes;
  std::unique_ptr<SslStream> stream;
};

}  // namespace halvora::net::detail
