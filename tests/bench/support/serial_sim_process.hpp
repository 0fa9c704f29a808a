// The serial controller simulator (sim/serial) as a child process of a benchmark: a scenario file in a
// private folder, the pty it answers on, its control socket, and the floor it measures (link time at
// the simulated baud rate both ways plus its own processing).
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

namespace halvora::bench {

class SerialSimProcess {
 public:
  // `scenario` is the scenario file's JSON text; `time_scale` multiplies the simulator's time.
  SerialSimProcess(const std::string& simulator, const std::string& scenario, double time_scale = 1.0) {
    namespace fs = std::filesystem;
    dir_ = fs::temp_directory_path() / ("serial-sim-bench-" + std::to_string(::getpid()) + "-" +
                                        std::to_string(counter()++));
    fs::create_directories(dir_);
    std::ofstream(dir_ / "scenario.json") << scenario;
    const std::string cmd = "exec /usr/bin/python3 " + simulator + " --scenario " + (dir_ / "scenario.json").string() +
                            " --control " + (dir_ / "control.sock").string() +
                            " --time-scale " + std::to_string(time_scale);
    pipe_ = ::popen(cmd.c_str(), "r");
    char line[512] = {};
    if (pipe_ == nullptr || std::fgets(line, sizeof line, pipe_) == nullptr) throw std::runtime_error("no simulator");
    auto ready = nlohmann::json::parse(line);
    pty = ready["pty"].get<std::string>();
    control_ = ready["control"].get<std::string>();
  }
  SerialSimProcess(const SerialSimProcess&) = delete;
  SerialSimProcess& operator=(const SerialSimProcess&) = delete;
  ~SerialSimProcess() {
    call({{"op", "quit"}});  // the simulator answers, then ends; pclose waits for it
    if (pipe_) ::pclose(pipe_);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  nlohmann::json call(const nlohmann::json& order) const {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", control_.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      return nullptr;
    }
    const std::string text = order.dump() + "\n";
    (void)!::write(fd, text.data(), text.size());
    std::string answer;
    char buf[4096];
    while (answer.empty() || answer.back() != '\n') {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      answer.append(buf, std::size_t(n));
    }
    ::close(fd);
    return nlohmann::json::parse(answer, nullptr, false);
  }

  // Link time plus the simulator's processing so far, in seconds.
  double floor_so_far() const {
    auto st = call({{"op", "state"}});
    return st["link"]["time_s"].get<double>() + st["link"]["processing_s"].get<double>();
  }

  std::string pty;

 private:
  static int& counter() {
    static int n = 0;
    return n;
  }
  std::filesystem::path dir_;
  std::string control_;
  FILE* pipe_ = nullptr;
};

}  // namespace halvora::bench
