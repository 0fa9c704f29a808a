// A loopback HTTP server for tests, over TLS 1.3, TLS 1.2 or plain TCP, that answers each request
// with the script of its path: every piece written on its own (over TLS, a record of its own), then
// the connection kept, closed with close_notify, or dropped.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace halvora::test {

enum class Ending { KeepOpen, CloseNotify, Drop };
enum class Wire { Tls13, Tls12, Plain };

struct Script {
  std::vector<std::string> pieces;  // each written on its own
  Ending ending = Ending::KeepOpen;
};

// Answers each request with the script of its path. Every connection has a thread of its own;
// the destructor shuts all sockets down and joins them.
class ScriptedServer {
 public:
  // On 127.0.0.1, or on ::1 with `ipv6`.
  explicit ScriptedServer(Wire wire, bool ipv6 = false) : tls_(wire != Wire::Plain), ipv6_(ipv6) {
    std::signal(SIGPIPE, SIG_IGN);  // the client drops connections in the middle of answers
    if (tls_) make_context(wire == Wire::Tls12 ? TLS1_2_VERSION : TLS1_3_VERSION);
    listener_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage storage{};
    socklen_t len = 0;
    if (ipv6) {
      auto* addr = reinterpret_cast<sockaddr_in6*>(&storage);
      addr->sin6_family = AF_INET6;
      addr->sin6_addr = in6addr_loopback;
      len = sizeof *addr;
    } else {
      auto* addr = reinterpret_cast<sockaddr_in*>(&storage);
      addr->sin_family = AF_INET;
      addr->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof *addr;
    }
    auto* addr = reinterpret_cast<sockaddr*>(&storage);
    if (listener_ < 0 || ::bind(listener_, addr, len) != 0 || ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, addr, &len) != 0)
      throw std::runtime_error("cannot listen on loopback");
    port_ = ipv6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port)
                 : ntohs(reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
    acceptor_ = std::thread([this] { accept_all(); });
  }
  ~ScriptedServer() {
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : sessions_) t.join();
    ::close(listener_);
    SSL_CTX_free(ctx_);
    if (!ca_file_.empty()) std::remove(ca_file_.c_str());
  }
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  void add(const std::string& path, Script script) { scripts_[path] = std::move(script); }
  // The server's certificate (issued to 127.0.0.1) as a file of trusted authorities; removed with
  // the server.
  const std::string& ca_file() const { return ca_file_; }
  // The paths of the requests read so far, in order.
  std::vector<std::string> requests() {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  // Bytes read from clients so far (over TLS, after the handshake), requests or not.
  std::size_t bytes_received() {
    std::lock_guard lock(mutex_);
    return received_;
  }
  // Connections accepted so far, and those of them that have ended.
  std::size_t accepted() {
    std::lock_guard lock(mutex_);
    return sessions_.size();
  }
  std::size_t ended() {
    std::lock_guard lock(mutex_);
    return ended_;
  }
  std::uint16_t port() const { return port_; }
  std::string url(const std::string& path) const {
    return std::string(tls_ ? "https" : "http") + (ipv6_ ? "://[::1]:" : "://127.0.0.1:") + std::to_string(port_) + path;
  }

 private:
  void make_context(int version) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (!key || !cert || !ctx_) throw std::runtime_error("cannot make a key");
    SSL_CTX_set_min_proto_version(ctx_, version);
    SSL_CTX_set_max_proto_version(ctx_, version);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_set_pubkey(cert, key);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("scripted"), -1, -1, 0);
    X509_set_issuer_name(cert, X509_get_subject_name(cert));
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
    if (X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, "IP:127.0.0.1")) {
      X509_add_ext(cert, san, -1);
      X509_EXTENSION_free(san);
    }
    X509_sign(cert, key, EVP_sha256());
    char name[] = "/tmp/scripted-ca-XXXXXX";
    if (const int fd = ::mkstemp(name); fd >= 0) {
      ca_file_ = name;
      if (FILE* f = ::fdopen(fd, "w")) {
        PEM_write_X509(f, cert);
        std::fclose(f);
      } else {
        ::close(fd);
      }
    }
    SSL_CTX_use_certificate(ctx_, cert);
    SSL_CTX_use_PrivateKey(ctx_, key);
    X509_free(cert);
    EVP_PKEY_free(key);
  }

  void accept_all() {
    for (;;) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::lock_guard lock(mutex_);
      if (stopping_) {
        ::close(fd);
        return;
      }
      open_.push_back(fd);
      sessions_.emplace_back([this, fd] { serve(fd); });
    }
  }

  void serve(int fd) {
    SSL* ssl = nullptr;
    if (tls_) {
      ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) != 1) return finish(fd, ssl, Ending::Drop);
    }
    std::string in;
    for (;;) {
      std::size_t end;
      while ((end = in.find("\r\n\r\n")) == std::string::npos) {
        char chunk[4096];
        const int n = ssl ? SSL_read(ssl, chunk, sizeof chunk) : static_cast<int>(::recv(fd, chunk, sizeof chunk, 0));
        if (n <= 0) return finish(fd, ssl, Ending::Drop);
        {
          std::lock_guard lock(mutex_);
          received_ += static_cast<std::size_t>(n);
        }
        in.append(chunk, static_cast<std::size_t>(n));
      }
      const std::string line = in.substr(0, in.find("\r\n"));
      in.erase(0, end + 4);
      const auto path = line.substr(line.find(' ') + 1, line.rfind(' ') - line.find(' ') - 1);
      {
        std::lock_guard lock(mutex_);
        seen_.push_back(path);
      }
      const auto it = scripts_.find(path);
      if (it == scripts_.end()) return finish(fd, ssl, Ending::Drop);
      for (const auto& piece : it->second.pieces) {
        const bool sent = ssl ? SSL_write(ssl, piece.data(), static_cast<int>(piece.size())) > 0
                              : ::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(piece.size());
        if (!sent) return finish(fd, ssl, Ending::Drop);
      }
      if (it->second.ending != Ending::KeepOpen) return finish(fd, ssl, it->second.ending);
    }
  }

  void finish(int fd, SSL* ssl, Ending ending) {
    if (ssl && ending == Ending::CloseNotify) SSL_shutdown(ssl);
    {
      std::lock_guard lock(mutex_);
      std::erase(open_, fd);
      ::close(fd);
      ++ended_;
    }
    SSL_free(ssl);
  }

  const bool tls_;
  const bool ipv6_;
  SSL_CTX* ctx_ = nullptr;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::map<std::string, Script> scripts_;  // complete before the first request
  std::thread acceptor_;
  std::mutex mutex_;
  bool stopping_ = false;
  std::vector<int> open_;
  std::vector<std::thread> sessions_;
  std::vector<std::string> seen_;
  std::size_t received_ = 0;
  std::size_t ended_ = 0;
  std::string ca_file_;
};

// Points the system's certificate check (SSL_CERT_FILE, as the streamed download reads it) at a
// server's own certificate while it lives; the variable is as it was afterwards, pass or fail.
class TrustedCertificate {
 public:
  explicit TrustedCertificate(const std::string& file) {
    if (const char* old = std::getenv("SSL_CERT_FILE")) saved_ = old;
    ::setenv("SSL_CERT_FILE", file.c_str(), 1);
  }
  ~TrustedCertificate() {
    if (saved_) ::setenv("SSL_CERT_FILE", saved_->c_str(), 1);
    else ::unsetenv("SSL_CERT_FILE");
  }
  TrustedCertificate(const TrustedCertificate&) = delete;
  TrustedCertificate& operator=(const TrustedCertificate&) = delete;

 private:
  std::optional<std::string> saved_;
};

}  // namespace halvora::test
