// Starts sim/edge/fake_edge.py for a test, waits for its ready line and stops it again.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace halvora::sim {

class FakeEdgeProcess {
 public:
  // `args` are passed to the script after its path. Throws when it does not get ready.
  explicit FakeEdgeProcess(std::vector<std::string> args = {}) {
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe failed");
    std::vector<std::string> argv_s = {"/usr/bin/python3", HALVORA_FAKE_EDGE_SCRIPT};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) {
      posix_spawn_file_actions_destroy(&fa);
      throw std::runtime_error("cannot start the fake Edge");
    }
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    out_ = ::fdopen(out[0], "r");
    char line[1024];
    if (!std::fgets(line, sizeof line, out_)) {
      stop();
      throw std::runtime_error("the fake Edge ended before it was ready");
    }
    ready_line_ = line;
    port_ = static_cast<std::uint16_t>(std::stoi(field("port")));
    stall_port_ = static_cast<std::uint16_t>(std::stoi(field("stall_port")));
    fingerprint_ = field("fingerprint");
    cert_path_ = field("cert");
  }
  ~FakeEdgeProcess() { stop(); }
  FakeEdgeProcess(const FakeEdgeProcess&) = delete;
  FakeEdgeProcess& operator=(const FakeEdgeProcess&) = delete;

  std::uint16_t port() const { return port_; }
  std::uint16_t stall_port() const { return stall_port_; }
  const std::string& fingerprint() const { return fingerprint_; }
  const std::string& cert_path() const { return cert_path_; }
  std::string base(const std::string& host = "127.0.0.1") const {
    return "https://" + host + ":" + std::to_string(port_);
  }

  // Asks the server to reload its certificate files and drop open connections.
  void reload() const { ::kill(pid_, SIGHUP); }

  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status;
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
    }
    if (out_) {
      std::fclose(out_);
      out_ = nullptr;
    }
  }

 private:
  std::string field(const std::string& name) const {
    const auto key = " " + name + "=";
    auto pos = ready_line_.find(key);
    if (pos == std::string::npos) throw std::runtime_error("ready line lacks " + name);
    pos += key.size();
    auto end = ready_line_.find_first_of(" \n", pos);
    return ready_line_.substr(pos, end - pos);
  }

  pid_t pid_ = -1;
  FILE* out_ = nullptr;
  std::string ready_line_;
  std::uint16_t port_ = 0;
  std::uint16_t stall_port_ = 0;
  std::string fingerprint_;
  std::string cert_path_;
};

}  // namespace halvora::sim
