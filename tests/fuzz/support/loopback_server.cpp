#include "tests/fuzz/support/loopback_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include "tests/fuzz/support/fuzzer_flags.hpp"

// Every input of a network target allocates and frees sizeable TLS and socket buffers; with ASan's
// default quarantine of 256 MiB nearly every allocation is fresh memory, which costs more than the
// input itself. A smaller quarantine still catches a use after free within the same input. (Options
// given in ASAN_OPTIONS still win.)
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=16"; }

namespace halvora::fuzz {

namespace {

// A self-signed P-256 certificate for "fuzz.edge.local", valid until 2126; its key is public and
// protects nothing.
constexpr const char* kCertificate = R"(-----BEGIN CERTIFICATE-----
MIIBizCCATGgAwIBAgIUN8e1wXZg8FBT43otQSJSu4WsfyAwCgYIKoZIzj0EAwIw
GjEYMBYGA1UEAwwPZnV6ei5lZGdlLmxvY2FsMCAXDTI2MTIxNDAxMDg0MVoYDzIx
MjYxMTIwMDEwODQxWjAaMRgwFgYDVQQDDA9mdXp6LmVkZ2UubG9jYWwwWTATBgcq
hkjOPQIBBggqhkjOPQMBBwNCAAQK1Y8CnA6N8xBFRQgEJDwduOav6mvS3Tzm3qXF
8sbbbjOBOBinKdM9mxhvBg0835bMdlEizJZkEkZCbEQ/kMePo1MwUTAdBgNVHQ4E
FgQUJjF4R3azrcjY5/SvdS913D+DtfAwHwYDVR0jBBgwFoAUJjF4R3azrcjY5/Sv
dS913D+DtfAwDwYDVR0TAQH/BAUwAwEB/zAKBggqhkjOPQQDAgNIADBFAiABLNmu
RvQgeCFcG09NqJx5PpNDdOA5+Q7IiJI8l4F6vgIhAO/+P+jZRjpSNn6qTkZw6335
k9S6K9RShLTe0HEbyWj9
-----END CERTIFICATE-----
)";
constexpr const char* kKey = R"(-----BEGIN PRIVATE KEY-----
MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgtkAJF3VD5KXr/4lz
A+d44MmT+XacNwtXZukRsR0rCTehRANCAAQK1Y8CnA6N8xBFRQgEJDwduOav6mvS
3Tzm3qXF8sbbbjOBOBinKdM9mxhvBg0835bMdlEizJZkEkZCbEQ/kMeP
-----END PRIVATE KEY-----
)";
constexpr std::string_view kFingerprint = "ba9718a006078383084ab17349c2c45170dae424d6afecd6af8e767b54e1addd";

// A connection that never answers or closes costs this much, not the whole run.
constexpr int kIoTimeoutMs = 3000;
constexpr std::size_t kMaxRequestHead = 64 * 1024;

SSL_CTX* make_context() {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  BIO* cert_bio = BIO_new_mem_buf(kCertificate, -1);
  BIO* key_bio = BIO_new_mem_buf(kKey, -1);
  X509* cert = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
  if (ctx == nullptr || cert == nullptr || key == nullptr || SSL_CTX_use_certificate(ctx, cert) != 1 ||
      SSL_CTX_use_PrivateKey(ctx, key) != 1)
    __builtin_trap();
  X509_free(cert);
  EVP_PKEY_free(key);
  BIO_free(cert_bio);
  BIO_free(key_bio);
  return ctx;
}

}  // namespace

struct LoopbackServer::Impl {
  Kind kind;
  int listener = -1;
  std::uint16_t port = 0;
  SSL_CTX* ctx = nullptr;
  std::atomic<bool> stop{false};
  mutable std::mutex m;
  std::string answer;
  std::string request;
  std::thread thread;

  // Plain or TLS reads and writes of one connection; a negative or zero count ends it.
  struct Conn {
    int fd;
    SSL* ssl;
    int read(char* buf, int n) { return ssl ? SSL_read(ssl, buf, n) : static_cast<int>(::recv(fd, buf, n, 0)); }
    bool write_all(std::string_view bytes) {
      while (!bytes.empty()) {
        const int n = ssl ? SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size()))
                          : static_cast<int>(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL));
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
      }
      return true;
    }
  };

  void serve(int fd) {
    timeval tv{kIoTimeoutMs / 1000, (kIoTimeoutMs % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    // The answer and the TLS close go out at once, not after the client's delayed acknowledgement.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    Conn c{fd, nullptr};
    if (kind == Kind::Tls) {
      c.ssl = SSL_new(ctx);
      SSL_set_fd(c.ssl, fd);
      if (SSL_accept(c.ssl) != 1) {
        SSL_free(c.ssl);
        ERR_clear_error();
        return;
      }
    }
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < kMaxRequestHead) {
      const int n = c.read(buf, sizeof buf);
      if (n <= 0) break;
      head.append(buf, static_cast<std::size_t>(n));
    }
    std::string reply;
    {
      std::lock_guard lk(m);
      request = head;
      reply = answer;
    }
    c.write_all(reply);
    if (c.ssl) {
      SSL_shutdown(c.ssl);
      SSL_free(c.ssl);
      ERR_clear_error();
    }
    ::shutdown(fd, SHUT_WR);
  }

  // Connections whose answer is out: what the client still sends is read and dropped until it
  // closes, so that closing here never resets a connection under answer bytes the client has not
  // read yet. A client that keeps its connection for reuse is not waited for beyond the deadline.
  struct Draining {
    int fd;
    std::chrono::steady_clock::time_point deadline;
  };
  std::vector<Draining> draining;

  void drain_ready(const std::vector<pollfd>& polled) {
    const auto now = std::chrono::steady_clock::now();
    char scratch[4096];
    for (std::size_t i = 0; i < draining.size();) {
      bool done = now >= draining[i].deadline;
      if (!done && (polled[i + 1].revents & (POLLIN | POLLHUP | POLLERR)) != 0)
        done = ::recv(draining[i].fd, scratch, sizeof scratch, MSG_DONTWAIT) <= 0;
      if (done) {
        ::close(draining[i].fd);
        draining.erase(draining.begin() + static_cast<std::ptrdiff_t>(i));
      } else {
        ++i;
      }
    }
  }

  void run() {
    while (!stop.load()) {
      std::vector<pollfd> polled{{listener, POLLIN, 0}};
      for (const auto& d : draining) polled.push_back({d.fd, POLLIN, 0});
      const int ready = ::poll(polled.data(), polled.size(), 100);
      drain_ready(polled);
      if (ready <= 0 || (polled[0].revents & POLLIN) == 0) continue;
      const int fd = ::accept(listener, nullptr, nullptr);
      if (fd < 0) continue;
      serve(fd);
      draining.push_back({fd, std::chrono::steady_clock::now() + std::chrono::milliseconds(kIoTimeoutMs)});
    }
    for (const auto& d : draining) ::close(d.fd);
  }
};

LoopbackServer::LoopbackServer(Kind kind) : impl_(std::make_unique<Impl>()) {
  impl_->kind = kind;
  if (kind == Kind::Tls) impl_->ctx = make_context();
  impl_->listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (impl_->listener < 0 || ::bind(impl_->listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(impl_->listener, 16) != 0 ||
      ::getsockname(impl_->listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    __builtin_trap();
  impl_->port = ntohs(addr.sin_port);
  impl_->thread = std::thread([impl = impl_.get()] { impl->run(); });
}

LoopbackServer::~LoopbackServer() {
  impl_->stop = true;
  impl_->thread.join();
  ::close(impl_->listener);
  if (impl_->ctx) SSL_CTX_free(impl_->ctx);
}

std::uint16_t LoopbackServer::port() const { return impl_->port; }

void LoopbackServer::set_answer(std::string bytes) {
  std::lock_guard lk(impl_->m);
  impl_->answer = std::move(bytes);
}

std::string LoopbackServer::last_request() const {
  std::lock_guard lk(impl_->m);
  return impl_->request;
}

std::string_view loopback_certificate_fingerprint() { return kFingerprint; }

void prepare_network_target(int* argc, char*** argv) {
  append_fuzzer_flags(argc, argv, {"-detect_leaks=0"});
  std::string dir = std::filesystem::temp_directory_path() / "halvora-fuzz-ca-XXXXXX";
  if (::mkdtemp(dir.data()) == nullptr) __builtin_trap();
  const std::string file = dir + "/ca.pem";
  std::ofstream(file) << kCertificate;
  ::setenv("SSL_CERT_FILE", file.c_str(), 1);
  ::setenv("SSL_CERT_DIR", dir.c_str(), 1);
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(std::filesystem::path(std::getenv("SSL_CERT_DIR")), ec);
  });
}

std::string http_answer(std::string_view body, std::string_view content_type) {
  std::string out = "HTTP/1.1 200 OK\r\nContent-Type: ";
  out.append(content_type);
  out += "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  out.append(body);
  return out;
}

}  // namespace halvora::fuzz
