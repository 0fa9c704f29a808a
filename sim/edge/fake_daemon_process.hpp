// Starts sim/edge/fake_daemon.py for a test, waits for its ready line, queues scripts, reads its
// request record and stops it again.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/net/http_client.hpp"
#include "sim/peer_process.hpp"

namespace halvora::sim {

class FakeDaemonProcess {
 public:
  // `args` are passed to the script after its path ("--tls", "--token", ...).
  explicit FakeDaemonProcess(std::vector<std::string> args = {})
      : process_(argv(std::move(args)), "the fake Edge daemon") {
    port_ = static_cast<std::uint16_t>(std::stoi(process_.field("port")));
    url_ = process_.field("url");
    token_ = process_.field("token");
    cert_ = process_.field("cert");
  }

  std::uint16_t port() const { return port_; }
  const std::string& url() const { return url_; }      // what HALVORA_DAEMON_API_URL names
  const std::string& token() const { return token_; }  // what HALVORA_DAEMON_API_TOKEN names
  const std::string& cert() const { return cert_; }    // "-" without --tls

  // Queues a script object or a list of them (see sim/edge/README.md).
  void script(const nlohmann::json& scripts) const { control("POST", "/script", scripts.dump()); }
  // Every request so far, the device store and the scripts not yet used.
  nlohmann::json stats() const { return nlohmann::json::parse(control("GET", "/stats", "")); }

  void stop() { process_.stop(); }

 private:
  static std::vector<std::string> argv(std::vector<std::string> args) {
    std::vector<std::string> all = {"/usr/bin/python3", HALVORA_FAKE_DAEMON_SCRIPT};
    all.insert(all.end(), args.begin(), args.end());
    return all;
  }

  std::string control(const std::string& method, const std::string& path, std::string body) const {
    net::HttpClientOptions options;
    options.leaf_check = [](std::span<const unsigned char>) -> Status { return {}; };  // the test's own peer
    auto client = net::HttpClient::create(std::move(options));
    if (!client) throw std::runtime_error("cannot make a client: " + client.error());
    net::HttpRequest request(net::Sender::Program);
    request.method = method;
    request.url = url_ + path;
    if (method == "POST") request.body = std::move(body);
    auto answer = (*client)->send_blocking(std::move(request));
    if (!answer || answer->status != 200)
      throw std::runtime_error("fake daemon control " + path + " failed: " +
                               (answer ? answer->body : answer.error().message));
    return answer->body;
  }

  PeerProcess process_;
  std::uint16_t port_ = 0;
  std::string url_;
  std::string token_;
  std::string cert_;
};

}  // namespace halvora::sim
