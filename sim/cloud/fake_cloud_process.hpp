// Starts sim/cloud/fake_cloud.py for a test, waits for its ready line, talks to its control port and
// stops it again.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace halvora::sim {

class FakeCloudProcess {
 public:
  // `ca_file`: where the test CA's certificate is written (point SSL_CERT_FILE at it).
  // `config`: the configuration JSON (see sim/cloud/README.md). `args` go to the script as well.
  explicit FakeCloudProcess(const std::string& ca_file, const std::string& config = "{}",
                            std::vector<std::string> args = {}) {
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe failed");
    std::vector<std::string> argv_s = {"/usr/bin/python3", HALVORA_FAKE_CLOUD_SCRIPT, "--ca-file", ca_file,
                                       "--config", config};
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
      throw std::runtime_error("cannot start the fake cloud");
    }
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    out_ = ::fdopen(out[0], "r");
    char line[2048];
    if (!std::fgets(line, sizeof line, out_)) {
      stop();
      throw std::runtime_error("the fake cloud ended before it was ready");
    }
    ready_line_ = line;
    port_ = static_cast<std::uint16_t>(std::stoi(field("port")));
    control_port_ = static_cast<std::uint16_t>(std::stoi(field("control_port")));
    ca_file_ = field("ca");
  }
  ~FakeCloudProcess() { stop(); }
  FakeCloudProcess(const FakeCloudProcess&) = delete;
  FakeCloudProcess& operator=(const FakeCloudProcess&) = delete;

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
  std::uint16_t control_port_ = 0;
  std::string ca_file_;
};

}  // namespace halvora::sim
