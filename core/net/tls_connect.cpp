// TLS set-up shared by every connection of the program (context, certificate decision, host name)
// and the raw TLS connect with its separate connect and handshake time-outs.
#include "core/net/tls_connect.hpp"

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/text.hpp"
#include "core/net/detail/stream.hpp"

namespace halvora::net {

namespace detail {

namespace {

// The slot is reserved once per process, on first use. prepare_ssl stores the notes pointer under
// this index and verify_callback reads it back, so both must go through this function.
int notes_index() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// A DNS name as a TLS server name: labels of letters, digits, "-" and "_", at most 63 bytes each.
bool valid_dns_name(std::string_view host) {
  // A single closing full stop is allowed and does not count towards the 253 bytes. After "a.."
  // one is left, and the empty last label fails the final test.
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  if (host.empty() || host.size() > 253) return false;
  std::size_t label = 0;
  for (char c : host) {
    if (c == '.') {
      // Catches a leading full stop and two in a row, as in "a..b".
      if (label == 0) return false;
      label = 0;
      continue;
    }
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    // The count is raised before it is compared, so the 63rd character of a label passes and the
    // 64th is refused.
    if (!ok || ++label > 63) return false;
  }
  return label > 0;
}

}  // namespace

TlsContext::TlsContext() : ctx_(asio::ssl::context::tls_client) {}

// Returned as a shared pointer because the context holds the object's raw address for its
// callback. Whoever runs a handshake must keep the object alive through it, as TlsConnectionState
// does.
Result<std::shared_ptr<TlsContext>> TlsContext::create(LeafCertificateCheck leaf_check) {
  std::shared_ptr<TlsContext> self(new TlsContext());
  SSL_CTX* ctx = self->ctx_.native_handle();
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 || SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1)
    return fail("the TLS library refuses TLS 1.2 and 1.3");
  SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
  self->leaf_check_ = std::move(leaf_check);
  if (self->leaf_check_) {
    // Our check replaces chain building entirely; OpenSSL still verifies the handshake signature
    // against the leaf's key, so the peer must hold that certificate's private key.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_cert_verify_callback(ctx, &TlsContext::verify_callback, self.get());
  } else {
    boost::system::error_code ec;
    // Without a leaf check, OpenSSL builds the chain against the system's authorities, and the
    // host is matched by what prepare_ssl sets on each connection.
    self->ctx_.set_default_verify_paths(ec);
    if (ec) return fail("cannot load the system certificate authorities: " + ec.message());
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  }
  return self;
}

// Called by OpenSSL during the handshake in place of its own chain check: 1 accepts the
// certificate, 0 ends the handshake. The reason travels back through the notes, since OpenSSL's
// error code cannot carry text.
int TlsContext::verify_callback(X509_STORE_CTX* store, void* arg) {
  auto* self = static_cast<TlsContext*>(arg);
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* notes = ssl ? static_cast<HandshakeNotes*>(SSL_get_ex_data(ssl, notes_index())) : nullptr;
  auto refuse = [&](std::string text) {
    if (notes) notes->check_error = std::move(text);
    // This code marks the refusal as coming from the callback; handshake_refusal relies on it to
    // tell such a refusal from a verdict of the system's authorities.
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  };
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  if (!leaf) return refuse("the server presented no certificate");
  // The first call only measures. The second writes and moves its pointer past the end, which is
  // why it gets `out` and not the buffer's own start.
  const int len = i2d_X509(leaf, nullptr);
  if (len <= 0) return refuse("the server certificate cannot be encoded");
  std::vector<unsigned char> der(static_cast<std::size_t>(len));
  unsigned char* out = der.data();
  i2d_X509(leaf, &out);
  // An exception from the check must not unwind through OpenSSL's C frames, so it becomes a
  // refusal here.
  try {
    auto verdict = self->leaf_check_(std::span<const unsigned char>(der));
    if (!verdict) {
      // Set only when the check itself said no. A missing certificate, a failed encoding or an
      // exception leaves it false, so handshake_refusal does not report those as a changed
      // certificate.
      if (notes) notes->check_refused = true;
      return refuse(verdict.error());
    }
  } catch (const std::exception& e) {
    return refuse(std::string("certificate check failed: ") + e.what());
  }
  return 1;
}

// Must run before the handshake. The SSL object keeps `notes` as a raw pointer, so they must live
// at least as long as the handshake. False means the host is neither an address nor a valid name.
bool prepare_ssl(SSL* ssl, const std::string& host, bool custom_check, HandshakeNotes* notes) {
  SSL_set_ex_data(ssl, notes_index(), notes);
  boost::system::error_code ec;
  // Used only as a test: no error means that the host is an IP address literal.
  asio::ip::make_address(host, ec);
  if (!ec) {
    // No SNI for IP addresses (RFC 6066); the CA check matches the address instead.
    if (!custom_check) X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str());
    return true;
  }
  if (!valid_dns_name(host)) return false;
  SSL_set_tlsext_host_name(ssl, host.c_str());
  // Asks OpenSSL to match the certificate against the name. With a custom check this is left out,
  // as the callback replaces that verification and decides on the certificate alone.
  if (!custom_check) SSL_set1_host(ssl, host.c_str());
  return true;
}

std::string handshake_error_text(SSL* ssl, const HandshakeNotes& notes, const boost::system::error_code& ec) {
  // The check's own words come first, because OpenSSL's result for the same refusal is just the
  // general application code.
  if (!notes.check_error.empty()) return notes.check_error + " (" + ec.message() + ")";
  const long result = SSL_get_verify_result(ssl);
  if (result != X509_V_OK)
    return std::string("invalid peer certificate: ") + X509_verify_cert_error_string(result) + " (" + ec.message() + ")";
  return ec.message();
}

CertificateRefusal handshake_refusal(SSL* ssl, const HandshakeNotes& notes) {
  if (notes.check_refused) return CertificateRefusal::Changed;
  // With a leaf check, the verify result is only ever its own (or ours when the leaf could not be
  // handed to it); without one it is the system's authorities' verdict on the chain and the host.
  const long result = SSL_get_verify_result(ssl);
  // The application code is excluded because it stands for a refusal by our callback that was not
  // the check's verdict, such as an exception. That gives None, while an unknown authority or a
  // wrong host gives Untrusted.
  if (result != X509_V_OK && result != X509_V_ERR_APPLICATION_VERIFICATION) return CertificateRefusal::Untrusted;
  return CertificateRefusal::None;
}

// Gives nothing when the deadline passes first, otherwise the lookup's error code and results. Run
// it on a strand: the handler and the coroutine share `state` without a lock.
asio::awaitable<std::optional<std::pair<boost::system::error_code, tcp::resolver::results_type>>>
resolve_until(std::string host, std::string port, std::chrono::steady_clock::time_point deadline) {
  // The system resolver cannot be interrupted, so the wait is raced against a timer and an
  // outstanding lookup is left to finish on its own.
  struct State {
    explicit State(const asio::any_io_executor& ex) : timer(ex) {}
    asio::steady_timer timer;
    bool done = false;
    boost::system::error_code ec;
    tcp::resolver::results_type results;
  };
  auto ex = co_await asio::this_coro::executor;
  auto state = std::make_shared<State>(ex);
  state->timer.expires_at(deadline);
  auto resolver = std::make_shared<tcp::resolver>(ex);
  // The handler owns both the state and the resolver, so a lookup that ends after the coroutine
  // has returned still writes to live memory.
  resolver->async_resolve(host, port, [state, resolver](boost::system::error_code ec, tcp::resolver::results_type r) {
    state->done = true;
    state->ec = ec;
    state->results = std::move(r);
    // Wakes the coroutine early. On a strand this cannot run before the wait below has begun; a
    // cancel that came before it would wake nothing, and the coroutine would sleep until the
    // deadline.
    state->timer.cancel();
  });
  boost::system::error_code wait_ec;
  co_await state->timer.async_wait(asio::redirect_error(asio::use_awaitable, wait_ec));
  // The flag decides, not the timer's error code, so a lookup that completes just as the timer
  // fires still counts.
  if (!state->done) {
    resolver->cancel();
    co_return std::nullopt;
  }
  co_return std::make_pair(state->ec, std::move(state->results));
}

namespace {

asio::awaitable<Result<TlsConnection, TlsConnectError>> connect_on_strand(std::string host, std::uint16_t port,
                                                                         TlsConnectOptions options) {
  using Kind = TlsConnectErrorKind;
  auto ex = co_await asio::this_coro::executor;
  // One deadline covers both lookup and TCP connect: with a limit of 10 seconds, a lookup of 4
  // leaves 6 for connecting, however many addresses are tried.
  const auto connect_deadline = std::chrono::steady_clock::now() + options.connect_timeout;
  auto resolved = co_await resolve_until(host, std::to_string(port), connect_deadline);
  if (!resolved) co_return fail(TlsConnectError{Kind::ConnectTimeout, "connection timed out"});
  if (resolved->first) co_return fail(TlsConnectError{Kind::Connect, resolve_error_text(host, resolved->first)});
  if (resolved->second.empty()) co_return fail(TlsConnectError{Kind::Connect, "the name resolved to no address"});

  beast::tcp_stream tcp_stream(ex);
  tcp_stream.expires_at(connect_deadline);
  boost::system::error_code ec;
  co_await tcp_stream.async_connect(resolved->second, asio::redirect_error(asio::use_awaitable, ec));
  if (ec == beast::error::timeout) co_return fail(TlsConnectError{Kind::ConnectTimeout, "connection timed out"});
  if (ec) co_return fail(TlsConnectError{Kind::Connect, ec.message()});

  auto context = TlsContext::create(std::move(options.leaf_check));
  if (!context) co_return fail(TlsConnectError{Kind::Setup, context.error()});
  // The SSL object points at the context and the notes, so all of them live in one heap object.
  // Moving the TlsConnection moves only the pointer to it, and those addresses stay valid.
  auto state = std::make_unique<TlsConnectionState>();
  state->host = host;
  state->port = port;
  state->context = *context;
  state->notes = std::make_unique<HandshakeNotes>();
  state->stream = std::make_unique<SslStream>(std::move(tcp_stream), state->context->native());
  if (!prepare_ssl(state->stream->native_handle(), host, state->context->custom_check(), state->notes.get()))
    co_return fail(TlsConnectError{Kind::InvalidHost, "the host is neither an IP address nor a DNS name"});

  // Starts a fresh time limit for the handshake, replacing the connect deadline still set on the
  // stream.
  beast::get_lowest_layer(*state->stream).expires_after(options.handshake_timeout);
  co_await state->stream->async_handshake(asio::ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
  if (ec == beast::error::timeout) co_return fail(TlsConnectError{Kind::HandshakeTimeout, "TLS handshake timed out"});
  if (ec)
    co_return fail(TlsConnectError{Kind::Handshake,
                                   handshake_error_text(state->stream->native_handle(), *state->notes, ec),
                                   handshake_refusal(state->stream->native_handle(), *state->notes)});
  // Without this the handshake's deadline would stay set and cut off later reads and writes on the
  // open connection.
  beast::get_lowest_layer(*state->stream).expires_never();
  co_return TlsConnection(std::move(state));
}

}  // namespace

TlsConnection::TlsConnection(std::unique_ptr<TlsConnectionState> state) : state_(std::move(state)) {}
TlsConnection::~TlsConnection() = default;
TlsConnection::TlsConnection(TlsConnection&&) noexcept = default;
TlsConnection& TlsConnection::operator=(TlsConnection&&) noexcept = default;

// Closes the socket without sending a TLS close_notify. Does nothing on a moved-from connection,
// and an error from closing is dropped.
void TlsConnection::close() {
  if (state_ && state_->stream) {
    boost::system::error_code ec;
    boost::beast::get_lowest_layer(*state_->stream).socket().close(ec);
  }
}

async::Task<Result<TlsConnection, TlsConnectError>> connect_tls(std::string host, std::uint16_t port,
                                                                TlsConnectOptions options) {
  // The strand keeps the handlers of one connection from running at the same time, as
  // resolve_until needs, even when several threads run the executor.
  auto strand = boost::asio::make_strand(co_await boost::asio::this_coro::executor);
  // The lambda captures nothing and takes its values as parameters: a coroutine's frame keeps
  // parameters, whereas captures would live in the lambda object. The optional gives co_spawn an
  // empty value to complete with if the coroutine throws.
  auto run = [](std::string h, std::uint16_t p,
                TlsConnectOptions o) -> boost::asio::awaitable<std::optional<Result<TlsConnection, TlsConnectError>>> {
    co_return co_await connect_on_strand(std::move(h), p, std::move(o));
  };
  auto out = co_await boost::asio::co_spawn(strand, run(std::move(host), port, std::move(options)),
                                            boost::asio::use_awaitable);
  // Never empty here, because an exception in the coroutine is thrown again by the co_await above.
  co_return std::move(*out);
}

}  // namespace detail

// Success means that the lookup, the TCP connect and the TLS handshake with its certificate
// decision all passed; no application data is sent.
async::Task<Result<void, TlsConnectError>> probe_tls(std::string host, std::uint16_t port, TlsConnectOptions options) {
  auto connection = co_await detail::connect_tls(std::move(host), port, std::move(options));
  if (!connection) co_return fail(std::move(connection).error());
  connection->close();
  co_return Result<void, TlsConnectError>{};
}

async::Task<std::optional<std::vector<std::string>>> resolve_host(std::string host, std::uint16_t port,
                                                                  std::chrono::milliseconds limit) {
  auto strand = boost::asio::make_strand(co_await boost::asio::this_coro::executor);
  auto run = [](std::string h, std::uint16_t p,
                std::chrono::milliseconds l) -> boost::asio::awaitable<std::optional<std::vector<std::string>>> {
    auto resolved = co_await detail::resolve_until(std::move(h), std::to_string(p), std::chrono::steady_clock::now() + l);
    // A passed deadline and a failed lookup both give nothing, so the caller cannot tell them
    // apart.
    if (!resolved || resolved->first) co_return std::nullopt;
    std::vector<std::string> out;
    // Addresses keep the resolver's order, and duplicates are not removed.
    for (const auto& entry : resolved->second) out.push_back(entry.endpoint().address().to_string());
    co_return out;
  };
  co_return co_await boost::asio::co_spawn(strand, run(std::move(host), port, limit), boost::asio::use_awaitable);
}

std::string resolve_error_text(std::string_view host, const boost::system::error_code& ec) {
  namespace error = boost::asio::error;
  // A name without an address is worded apart from a lookup that failed, since only the second may
  // leave the name itself in order.
  if (ec == error::host_not_found || ec == error::no_data) return host_not_found_text(host);
  if (ec == error::host_not_found_try_again || ec == error::no_recovery) return host_lookup_failed_text(host);
  return "could not look up the host name " + std::string(host) + ": " + ec.message();
}

}  // namespace halvora::net
