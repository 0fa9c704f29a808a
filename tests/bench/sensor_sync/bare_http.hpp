// The plain HTTP/1.1 client of the sensor benchmarks' floors: one keep-alive connection to a loopback
// peer over a bare socket, a request written with one writev, the answer read by Content-Length. No
// TLS, no redirects, no chunked answers: what the fake Edge answers, done the fastest honest way.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>

namespace halvora::bench::bare {

struct HttpAnswer {
  int status = 0;
  std::string body;
};

class HttpClient {
 public:
  // `base`: "http://127.0.0.1:PORT" (an address of digits and dots, no path).
  explicit HttpClient(std::string_view base) {
    constexpr std::string_view scheme = "http://";
    if (base.substr(0, scheme.size()) != scheme) throw std::runtime_error("not an http:// address");
    host_ = std::string(base.substr(scheme.size()));
    while (!host_.empty() && host_.back() == '/') host_.pop_back();
    const auto colon = host_.rfind(':');
    if (colon == std::string::npos) throw std::runtime_error("no port in " + host_);
    ip_ = host_.substr(0, colon);
    port_ = static_cast<std::uint16_t>(std::atoi(host_.c_str() + colon + 1));
  }
  ~HttpClient() { close(); }
  // The object owns the descriptor, so a copy would close it a second time.
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // May be called repeatedly. Clearing buf_ keeps bytes of the old connection from being read as
  // the start of the next answer.
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    buf_.clear();
  }

  // One request on the kept connection (a new one when there is none, or when the kept one was
  // closed by the peer before it answered).
  HttpAnswer request(std::string_view method, std::string_view target, std::string_view extra_headers,
                     std::string_view body) {
    std::string head;
    head.reserve(256 + extra_headers.size());
    head.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: ").append(host_).append("\r\n");
    // Each extra header must end in its own "\r\n", since Content-Length follows directly.
    head.append(extra_headers);
    head.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n\r\n");
    // A kept connection that fails before a full head arrives is replaced and the request sent
    // once more, so the peer may see it twice. A failure on a fresh connection throws at once.
    for (int attempt = 0;; ++attempt) {
      const bool fresh = fd_ < 0;
      if (fresh) open();
      if (send(head, body)) {
        HttpAnswer a;
        if (receive(a)) return a;
      }
      close();
      if (fresh || attempt > 0) throw std::runtime_error("the HTTP peer closed the connection");
    }
  }

 private:
  void open() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error("socket: " + std::string(std::strerror(errno)));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port_);
    if (::inet_pton(AF_INET, ip_.c_str(), &a.sin_addr) != 1) throw std::runtime_error("not an IPv4 address: " + ip_);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      // Saved first, because close() may overwrite errno.
      const int err = errno;
      close();
      throw std::runtime_error("connect: " + std::string(std::strerror(err)));
    }
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }

  bool send(std::string_view head, std::string_view body) {
    iovec v[2] = {{const_cast<char*>(head.data()), head.size()}, {const_cast<char*>(body.data()), body.size()}};
    int at = 0;
    while (at < 2) {
      const ssize_t n = ::writev(fd_, v + at, 2 - at);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      // A short write may end inside either part. With a 200-byte head, a 1000-byte body and n =
      // 500, the head is passed, left becomes 300, and the body resumes at byte 300 with 700 to
      // go. An empty body is passed too, as 0 >= 0.
      std::size_t left = static_cast<std::size_t>(n);
      while (at < 2 && left >= v[at].iov_len) left -= v[at++].iov_len;
      if (at < 2) {
        v[at].iov_base = static_cast<char*>(v[at].iov_base) + left;
        v[at].iov_len -= left;
      }
    }
    return true;
  }

  // Appends what one read delivers. False means end of stream or an error, which receive() treats
  // as retryable in the head and fatal in the body.
  bool fill() {
    char chunk[16384];
    for (;;) {
      const ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      buf_.append(chunk, static_cast<std::size_t>(n));
      return true;
    }
  }

  static std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    return out;
  }

  bool receive(HttpAnswer& a) {
    std::size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
      if (!fill()) return false;
    // Lowercased because header names are case-insensitive; end + 2 keeps the last header's line
    // ending.
    const std::string head = lower(std::string_view(buf_).substr(0, end + 2));
    if (head.size() < 12 || head.compare(0, 5, "http/") != 0) throw std::runtime_error("not an HTTP answer");
    a.status = std::atoi(head.c_str() + head.find(' ') + 1);
    // Stays 0 without a Content-Length, so such an answer returns an empty body without waiting.
    // The leading "\r\n" in the search matches only at the start of a line.
    std::size_t length = 0;
    if (const auto at = head.find("\r\ncontent-length:"); at != std::string::npos)
      length = std::strtoul(head.c_str() + at + 17, nullptr, 10);
    const bool closes = head.find("\r\nconnection: close") != std::string::npos;
    buf_.erase(0, end + 4);
    while (buf_.size() < length)
      if (!fill()) throw std::runtime_error("the HTTP answer ended early");
    a.body.assign(buf_, 0, length);
    buf_.erase(0, length);
    // Must follow the copy of the body, since close() empties buf_. The next request then opens a
    // new connection.
    if (closes) close();
    return true;
  }

  std::string host_, ip_;
  std::uint16_t port_ = 0;
  // -1 when there is no connection.
  int fd_ = -1;
  // Bytes received but not yet consumed; any beyond one answer's body remain for the next.
  std::string buf_;
};

}  // namespace halvora::bench::bare
