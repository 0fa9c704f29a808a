// A tiny HTTP/1.1 server on 127.0.0.1 that records each request and answers 200.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace halvora::desktop::testing {

struct CapturedRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

class LoopbackCapture {
 public:
  LoopbackCapture() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~LoopbackCapture() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }

  std::optional<CapturedRequest> next_request(std::chrono::milliseconds limit) {
    std::unique_lock lk(m_);
    if (!cv_.wait_for(lk, limit, [&] { return !requests_.empty(); })) return std::nullopt;
    auto r = std::move(requests_.front());
    requests_.pop_front();
    return r;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      handle(c);
      ::close(c);
    }
  }
  void handle(int c) {
    std::string data;
    char buf[4096];
    std::size_t header_end = std::string::npos;
    std::size_t need = 0;
    CapturedRequest r;
    for (;;) {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) return;
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      data.append(buf, static_cast<std::size_t>(n));
      if (header_end == std::string::npos) {
        header_end = data.find("\r\n\r\n");
        if (header_end == std::string::npos) continue;
        std::size_t line_end = data.find("\r\n");
        auto line = data.substr(0, line_end);
        r.method = line.substr(0, line.find(' '));
        r.target = line.substr(line.find(' ') + 1, line.rfind(' ') - line.find(' ') - 1);
        std::size_t pos = line_end + 2;
        while (pos < header_end) {
          auto e = data.find("\r\n", pos);
          auto h = data.substr(pos, e - pos);
          auto colon = h.find(':');
          std::string name = h.substr(0, colon);
          std::transform(name.begin(), name.end(), name.begin(), ::tolower);
          std::string value = h.substr(colon + 1);
          value.erase(0, value.find_first_not_of(' '));
          r.headers[name] = value;
          pos = e + 2;
        }
        need = r.headers.count("content-length") ? std::stoul(r.headers["content-length"]) : 0;
      }
      if (data.size() >= header_end + 4 + need) break;
    }
    r.body = data.substr(header_end + 4, need);
    static const char kReply[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
    ::send(c, kReply, sizeof kReply - 1, MSG_NOSIGNAL);
    {
      std::lock_guard lk(m_);
      requests_.push_back(std::move(r));
    }
    cv_.notify_all();
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<CapturedRequest> requests_;
};

}  // namespace halvora::desktop::testing
