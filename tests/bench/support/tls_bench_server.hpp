// A keep-alive HTTPS server for benchmarks, written with Beast and run in a child process: the
// bench process's CPU time is then the client's alone, and the server answers in microseconds, so
// it does not hide the client's costs the way a Python peer does. GET /bytes/N answers N bytes
// with a Content-Length; a WebSocket upgrade on any path echoes every message. It counts TLS
// handshakes in memory shared with the parent.
//
// Construct it first in main, before any thread exists (it forks).
#pragma once

#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <stdexcept>
#include <string>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace halvora::bench {

class TlsBenchServer {
 public:
  TlsBenchServer() {
    shared_ = static_cast<Shared*>(
        ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    if (shared_ == MAP_FAILED) throw std::runtime_error("mmap failed");
    new (shared_) Shared();
    make_certificate();
    namespace asio = boost::asio;
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    port_ = acceptor.local_endpoint().port();
    const int parent = ::getpid();
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(0);
      serve(acceptor);
      ::_exit(0);
    }
  }
  ~TlsBenchServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status;
      ::waitpid(pid_, &status, 0);
    }
    X509_free(cert_);
    EVP_PKEY_free(key_);
  }
  TlsBenchServer(const TlsBenchServer&) = delete;
  TlsBenchServer& operator=(const TlsBenchServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string base() const { return "https://127.0.0.1:" + std::to_string(port_); }
  const std::string& fingerprint() const { return fingerprint_; }
  long handshakes() const { return shared_->handshakes.load(); }

 private:
  struct Shared {
    std::atomic<long> handshakes{0};
  };

  void make_certificate() {
    key_ = EVP_EC_gen("P-256");
    cert_ = X509_new();
    if (!key_ || !cert_) throw std::runtime_error("cannot make a key");
    ASN1_INTEGER_set(X509_get_serialNumber(cert_), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert_), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert_), 86400);
    X509_set_pubkey(cert_, key_);
    X509_NAME* name = X509_get_subject_name(cert_);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("bench"), -1, -1, 0);
    X509_set_issuer_name(cert_, name);
    if (X509_sign(cert_, key_, EVP_sha256()) == 0) throw std::runtime_error("cannot sign");
    unsigned char* der = nullptr;
    const int len = i2d_X509(cert_, &der);
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(der, static_cast<std::size_t>(len), digest);
    OPENSSL_free(der);
    static constexpr char kHex[] = "0123456789abcdef";
    for (unsigned char b : digest) {
      fingerprint_ += kHex[b >> 4];
      fingerprint_ += kHex[b & 15];
    }
  }

  // The child: every connection on its one thread, asynchronous Beast. The clients of a benchmark
  // (the program's and the bare floor) then talk to the same server thread, so that neither gets a
  // server thread of its own that the scheduler places better or worse than the other's.
  void serve(boost::asio::ip::tcp::acceptor& acceptor) {
    namespace asio = boost::asio;
    auto& io = static_cast<asio::io_context&>(acceptor.get_executor().context());
    io.notify_fork(asio::execution_context::fork_child);  // a poller of the child's own
    asio::ssl::context ctx(asio::ssl::context::tls_server);
    SSL_CTX_use_certificate(ctx.native_handle(), cert_);
    SSL_CTX_use_PrivateKey(ctx.native_handle(), key_);
    asio::co_spawn(io, accept_all(acceptor, ctx), asio::detached);
    io.run();
  }

  boost::asio::awaitable<void> accept_all(boost::asio::ip::tcp::acceptor& acceptor, boost::asio::ssl::context& ctx) {
    namespace asio = boost::asio;
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(acceptor.get_executor(), session(ctx, std::move(socket)), asio::detached);
    }
  }

  const std::string& body_of(std::size_t n) {
    auto& b = bodies_[n];
    if (b.size() != n) {
      b.resize(n);
      for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<char>((i * 131 + 7) & 0xFF);
    }
    return b;
  }

  boost::asio::awaitable<void> session(boost::asio::ssl::context& ctx, boost::asio::ip::tcp::socket socket) {
    namespace asio = boost::asio;
    namespace beast = boost::beast;
    namespace http = beast::http;
    const auto tuple = asio::as_tuple(asio::use_awaitable);
    boost::system::error_code ec;
    socket.set_option(asio::ip::tcp::no_delay(true), ec);
    beast::ssl_stream<asio::ip::tcp::socket> stream(std::move(socket), ctx);
    std::tie(ec) = co_await stream.async_handshake(asio::ssl::stream_base::server, tuple);
    if (ec) co_return;
    shared_->handshakes.fetch_add(1);
    beast::flat_buffer buffer;
    for (;;) {
      http::request<http::string_body> req;
      std::tie(ec, std::ignore) = co_await http::async_read(stream, buffer, req, tuple);
      if (ec) co_return;
      if (beast::websocket::is_upgrade(req)) {
        beast::websocket::stream<decltype(stream)&> ws(stream);
        std::tie(ec) = co_await ws.async_accept(req, tuple);
        while (!ec) {
          std::tie(ec, std::ignore) = co_await ws.async_read(buffer, tuple);
          if (ec) break;
          ws.text(ws.got_text());
          std::tie(ec, std::ignore) = co_await ws.async_write(buffer.data(), tuple);
          buffer.consume(buffer.size());
        }
        co_return;
      }
      std::size_t n = 0;
      const auto target = std::string(req.target());
      if (target.rfind("/bytes/", 0) == 0) n = std::stoul(target.substr(7));
      const auto& body = body_of(n);
      http::response<http::span_body<const char>> res{http::status::ok, req.version()};
      res.set(http::field::content_type, "application/octet-stream");
      res.body() = {body.data(), body.size()};
      res.prepare_payload();
      res.keep_alive(req.keep_alive());
      std::tie(ec, std::ignore) = co_await http::async_write(stream, res, tuple);
      if (ec || !req.keep_alive()) co_return;
    }
  }

  Shared* shared_ = nullptr;
  EVP_PKEY* key_ = nullptr;
  X509* cert_ = nullptr;
  std::string fingerprint_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
  std::map<std::size_t, std::string> bodies_;  // only on the child's thread
};

}  // namespace halvora::bench
