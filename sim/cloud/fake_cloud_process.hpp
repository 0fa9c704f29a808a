// Starts sim/cloud/fake_cloud.py for a test, waits for its ready line, talks to its control port and
// stops it again.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "sim/peer_process.hpp"

namespace halvora::sim {

class FakeCloudProcess {
 public:
  // `ca_file`: where the test CA's certificate is written (point SSL_CERT_FILE at it).
  // `config`: the configuration JSON (see sim/cloud/README.md). `args` go to the script as well.
  explicit FakeCloudProcess(const std::string& ca_file, const std::string& config = "{}",
                            std::vector<std::string> args = {})
      : process_(argv(ca_file, config, std::move(args)), "the fake cloud") {
    port_ = static_cast<std::uint16_t>(std::stoi(process_.field("port")));
    control_port_ = static_cast<std::uint16_t>(std::stoi(process_.field("control_port")));
    ca_file_ = process_.field("ca");
  }
  std::uint16_t port() const { return port_; }
  std::uint16_t control_port() const { return control_port_; }
  const std::string& ca_file() const { return ca_file_; }

  // The harness option that sends https://HOST/... to this fake: "HOST:443:127.0.0.1:PORT".
  std::string connect_to(const std::string& host) const {
    return host + ":443:127.0.0.1:" + std::to_string(port_);
  }

  // One request to the control port; returns the answer's body (JSON). Throws on a failed exchange or
  // a status other than 200.
  std::string control(const std::string& method, const std::string& path, const std::string& body = "") const {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(control_port_);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      throw std::runtime_error("cannot reach the fake cloud's control port");
    }
    std::string request = method + " " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body;
    for (std::size_t sent = 0; sent < request.size();) {
      auto n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) {
        ::close(fd);
        throw std::runtime_error("control request failed");
      }
      sent += static_cast<std::size_t>(n);
    }
    std::string answer;
    char buf[8192];
    for (;;) {
      auto n = ::recv(fd, buf, sizeof buf, 0);
      if (n < 0) {
        ::close(fd);
        throw std::runtime_error("control answer failed");
      }
      if (n == 0) break;
      answer.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    auto head_end = answer.find("\r\n\r\n");
    if (head_end == std::string::npos || answer.compare(0, 7, "HTTP/1.") != 0 || answer.compare(8, 5, " 200 ") != 0)
      throw std::runtime_error("control request " + method + " " + path + " failed: " + answer.substr(0, 200));
    return answer.substr(head_end + 4);
  }

  // The call log as JSON text, all calls or those of one function.
  std::string calls(const std::string& function = "") const {
    return control("GET", function.empty() ? "/calls" : "/calls?function=" + function);
  }
  void clear_calls() const { control("DELETE", "/calls"); }
  // Queues per-call scripts: a JSON object or array of them (see sim/cloud/README.md).
  void script(const std::string& scripts_json) const { control("POST", "/scripts", scripts_json); }
  void configure(const std::string& config_json) const { control("POST", "/config", config_json); }
  std::string state() const { return control("GET", "/state"); }
  // A fresh claim challenge the cloud knows (32 hexadecimal digits).
  std::string issue_challenge() const {
    auto doc = control("POST", "/challenges");
    auto pos = doc.find("\"challenge\": \"");
    if (pos == std::string::npos) throw std::runtime_error("no challenge in " + doc);
    return doc.substr(pos + 14, 32);
  }

  void stop() { process_.stop(); }

 private:
  static std::vector<std::string> argv(const std::string& ca_file, const std::string& config,
                                       std::vector<std::string> args) {
    std::vector<std::string> all = {"/usr/bin/python3", HALVORA_FAKE_CLOUD_SCRIPT, "--ca-file", ca_file,
                                    "--config", config};
    all.insert(all.end(), args.begin(), args.end());
    return all;
  }

  PeerProcess process_;
  std::uint16_t port_ = 0;
  std::uint16_t control_port_ = 0;
  std::string ca_file_;
};

}  // namespace halvora::sim
