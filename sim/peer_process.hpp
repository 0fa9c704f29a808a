// Starts a test peer script (sim/edge, sim/cloud), waits for its one-line ready report of
// "name=value" fields and stops it again.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace halvora::sim {

class PeerProcess {
 public:
  // Runs `argv` (program first) with its standard output on a pipe and reads the first line. Throws
  // when the process cannot be started or ends before that line.
  PeerProcess(std::vector<std::string> argv, const std::string& what) {
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe failed");
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    if (posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0) {
      posix_spawn_file_actions_destroy(&fa);
      ::close(out[0]);
      ::close(out[1]);
      throw std::runtime_error("cannot start " + what);
    }
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    out_ = ::fdopen(out[0], "r");
    char line[2048];
    if (!std::fgets(line, sizeof line, out_)) {
      stop();
      throw std::runtime_error(what + " ended before it was ready");
    }
    ready_line_ = line;
  }
  ~PeerProcess() { stop(); }
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  pid_t pid() const { return pid_; }

  // The value of " name=value" in the ready line.
  std::string field(const std::string& name) const {
    const auto key = " " + name + "=";
    auto pos = ready_line_.find(key);
    if (pos == std::string::npos) throw std::runtime_error("ready line lacks " + name);
    pos += key.size();
    auto end = ready_line_.find_first_of(" \n", pos);
    return ready_line_.substr(pos, end - pos);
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
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
  std::string ready_line_;
};

}  // namespace halvora::sim
