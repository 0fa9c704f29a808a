// Starts sim/edge/fake_edge.py for a test, waits for its ready line and stops it again.
#pragma once

#include <signal.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "sim/peer_process.hpp"

namespace halvora::sim {

class FakeEdgeProcess {
 public:
  // `args` are passed to the script after its path. Throws when it does not get ready.
  explicit FakeEdgeProcess(std::vector<std::string> args = {}) : process_(argv(std::move(args)), "the fake Edge") {
    port_ = static_cast<std::uint16_t>(std::stoi(process_.field("port")));
    stall_port_ = static_cast<std::uint16_t>(std::stoi(process_.field("stall_port")));
    fingerprint_ = process_.field("fingerprint");
    cert_path_ = process_.field("cert");
  }

  std::uint16_t port() const { return port_; }
  std::uint16_t stall_port() const { return stall_port_; }
  const std::string& fingerprint() const { return fingerprint_; }
  const std::string& cert_path() const { return cert_path_; }
  std::string base(const std::string& host = "127.0.0.1") const {
    return "https://" + host + ":" + std::to_string(port_);
  }

  // Asks the server to reload its certificate files and drop open connections.
  void reload() const { ::kill(process_.pid(), SIGHUP); }

  void stop() { process_.stop(); }

 private:
  static std::vector<std::string> argv(std::vector<std::string> args) {
    std::vector<std::string> all = {"/usr/bin/python3", HALVORA_FAKE_EDGE_SCRIPT};
    all.insert(all.end(), args.begin(), args.end());
    return all;
  }

  PeerProcess process_;
  std::uint16_t port_ = 0;
  std::uint16_t stall_port_ = 0;
  std::string fingerprint_;
  std::string cert_path_;
};

}  // namespace halvora::sim
